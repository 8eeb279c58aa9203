/*
 * Steps a pair of direction keys forward, and seals or opens control messages with
 * XChaCha20-Poly1305. Sealing builds header, body and trailer in a stack buffer and encrypts that
 * behind a fresh random nonce; opening undoes this and looks at the header only once the tag has
 * verified. Nothing is kept between calls, so the caller owns the keys and buffers, and an opened
 * message is only a set of pointers into the caller's plaintext buffer.
 */
#include <sodium.h>

#include <cstring>

#include "datachannel/datachannel.h"

namespace vpn {
namespace {

constexpr char UPDATE_C2S[] = "update-c2s";
constexpr char UPDATE_S2C[] = "update-s2c";

// Hashes the label with BLAKE2b keyed by the current key. The step is one-way: a later key does
// not reveal the one before it.
int update_one(const std::uint8_t *key, const char *label, std::size_t label_len,
               std::uint8_t *out) {
  return crypto_generichash(out, DC_KEY_LEN, key, DC_KEY_LEN,
                            reinterpret_cast<const unsigned char *>(label), label_len);
}

}  // namespace

int dc_update_keys(const std::uint8_t *c2s, const std::uint8_t *s2c, std::uint8_t *new_c2s,
                   std::uint8_t *new_s2c) {
  if (c2s == nullptr || s2c == nullptr || new_c2s == nullptr || new_s2c == nullptr) return -1;
  // Both into temporaries first, so an output that aliases an input is still read intact.
  std::uint8_t next_c2s[DC_KEY_LEN];
  std::uint8_t next_s2c[DC_KEY_LEN];
  // The "- 1" leaves out the terminating NUL, so ten label bytes are hashed. Both peers must hash
  // the same bytes to stay on the same keys.
  int r = update_one(c2s, UPDATE_C2S, sizeof UPDATE_C2S - 1, next_c2s);
  if (r == 0) r = update_one(s2c, UPDATE_S2C, sizeof UPDATE_S2C - 1, next_s2c);
  if (r == 0) {
    std::memcpy(new_c2s, next_c2s, DC_KEY_LEN);
    std::memcpy(new_s2c, next_s2c, DC_KEY_LEN);
  } else {
    // Both outputs are zeroed even if only the second hash failed, so no half-updated pair
    // remains. A caller updating in place loses its old keys here.
    sodium_memzero(new_c2s, DC_KEY_LEN);
    sodium_memzero(new_s2c, DC_KEY_LEN);
  }
  sodium_memzero(next_c2s, sizeof next_c2s);
  sodium_memzero(next_s2c, sizeof next_s2c);
  return r == 0 ? 0 : -1;
}

int dc_seal_control(const std::uint8_t *key, int type, const std::uint8_t *body,
                    std::size_t body_len, const std::uint8_t *trailer, std::size_t trailer_len,
                    std::uint8_t *out, std::size_t out_cap, std::size_t *out_len) {
  if (key == nullptr || out == nullptr || out_len == nullptr || type < 1 || type > 4 ||
      body_len > DC_CTRL_MAX_BODY || (body_len > 0 && body == nullptr) ||
      (trailer_len > 0 && trailer == nullptr))
    return -1;
  // body_len is at most 4096 by now, so the subtraction cannot wrap: a full body leaves 8192 - 4 -
  // 4096 = 4092 bytes for the trailer.
  if (trailer_len > DC_CTRL_MAX_INNER - DC_CTRL_HDR_LEN - body_len) return -1;
  const std::size_t inner_len = DC_CTRL_HDR_LEN + body_len + trailer_len;
  if (out_cap < inner_len + DC_NONCE_LEN + DC_TAG_LEN) return -1;

  std::uint8_t inner[DC_CTRL_MAX_INNER];
  inner[0] = DC_CTRL_VERSION;
  inner[1] = static_cast<std::uint8_t>(type);
  // Big-endian: a 300-byte body is stored as 1, 44. The trailer gets no length field, since the
  // opener takes whatever follows the body.
  inner[2] = static_cast<std::uint8_t>(body_len >> 8);
  inner[3] = static_cast<std::uint8_t>(body_len);
  if (body_len > 0) std::memcpy(inner + DC_CTRL_HDR_LEN, body, body_len);
  if (trailer_len > 0) std::memcpy(inner + DC_CTRL_HDR_LEN + body_len, trailer, trailer_len);
  // The nonce goes straight into the output, where the encryption below reads it as well as
  // leaving it for the receiver.
  randombytes_buf(out, DC_NONCE_LEN);
  unsigned long long sealed = 0;
  int r = crypto_aead_xchacha20poly1305_ietf_encrypt(out + DC_NONCE_LEN, &sealed, inner, inner_len,
                                                     nullptr, 0, nullptr, out, key);
  sodium_memzero(inner, inner_len);
  if (r != 0) return -1;
  *out_len = static_cast<std::size_t>(sealed) + DC_NONCE_LEN;
  return 0;
}

int dc_open_control(const std::uint8_t *key, const std::uint8_t *sealed, std::size_t len,
                    std::uint8_t *plain, std::size_t plain_cap, dc_control_msg *msg) {
  // The minimum of 44 is tested before the subtraction, which would otherwise wrap for short
  // input.
  if (key == nullptr || sealed == nullptr || plain == nullptr || msg == nullptr ||
      len < DC_CTRL_OVERHEAD || plain_cap < DC_CTRL_MAX_INNER ||
      len - DC_NONCE_LEN - DC_TAG_LEN > plain_cap)
    return -1;
  unsigned long long m = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &m, nullptr, sealed + DC_NONCE_LEN,
                                                 len - DC_NONCE_LEN, nullptr, 0, sealed,
                                                 key) != 0)
    return -1;
  const auto plain_len = static_cast<std::size_t>(m);
  const std::size_t body_len = plain_len >= DC_CTRL_HDR_LEN
                                   ? static_cast<std::size_t>(plain[2]) << 8 | plain[3]
                                   : 0;
  if (plain_len < DC_CTRL_HDR_LEN || plain[0] != DC_CTRL_VERSION || plain[1] < 1 ||
      plain[1] > 4 || body_len > DC_CTRL_MAX_BODY || body_len > plain_len - DC_CTRL_HDR_LEN) {
    // A rejected message leaves no plaintext behind in the caller's buffer.
    sodium_memzero(plain, plain_len);
    return -1;
  }
  msg->version = plain[0];
  msg->type = plain[1];
  msg->body = body_len > 0 ? plain + DC_CTRL_HDR_LEN : nullptr;
  msg->body_len = body_len;
  // With 320 plaintext bytes and a 300-byte body, the trailer is the 16 bytes at offset 304.
  // Unlike body, this pointer is set even when the length is 0. Both stay valid only as long as
  // plain is left untouched.
  msg->trailer = plain + DC_CTRL_HDR_LEN + body_len;
  msg->trailer_len = plain_len - DC_CTRL_HDR_LEN - body_len;
  return 0;
}

}  // namespace vpn
