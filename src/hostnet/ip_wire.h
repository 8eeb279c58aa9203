// The IP, TCP, UDP and virtio-net header fields the TUN offload reads and rewrites, with
// byte helpers and the Internet checksum. Internal to hostnet (tests and benchmarks use it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vpn::hostnet {

inline constexpr std::size_t IP4_HLEN = 20;  // without options
inline constexpr std::size_t IP6_HLEN = 40;
inline constexpr std::size_t TCP_HLEN = 20;  // without options
inline constexpr std::size_t UDP_HLEN = 8;
inline constexpr std::size_t IP_MAX_LEN = 65535;
inline constexpr std::uint8_t PROTO_TCP = 6;
inline constexpr std::uint8_t PROTO_UDP = 17;

// IPv4 offsets
inline constexpr std::size_t IP4_TOT_LEN = 2, IP4_ID = 4, IP4_FRAG = 6, IP4_PROTO = 9, IP4_CSUM = 10,
                             IP4_ADDRS = 12;
inline constexpr std::uint16_t IP4_DF = 0x4000;
// IPv6 offsets
inline constexpr std::size_t IP6_PLEN = 4, IP6_NEXT = 6, IP6_ADDRS = 8;
// TCP offsets and flags
inline constexpr std::size_t TCP_SEQ = 4, TCP_ACK = 8, TCP_DOFF = 12, TCP_FLAGS = 13, TCP_CSUM = 16;
inline constexpr std::uint8_t TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_URG = 0x20,
                              TCP_CWR = 0x80;
// UDP offsets
inline constexpr std::size_t UDP_LEN = 4, UDP_CSUM = 6;

// struct virtio_net_hdr: six fields in the host's byte order (the legacy layout the TUN
// driver uses unless told otherwise).
inline constexpr std::size_t VNET_HDR_LEN = 10;
inline constexpr std::size_t VNET_FLAGS = 0, VNET_GSO_TYPE = 1, VNET_HDR_LEN_F = 2, VNET_GSO_SIZE = 4,
                             VNET_CSUM_START = 6, VNET_CSUM_OFFSET = 8;
inline constexpr std::uint8_t VNET_F_NEEDS_CSUM = 1;
inline constexpr std::uint8_t VNET_GSO_NONE = 0, VNET_GSO_TCPV4 = 1, VNET_GSO_TCPV6 = 4, VNET_GSO_UDP_L4 = 5,
                              VNET_GSO_ECN = 0x80;

inline std::uint16_t be16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline void put16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t *p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
inline std::uint16_t host16(const std::uint8_t *p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void put_host16(std::uint8_t *p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// Ones'-complement sum of n bytes added to acc, in a form only csum_fold reads. Sums of
// ranges that start at even offsets of one packet may be added together.
[[nodiscard]] std::uint64_t csum_add(const std::uint8_t *p, std::size_t n, std::uint64_t acc);
// The 16-bit ones'-complement sum of acc, in network order, not inverted.
[[nodiscard]] std::uint16_t csum_fold(std::uint64_t acc);
// The sum of the TCP/UDP pseudo header: the packet's two addresses (IPv4 at 12, IPv6 at
// 8), the protocol and the layer-4 length.
[[nodiscard]] std::uint64_t csum_pseudo(const std::uint8_t *ip, bool v6, std::uint8_t proto, std::size_t l4_len);
// Rewrites the IPv4 header checksum of the ihl-byte header at ip.
void ip4_set_checksum(std::uint8_t *ip, std::size_t ihl);

}  // namespace vpn::hostnet
