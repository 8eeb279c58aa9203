/*
 * Reads and builds raw IP packets byte by byte in network order, so no alignment or host byte
 * order matters. One part judges a client's packet by its length fields and source address. The
 * other writes an ICMP echo request with a fixed id and marker, and recognises the reply by those
 * same values, so both sides must change together.
 */
#include "server/packets.h"

#include <cstring>

namespace vpn {

namespace {

constexpr std::size_t IP4_HEADER = 20;
constexpr std::size_t IP6_HEADER = 40;
constexpr std::size_t IP_MAX = 65535;
constexpr std::uint8_t PROTO_ICMP = 1;
constexpr std::uint8_t ICMP_ECHO_REPLY = 0;
constexpr std::uint8_t ICMP_ECHO_REQUEST = 8;
constexpr std::uint16_t PROBE_ID = 0x7670;
constexpr std::uint8_t PROBE_MARK[8] = {'k', 'e', 'y', '-', 'p', 'r', 'o', 'b'};

std::uint16_t be16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t *p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

}  // namespace

ClientPacketVerdict server_check_client_packet(const std::uint8_t *msg, std::size_t len, std::uint32_t own4,
                                               const std::uint8_t *own6) {
  // The size test comes first, so an oversize packet gets its own verdict whatever its contents.
  if (len > IP_MAX) return CLIENT_PACKET_OVERSIZE;
  if (msg == nullptr || len == 0) return CLIENT_PACKET_MALFORMED;
  const unsigned version = msg[0] >> 4;
  if (version == 4) {
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the smallest valid header.
    const std::size_t header = std::size_t{msg[0] & 0x0fu} * 4;
    // The length test runs before be16 reads bytes 2 and 3; the total length must equal len
    // exactly, so trailing bytes are refused too.
    if (len < IP4_HEADER || header < IP4_HEADER || header > len || be16(msg + 2) != len)
      return CLIENT_PACKET_MALFORMED;
    return be32(msg + 12) == own4 ? CLIENT_PACKET_OK : CLIENT_PACKET_FOREIGN;
  }
  if (version == 6) {
    // The IPv6 length field leaves out the fixed 40-byte header, hence the addition.
    if (len < IP6_HEADER || be16(msg + 4) + IP6_HEADER != len) return CLIENT_PACKET_MALFORMED;
    return own6 != nullptr && std::memcmp(msg + 8, own6, 16) == 0 ? CLIENT_PACKET_OK : CLIENT_PACKET_FOREIGN;
  }
  return CLIENT_PACKET_MALFORMED;
}

std::uint16_t server_inet_checksum(const std::uint8_t *p, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += be16(p + i);
  // An odd last byte counts as the high half of a word padded with zero. Folding then repeats
  // because a carry can make another: 0x2fffe becomes 0x10000, then 1, and the result is 0xfffe.
  if ((len & 1) != 0) sum += static_cast<std::uint32_t>(p[len - 1]) << 8;
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void server_echo_probe(std::uint32_t from, std::uint32_t to, std::uint8_t out[SERVER_PROBE_LEN]) {
  // Zeroing also clears both checksum fields, which must be 0 while their sums are taken.
  std::memset(out, 0, SERVER_PROBE_LEN);
  out[0] = 0x45;
  put16(out + 2, static_cast<std::uint16_t>(SERVER_PROBE_LEN));
  out[8] = 64;  // TTL
  out[9] = PROTO_ICMP;
  put32(out + 12, from);
  put32(out + 16, to);
  // Summed only once every other header field, addresses included, is in place.
  put16(out + 10, server_inet_checksum(out, IP4_HEADER));
  std::uint8_t *icmp = out + IP4_HEADER;
  icmp[0] = ICMP_ECHO_REQUEST;
  put16(icmp + 4, PROBE_ID);
  put16(icmp + 6, 1);  // sequence
  std::memcpy(icmp + 8, PROBE_MARK, sizeof PROBE_MARK);
  put16(icmp + 2, server_inet_checksum(icmp, SERVER_PROBE_LEN - IP4_HEADER));
}

bool server_is_probe_answer(const std::uint8_t *msg, std::size_t len, std::uint32_t server4) {
  if (msg == nullptr || len < IP4_HEADER || (msg[0] >> 4) != 4) return false;
  const std::size_t header = std::size_t{msg[0] & 0x0fu} * 4;
  // IP options are allowed for, so the ICMP part starts at header, not at 20; the exact length
  // keeps all the reads below inside msg.
  if (header < IP4_HEADER || len != header + 8 + sizeof PROBE_MARK) return false;
  const std::uint8_t *icmp = msg + header;
  return msg[9] == PROTO_ICMP && be32(msg + 16) == server4 && icmp[0] == ICMP_ECHO_REPLY && icmp[1] == 0 &&
         be16(icmp + 4) == PROBE_ID && std::memcmp(icmp + 8, PROBE_MARK, sizeof PROBE_MARK) == 0;
}

}  // namespace vpn
