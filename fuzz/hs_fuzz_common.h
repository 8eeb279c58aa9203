// Shared by the handshake fuzz targets: a fixed static key and a deterministic random
// source, so every input replays the same way.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <cstdlib>

namespace hs_fuzz {

inline const std::uint8_t kStaticKey[32] = {0x5b, 0x21, 0x9e, 0x04, 0x77, 0xc3, 0x18, 0x6a, 0xd0, 0x3f, 0x42,
                                            0x8e, 0x11, 0xb5, 0x69, 0x2c, 0xfa, 0x07, 0x93, 0x4d, 0x38, 0xe1,
                                            0x56, 0xab, 0x0c, 0x72, 0xbd, 0x25, 0x99, 0x60, 0xc8, 0x1e};

inline std::uint64_t g_counter = 0;

inline void det_buf(void *buf, const size_t size) {
  unsigned char seed[randombytes_SEEDBYTES] = {};
  std::uint64_t c = g_counter++;
  for (int k = 0; k < 8; ++k) seed[k] = static_cast<unsigned char>(c >> (8 * k));
  randombytes_buf_deterministic(buf, size, seed);
}
inline std::uint32_t det_random() {
  std::uint32_t v = 0;
  det_buf(&v, sizeof v);
  return v;
}
inline const char *det_name() { return "hs_fuzz_deterministic"; }
inline void det_stir() {}
inline int det_close() { return 0; }

inline randombytes_implementation g_impl = {det_name, det_random, det_stir, nullptr, det_buf, det_close};

// Call from LLVMFuzzerInitialize, before anything initialises libsodium.
inline void use_deterministic_random() {
  if (randombytes_set_implementation(&g_impl) != 0 || sodium_init() < 0) std::abort();
}
// Call at the start of each input.
inline void restart_random() { g_counter = 0; }

}  // namespace hs_fuzz
