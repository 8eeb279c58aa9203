// Fixtures shared by the data-channel tests: fixed keys, capturing callbacks and a
// sealer for hand-made inner records.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "datachannel/datachannel.h"

namespace vpn::dctest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes key_of(std::uint8_t fill) { return Bytes(DC_KEY_LEN, fill); }

inline Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) >> 3);
  return b;
}

// Seals any plaintext the way packets and control messages are sealed.
inline Bytes seal_raw(const Bytes &key, const Bytes &plain) {
  Bytes out(DC_NONCE_LEN + plain.size() + DC_TAG_LEN);
  randombytes_buf(out.data(), DC_NONCE_LEN);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + DC_NONCE_LEN, &n, plain.data(),
                                                 plain.size(), nullptr, 0, nullptr, out.data(),
                                                 key.data()) != 0)
    out.clear();
  return out;
}

// Opens a sealed packet; empty on failure.
inline Bytes open_raw(const Bytes &key, const Bytes &packet) {
  if (packet.size() < DC_NONCE_LEN + DC_TAG_LEN) return {};
  Bytes plain(packet.size() - DC_NONCE_LEN - DC_TAG_LEN);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr,
                                                 packet.data() + DC_NONCE_LEN,
                                                 packet.size() - DC_NONCE_LEN, nullptr, 0,
                                                 packet.data(), key.data()) != 0)
    return {};
  return plain;
}

// Inner data record with an explicit more flag, length field, fragment and padding size.
inline Bytes inner_record(std::uint8_t more, std::uint32_t len_field, const Bytes &fragment,
                          std::size_t pad) {
  // Sized up front: inserting into a 5-byte vector trips a false -Warray-bounds in g++ 12.
  Bytes r(DC_HDR_LEN + fragment.size() + pad, 0xEE);
  r[0] = more;
  for (std::size_t i = 0; i < 4; ++i) r[1 + i] = static_cast<std::uint8_t>(len_field >> (8 * i));
  std::copy(fragment.begin(), fragment.end(), r.begin() + DC_HDR_LEN);
  return r;
}

inline Bytes data_packet(const Bytes &key, std::uint8_t more, const Bytes &fragment,
                         std::size_t pad = 0) {
  return seal_raw(key, inner_record(more, static_cast<std::uint32_t>(fragment.size()), fragment, pad));
}

struct SentPackets {
  std::vector<Bytes> packets;
  int fail_at = -1;  // index of the packet whose send fails
  int result = 0;    // returned for the others
};

inline int capture_packet(const std::uint8_t *p, std::size_t n, void *arg) {
  auto *s = static_cast<SentPackets *>(arg);
  if (s->fail_at >= 0 && s->packets.size() == static_cast<std::size_t>(s->fail_at)) return -1;
  s->packets.emplace_back(p, p + n);
  return s->result;
}

struct Delivered {
  std::vector<std::pair<std::size_t, Bytes>> messages;
  int result = 0;
  std::size_t refuse_channel = SIZE_MAX;  // this channel's messages are refused
};

inline int capture_message(std::size_t channel, const std::uint8_t *m, std::size_t n, void *arg) {
  auto *d = static_cast<Delivered *>(arg);
  if (channel == d->refuse_channel) return -1;
  d->messages.emplace_back(channel, Bytes(m, m + n));
  return d->result;
}

}  // namespace vpn::dctest
