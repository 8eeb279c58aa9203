// The IP packets the server looks into: what a client may put on the TUN, and the echo
// request that lets an idle client show it holds its session keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn {

enum ClientPacketVerdict : int {
  CLIENT_PACKET_OK = 0,
  CLIENT_PACKET_MALFORMED = 1,  // empty, not IPv4 or IPv6, or header and length fields that disagree
  CLIENT_PACKET_OVERSIZE = 2,   // more than 65535 bytes: no IP packet is that long
  CLIENT_PACKET_FOREIGN = 3,    // from an address that is not the client's own
  CLIENT_PACKET_VERDICTS = 4,
};

// own4 in host order; own6 null when the client has no IPv6 address.
[[nodiscard]] ClientPacketVerdict server_check_client_packet(const std::uint8_t *msg, std::size_t len,
                                                             std::uint32_t own4, const std::uint8_t *own6);

inline constexpr std::size_t SERVER_PROBE_LEN = 36;  // IPv4 header, ICMP header, 8-byte marker
// An ICMP echo request from the server's address to the client's (host order). The
// client's kernel answers it through the tunnel, under the client's session key.
void server_echo_probe(std::uint32_t from, std::uint32_t to, std::uint8_t out[SERVER_PROBE_LEN]);
// The answer to a probe: an echo reply to the server's address carrying the probe's marker.
[[nodiscard]] bool server_is_probe_answer(const std::uint8_t *msg, std::size_t len, std::uint32_t server4);
// The Internet checksum (RFC 1071) of len bytes, as it is written into a header.
[[nodiscard]] std::uint16_t server_inet_checksum(const std::uint8_t *p, std::size_t len);

}  // namespace vpn
