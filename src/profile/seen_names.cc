// The member names a walk has already met, without keeping the names: an archive may
// hold 100000 names of 4 KiB each.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "profile/archive_walk.h"

namespace vpn::profile_detail {
namespace {

constexpr std::size_t kFirstCapacity = 64;

}  // namespace

SeenNames::SeenNames() {
  static_assert(kKeyBytes >= crypto_generichash_KEYBYTES_MIN && kKeyBytes <= crypto_generichash_KEYBYTES_MAX);
  randombytes_buf(key_, sizeof key_);
}

SeenNames::~SeenNames() {
  std::free(slots_);
  sodium_memzero(key_, sizeof key_);
}

void SeenNames::place(const Digest &d) {
  std::size_t i = static_cast<std::size_t>(d.w[0]) & (cap_ - 1);
  while (slots_[i].w[0] != 0 || slots_[i].w[1] != 0) i = (i + 1) & (cap_ - 1);
  slots_[i] = d;
}

bool SeenNames::grow() {
  const std::size_t cap = cap_ == 0 ? kFirstCapacity : cap_ * 2;
  auto *slots = static_cast<Digest *>(std::calloc(cap, sizeof(Digest)));
  if (slots == nullptr) return false;
  Digest *old = slots_;
  const std::size_t old_cap = cap_;
  slots_ = slots;
  cap_ = cap;
  for (std::size_t i = 0; i < old_cap; ++i)
    if (old[i].w[0] != 0 || old[i].w[1] != 0) place(old[i]);
  std::free(old);
  return true;
}

int SeenNames::add(const char *name) {
  Digest d;
  static_assert(sizeof d >= crypto_generichash_BYTES_MIN);
  (void)crypto_generichash(reinterpret_cast<unsigned char *>(&d), sizeof d,
                           reinterpret_cast<const unsigned char *>(name), std::strlen(name), key_,
                           sizeof key_);
  if (d.w[0] == 0 && d.w[1] == 0) d.w[0] = 1;  // zero marks an empty slot
  // Half full at most, so a probe ends soon.
  if (2 * (used_ + 1) > cap_ && !grow()) return -1;
  std::size_t i = static_cast<std::size_t>(d.w[0]) & (cap_ - 1);
  for (; slots_[i].w[0] != 0 || slots_[i].w[1] != 0; i = (i + 1) & (cap_ - 1))
    if (slots_[i].w[0] == d.w[0] && slots_[i].w[1] == d.w[1]) return 1;
  slots_[i] = d;
  ++used_;
  return 0;
}

}  // namespace vpn::profile_detail
