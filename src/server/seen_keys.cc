#include "server/seen_keys.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace vpn {

namespace {

constexpr std::size_t WORDS = (std::size_t{1} << SeenKeys::BITS_LOG2) / 64;
constexpr std::uint64_t MASK = (std::uint64_t{1} << SeenKeys::BITS_LOG2) - 1;

std::uint64_t le64(const std::uint8_t *p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SeenKeys::~SeenKeys() {
  std::free(bits_);
  sodium_memzero(hash_key_, sizeof hash_key_);
}

int SeenKeys::remember(const std::uint8_t key[32]) {
  if (bits_ == nullptr) {
    // calloc: the kernel's zero pages, so the filter costs memory only where keys land.
    bits_ = static_cast<std::uint64_t *>(std::calloc(WORDS, sizeof *bits_));
    if (bits_ == nullptr) return -1;
    randombytes_buf(hash_key_, sizeof hash_key_);
  }
  std::uint8_t digest[16];
  if (crypto_generichash(digest, sizeof digest, key, 32, hash_key_, sizeof hash_key_) != 0) return -1;
  // Double hashing: probe i is h1 + i * h2, as good as independent hashes for a filter.
  std::uint64_t h1 = le64(digest);
  std::uint64_t h2 = le64(digest + 8) | 1;
  bool seen = true;
  for (unsigned i = 0; i < PROBES; ++i) {
    std::uint64_t bit = (h1 + i * h2) & MASK;
    std::uint64_t &word = bits_[bit >> 6];
    std::uint64_t flag = std::uint64_t{1} << (bit & 63);
    if ((word & flag) == 0) {
      seen = false;
      word |= flag;
    }
  }
  return seen ? 0 : 1;
}

}  // namespace vpn
