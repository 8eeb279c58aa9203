// Matching helpers shared by the scan and the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vpn::detail {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equal_nocase(const char *a, const char *b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Length of name without its trailing dots.
inline std::size_t name_len(const char *name) {
  std::size_t l = std::strlen(name);
  while (l > 0 && name[l - 1] == '.') --l;
  return l;
}

// 1 when name is the domain (of length p) or lies under it, ignoring ASCII case.
inline int domain_match_n(const char *domain, std::size_t p, const char *name) {
  if (p == 0 || name[0] == '\0') return 0;
  const std::size_t l = name_len(name);
  if (l == 0 || p > l) return 0;
  if (p == l) return equal_nocase(name, domain, p) ? 1 : 0;
  if (name[l - p - 1] != '.') return 0;
  return equal_nocase(name + (l - p), domain, p) ? 1 : 0;
}

// Zeroes every bit of a 4- or 16-byte address (bits = 32 or 128) beyond the prefix.
inline void clear_host_bits(std::uint8_t *addr, unsigned prefix, unsigned bits) {
  for (unsigned i = 0; i < bits / 8; ++i) {
    const unsigned first = i * 8;
    if (first >= prefix) addr[i] = 0;
    else if (prefix - first < 8) addr[i] &= static_cast<std::uint8_t>(0xFF00u >> (prefix - first));
  }
}

inline bool is_v4_mapped(const std::uint8_t *a) {
  static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, prefix, 12) == 0;
}

}  // namespace vpn::detail
