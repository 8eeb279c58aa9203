// The IP and UDP framing around a DNS message, read in place. Shared by the answer
// snooping and the query table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn::lists_detail {

struct UdpView {
  int family;                // 4 or 6
  const std::uint8_t *src;   // 4 or 16 bytes inside the packet
  const std::uint8_t *dst;
  std::uint16_t sport;
  std::uint16_t dport;
  const std::uint8_t *payload;
  std::size_t payload_len;
};

// 0 for a well-formed, unfragmented IPv4 or IPv6 packet carrying UDP; -1 otherwise.
[[nodiscard]] int udp_locate(const std::uint8_t *packet, std::size_t len, UdpView *out);

constexpr std::uint16_t DNS_PORT = 53;
constexpr std::size_t DNS_HEADER = 12;

inline std::uint16_t be16(const std::uint8_t *p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace vpn::lists_detail
