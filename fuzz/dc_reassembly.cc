// Sequences of hand-made inner records, sealed here under a fixed key, through one
// endpoint; a small model of the reassembly rules predicts every result and every
// delivered message.
//
// Each record is 6 input bytes:
//   0  more flag: values below 0xF0 give their low bit, others are sent as they are
//   1  seconds to advance the clock (low 4 bits); bit 7: the callback refuses
//   2-3 fragment length, little-endian, modulo 1281
//   4  length field: 0 the true length, 1 true + byte 5 + 1, 2 0xFFFFFFFF - byte 5
//   5  padding length when byte 4 bit 7 is set (up to 255), else byte 5 modulo 129
// Fragment bytes follow a pattern of the record's position, so a short input can
// build a message at the 1 MiB limit.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datachannel/datachannel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Model {
  bool assembling = false;
  std::uint64_t start = 0;
  std::uint64_t last_rx = 0;
  Bytes buf;
  void reset() {
    assembling = false;
    start = 0;
    buf.clear();
  }
};

struct Sink {
  bool refuse = false;
  bool called = false;
  Bytes got;
};

int on_message(std::size_t channel, const std::uint8_t *msg, std::size_t len, void *arg) {
  auto *s = static_cast<Sink *>(arg);
  if (channel != 0 || s->called) std::abort();
  s->called = true;
  s->got.assign(msg, msg + len);
  return s->refuse ? -1 : 0;
}

// Reference result for one packet; fills `want` with the message to be delivered.
int predict(Model &md, std::size_t packet_len, const Bytes &inner, std::uint64_t now, bool refuse,
            bool *deliver, Bytes *want) {
  *deliver = false;
  if (packet_len < vpn::DC_OVERHEAD || packet_len > vpn::DC_MAX_PACKET) return -1;
  md.last_rx = now;
  if (md.assembling && now - md.start > vpn::DC_REASSEMBLY_TIMEOUT) md.reset();
  const std::size_t m = inner.size();
  const std::uint8_t more = inner[0];
  const std::uint64_t len =
      static_cast<std::uint64_t>(inner[1]) | static_cast<std::uint64_t>(inner[2]) << 8 |
      static_cast<std::uint64_t>(inner[3]) << 16 | static_cast<std::uint64_t>(inner[4]) << 24;
  if (more > 1 || len > vpn::DC_MAX_FRAGMENT || m < len + 5 || m - len - 5 > vpn::DC_MAX_PAD)
    return -1;
  const std::uint8_t *frag = inner.data() + 5;
  if (len == 0) return 0;
  if (more == 1 || md.assembling) {
    if (md.buf.size() + len > vpn::DC_MAX_MESSAGE) {
      md.reset();
      return -1;
    }
    if (!md.assembling) {
      md.assembling = true;
      md.start = now;
    }
    md.buf.insert(md.buf.end(), frag, frag + len);
    if (more == 1) return 0;
    *deliver = true;
    *want = md.buf;
    md.reset();
    return refuse ? -1 : 0;
  }
  *deliver = true;
  want->assign(frag, frag + len);
  return refuse ? -1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = vpn::dc_init() == 0;
  if (!ready) std::abort();
  std::uint8_t key[vpn::DC_KEY_LEN];
  std::memset(key, 0x5E, sizeof key);
  vpn::dc_endpoint ep{};
  if (vpn::dc_endpoint_init(&ep, key) != 0) std::abort();
  Model md;
  std::uint64_t now = 1000;
  Bytes inner, packet, want;

  for (std::size_t off = 0, index = 0; off + 6 <= size; off += 6, ++index) {
    const std::uint8_t *h = data + off;
    const std::uint8_t more = h[0] < 0xF0 ? (h[0] & 1) : h[0];
    now += h[1] & 0x0F;
    const bool refuse = (h[1] & 0x80) != 0;
    const std::size_t len = (static_cast<std::size_t>(h[2]) | static_cast<std::size_t>(h[3]) << 8) %
                            (vpn::DC_MAX_FRAGMENT + 1);
    std::uint32_t field = static_cast<std::uint32_t>(len);
    if ((h[4] & 3) == 1) field = static_cast<std::uint32_t>(len + h[5] + 1);
    if ((h[4] & 3) == 2) field = 0xFFFFFFFFu - h[5];
    const std::size_t pad = (h[4] & 0x80) ? h[5] : h[5] % (vpn::DC_MAX_PAD + 1);

    inner.assign({more, static_cast<std::uint8_t>(field), static_cast<std::uint8_t>(field >> 8),
                  static_cast<std::uint8_t>(field >> 16), static_cast<std::uint8_t>(field >> 24)});
    for (std::size_t i = 0; i < len; ++i) inner.push_back(static_cast<std::uint8_t>(index * 7 + i * 31));
    inner.insert(inner.end(), pad, 0);

    packet.assign(vpn::DC_NONCE_LEN + inner.size() + vpn::DC_TAG_LEN, 0);
    std::memcpy(packet.data(), &index, sizeof index);  // distinct nonces, no randomness
    unsigned long long n = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(packet.data() + vpn::DC_NONCE_LEN, &n,
                                                   inner.data(), inner.size(), nullptr, 0, nullptr,
                                                   packet.data(), key) != 0)
      std::abort();

    bool deliver = false;
    const int expect = predict(md, packet.size(), inner, now, refuse, &deliver, &want);
    Sink sink;
    sink.refuse = refuse;
    const int r = vpn::dc_endpoint_receive(&ep, packet.data(), packet.size(), now, on_message, &sink);
    if (r != expect || sink.called != deliver || (deliver && sink.got != want)) std::abort();
    if (ep.last_rx != md.last_rx || (ep.rx.assembling != 0) != md.assembling ||
        ep.rx.used != md.buf.size() || ep.rx.start != md.start)
      std::abort();
    if (ep.rx.used > ep.rx.capacity || ep.rx.capacity > vpn::DC_MAX_MESSAGE) std::abort();
  }
  if (md.assembling && std::memcmp(ep.rx.data, md.buf.data(), md.buf.size()) != 0) std::abort();
  vpn::dc_endpoint_free(&ep);
  return 0;
}
