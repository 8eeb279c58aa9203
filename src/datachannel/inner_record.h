// The record sealed inside a data packet (more flag, 32-bit little-endian fragment
// length, fragment, padding): its length field and the opening of a packet into it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn::dc_detail {

// Opens one data packet (length already checked to 45..1453) into plain, which holds
// at least DC_MAX_PACKET bytes. Returns 0 and the plaintext length, or -1.
[[nodiscard]] int open_packet(const std::uint8_t *key, const std::uint8_t *packet, std::size_t len,
                              std::uint8_t *plain, std::size_t *plain_len);

inline void put_le32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint32_t get_le32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace vpn::dc_detail
