// A client's message on arbitrary bytes. Whatever they are, a message let through to the
// TUN is one IP packet of 1 to 65535 bytes whose length fields match it, from the
// client's own address.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/packets.h"

namespace {

constexpr std::uint32_t OWN4 = 0xC6126402;  // 198.18.100.2
constexpr std::uint8_t OWN6[16] = {0xfd, 0, 0x01, 0x98, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The first byte picks whether the client has an IPv6 address.
  if (size == 0) return 0;
  const std::uint8_t *own6 = (data[0] & 1) != 0 ? OWN6 : nullptr;
  const std::uint8_t *msg = data + 1;
  const std::size_t len = size - 1;
  const vpn::ClientPacketVerdict v = vpn::server_check_client_packet(msg, len, OWN4, own6);
  if (v < vpn::CLIENT_PACKET_OK || v >= vpn::CLIENT_PACKET_VERDICTS) std::abort();
  if (len > 65535 && v != vpn::CLIENT_PACKET_OVERSIZE) std::abort();
  if (v == vpn::CLIENT_PACKET_OK) {
    if (len == 0 || len > 65535) std::abort();
    const unsigned version = msg[0] >> 4;
    if (version == 4) {
      const std::size_t header = std::size_t{msg[0] & 0x0fu} * 4;
      const std::size_t total = std::size_t{msg[2]} << 8 | msg[3];
      const std::uint32_t src = std::uint32_t{msg[12]} << 24 | std::uint32_t{msg[13]} << 16 |
                                std::uint32_t{msg[14]} << 8 | msg[15];
      if (header < 20 || header > len || total != len || src != OWN4) std::abort();
    } else if (version == 6) {
      const std::size_t payload = std::size_t{msg[4]} << 8 | msg[5];
      if (own6 == nullptr || len < 40 || payload + 40 != len || std::memcmp(msg + 8, own6, 16) != 0) std::abort();
    } else {
      std::abort();
    }
  }
  (void)vpn::server_is_probe_answer(msg, len, 0xC6126401);  // reads within the message whatever it holds
  return 0;
}
