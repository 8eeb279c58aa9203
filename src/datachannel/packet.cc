/*
 * Seals one fragment into a data packet and opens one again, using XChaCha20-Poly1305 with the
 * nonce in front. Random padding blurs the fragment's true length on the wire. Opening only
 * authenticates and decrypts; dc_endpoint_receive checks the record inside.
 */
#include <sodium.h>

#include <cstring>

#include "datachannel/datachannel.h"
#include "datachannel/inner_record.h"
#include "datachannel/random_pool.h"
#include "profiler/profiler.h"

namespace vpn {

int dc_encrypt_packet(const std::uint8_t *key, int more, const std::uint8_t *fragment,
                      std::size_t len, std::uint8_t *out, std::size_t out_cap,
                      std::size_t *out_len) {
  PROF_SCOPE("dc.encrypt_packet");
  if (key == nullptr || out == nullptr || out_len == nullptr) return -1;
  if ((len > 0 && fragment == nullptr) || (more != 0 && more != 1) || len > DC_MAX_FRAGMENT)
    return -1;
  // The bound is exclusive, so padding runs from 0 to 128 bytes.
  const std::size_t pad = dc_detail::random_uniform(DC_MAX_PAD + 1);
  const std::size_t cap = out_cap < DC_MAX_PACKET ? out_cap : DC_MAX_PACKET;
  // The space needed depends on the padding just drawn: 100 bytes with 28 of padding take 173. A
  // buffer below DC_MAX_PACKET may therefore pass one call and fail the next.
  if (cap < len + pad + DC_OVERHEAD) return -1;

  std::uint8_t inner[DC_MAX_PACKET];
  const std::size_t inner_len = DC_HDR_LEN + len + pad;
  inner[0] = static_cast<std::uint8_t>(more);
  dc_detail::put_le32(inner + 1, static_cast<std::uint32_t>(len));
  if (len > 0) std::memcpy(inner + DC_HDR_LEN, fragment, len);
  if (pad > 0) dc_detail::random_bytes(inner + DC_HDR_LEN + len, pad);
  // A nonce must not repeat under the same key, or the cipher's protection is lost.
  dc_detail::random_bytes(out, DC_NONCE_LEN);

  unsigned long long sealed = 0;
  int r = crypto_aead_xchacha20poly1305_ietf_encrypt(out + DC_NONCE_LEN, &sealed, inner, inner_len,
                                                     nullptr, 0, nullptr, out, key);
  sodium_memzero(inner, sizeof inner);
  if (r != 0 || sealed != inner_len + DC_TAG_LEN) return -1;
  *out_len = len + pad + DC_OVERHEAD;
  return 0;
}

namespace dc_detail {

// Checks no lengths itself: with len below DC_NONCE_LEN the subtraction would wrap.
int open_packet(const std::uint8_t *key, const std::uint8_t *packet, std::size_t len,
                std::uint8_t *plain, std::size_t *plain_len) {
  PROF_SCOPE("dc.crypto_aead_decrypt");
  unsigned long long m = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &m, nullptr, packet + DC_NONCE_LEN,
                                                 len - DC_NONCE_LEN, nullptr, 0, packet,
                                                 key) != 0)
    return -1;
  *plain_len = static_cast<std::size_t>(m);
  return 0;
}

}  // namespace dc_detail
}  // namespace vpn
