// Incremental form of mix128 for inputs made of several pieces (the packet digest),
// so they need not be copied into one buffer. The total length must be known first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn::hs_mix {

struct Mix128 {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t len = 0;  // total input length, L
  std::uint64_t i = 0;    // bytes absorbed so far
};

void mix128_init(Mix128 *m, std::uint64_t total_len);
void mix128_update(Mix128 *m, const std::uint8_t *data, std::size_t n);
// Call after exactly total_len bytes; writes the 16-byte output.
void mix128_final(Mix128 *m, std::uint8_t out[16]);

}  // namespace vpn::hs_mix
