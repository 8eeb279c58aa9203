// Raw bytes as a data packet under a fixed key, fed to an endpoint that is in the
// middle of assembling a message. A packet that fails before decryption or
// authentication must leave the endpoint exactly as it was.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datachannel/datachannel.h"

namespace {

constexpr std::uint64_t START = 1000;
constexpr std::uint64_t NOW = 1005;
constexpr std::size_t PARTIAL = 1280;

int check_message(std::size_t channel, const std::uint8_t *, std::size_t len, void *) {
  if (channel != 0 || len == 0 || len > vpn::DC_MAX_MESSAGE) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = vpn::dc_init() == 0;
  if (!ready) std::abort();
  std::uint8_t key[vpn::DC_KEY_LEN];
  std::memset(key, 0x42, sizeof key);
  std::uint8_t partial[PARTIAL];
  std::memset(partial, 0xA7, sizeof partial);

  vpn::dc_endpoint ep{};
  if (vpn::dc_endpoint_init(&ep, key) != 0 || vpn::dc_rx_append(&ep.rx, partial, PARTIAL, START) != 0)
    std::abort();
  ep.last_rx = START;
  const vpn::dc_endpoint before = ep;

  const int r = vpn::dc_endpoint_receive(&ep, data, size, NOW, check_message, nullptr);
  if (r != 0 && r != -1) std::abort();
  if (size < vpn::DC_OVERHEAD || size > vpn::DC_MAX_PACKET) {
    if (r != -1) std::abort();
  }
  if (ep.last_rx == START && std::memcmp(&ep, &before, sizeof ep) != 0) std::abort();
  if (ep.last_rx != START && ep.last_rx != NOW) std::abort();
  if (ep.rx.used > ep.rx.capacity || ep.rx.used > vpn::DC_MAX_MESSAGE) std::abort();
  if (!ep.rx.assembling && ep.rx.used != 0) std::abort();
  if (ep.rx.assembling && std::memcmp(ep.rx.data, partial, PARTIAL) != 0) std::abort();
  vpn::dc_endpoint_free(&ep);
  return 0;
}
