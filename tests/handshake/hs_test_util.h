// Helpers shared by the handshake tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vpn::hs_test {

inline std::string hex(const std::uint8_t *p, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

}  // namespace vpn::hs_test
