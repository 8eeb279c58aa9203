// Fuzzes the key content rules on in-memory bytes.
#include <cstdlib>
#include <cstring>

#include "handshake/handshake.h"
#include "hs_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hs_fuzz::use_deterministic_random();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::uint8_t a[32], b[32];
  auto *copy = static_cast<std::uint8_t *>(std::malloc(size > 0 ? size : 1));
  if (size > 0) std::memcpy(copy, data, size);
  int rc = vpn::hs_load_key_memory(copy, size, a);
  if (size == 0 || size > vpn::HS_KEY_CONTENT_MAX) {
    if (rc != 3) std::abort();
  } else {
    // Every content of 1 byte to 1 MiB is a usable key, always the same one.
    if (rc != 0 || vpn::hs_load_key_memory(copy, size, b) != 0 || std::memcmp(a, b, 32) != 0) std::abort();
    if (size == 32 && std::memcmp(a, data, 32) != 0) std::abort();
  }
  std::free(copy);
  return 0;
}
