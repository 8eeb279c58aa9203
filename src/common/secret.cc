/*
 * Wipes secrets through sodium_memzero and manages the heap buffer built on it.
 */
#include <sodium.h>

#include <cstdlib>

#include "common/common.h"

namespace vpn {

void wipe(void *p, std::size_t n) {
  if (p != nullptr && n > 0) sodium_memzero(p, n);
}

SecretBuffer::SecretBuffer(std::size_t n) {
  if (n == 0) return;
  p_ = static_cast<std::uint8_t *>(std::calloc(n, 1));
  // The size stays 0 when calloc fails, matching the null pointer.
  if (p_ != nullptr) n_ = n;
}

SecretBuffer &SecretBuffer::operator=(SecretBuffer &&o) noexcept {
  if (this != &o) {
    // The old secret is wiped before its pointer is overwritten.
    clear();
    p_ = o.p_;
    n_ = o.n_;
    o.p_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

void SecretBuffer::clear() {
  if (p_ != nullptr) {
    wipe(p_, n_);
    std::free(p_);
  }
  p_ = nullptr;
  n_ = 0;
}

}  // namespace vpn
