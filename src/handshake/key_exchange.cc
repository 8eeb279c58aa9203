// Ephemeral X25519 exchange and the expansion of its secret into the two data-channel keys.
#include <sodium.h>

#include <cstring>

#include "common/common.h"
#include "handshake/handshake.h"

namespace vpn {

// Each side makes a key pair, combines its secret with the peer's public key, and passes the
// shared result to the session key derivation. That step mixes in the static key and both public
// keys, with the session id as salt and this label, zero byte included, as context. Both peers
// must supply the same values in the same client and server roles, or their keys will differ. The
// key pair function starts the library itself; the other functions here do not.
const std::uint8_t HS_KDF_LABEL[HS_KDF_LABEL_LEN] = {'v', 'e', 'x', 'l', 'o', 'n', ' ', 'v', '1', ' ', 'k', 'e',
                                                     'y', ' ', 'e', 'x', 'p', 'a', 'n', 's', 'i', 'o', 'n', 0};

namespace {
constexpr std::size_t kHashLen = crypto_auth_hmacsha256_BYTES;  // 32
// The block counter is one byte that starts at 1, so 255 blocks is the most it can number without
// wrapping to 0.
constexpr std::size_t kKdfOutMax = 255 * kHashLen;               // 8160
// Sizes the stack buffer in hs_kdf, which needs one more byte for the counter.
constexpr std::size_t kKdfLabelMax = 256;
}  // namespace

int hs_ephemeral_keypair(std::uint8_t secret[HS_EPH_KEY_LEN], std::uint8_t pub[HS_EPH_KEY_LEN]) {
  if (secret == nullptr || pub == nullptr || hs_init() != 0) return -1;
  randombytes_buf(secret, HS_EPH_KEY_LEN);
  if (crypto_scalarmult_base(pub, secret) != 0) {
    sodium_memzero(secret, HS_EPH_KEY_LEN);
    return -1;
  }
  return 0;
}

int hs_ecdh_shared(const std::uint8_t secret[HS_EPH_KEY_LEN], const std::uint8_t peer_pub[HS_EPH_KEY_LEN],
                   std::uint8_t out[HS_EPH_KEY_LEN]) {
  if (secret == nullptr || peer_pub == nullptr || out == nullptr) return -1;
  int rc = crypto_scalarmult(out, secret, peer_pub);
  // A low-order peer key gives the all-zero point: nothing secret comes out of it.
  if (sodium_is_zero(out, HS_EPH_KEY_LEN)) return -1;
  // A library failure is reported even when out is not zero, so out is usable only after a 0
  // result.
  return rc == 0 ? 0 : -1;
}

int hs_kdf(const std::uint8_t *in, std::size_t in_len, const std::uint8_t *salt, std::size_t salt_len,
           const std::uint8_t *label, std::size_t label_len, std::uint8_t *out, std::size_t out_len) {
  if (in == nullptr || in_len == 0 || out == nullptr) return -1;
  // The label length is tested before a null label is turned into an empty one, so a null label
  // with a length above 256 still fails.
  if (out_len == 0 || out_len > kKdfOutMax || label_len > kKdfLabelMax) return -1;
  if (label == nullptr) label_len = 0;
  static const std::uint8_t zero_salt[kHashLen] = {};
  if (salt == nullptr || salt_len == 0) {
    salt = zero_salt;
    salt_len = sizeof zero_salt;
  }

  SecretArray<kHashLen> prk;
  crypto_auth_hmacsha256_state st;
  int rc = 0;
  if (crypto_auth_hmacsha256_init(&st, salt, salt_len) != 0 ||
      crypto_auth_hmacsha256_update(&st, in, in_len) != 0 || crypto_auth_hmacsha256_final(&st, prk.data()) != 0)
    rc = -1;
  // Wiped before the result is tested, so the failure path clears the state as well.
  sodium_memzero(&st, sizeof st);
  if (rc != 0) return -1;

  // Each block is HMAC(PRK, label || i) alone; unlike RFC 5869 no block feeds the next.
  std::uint8_t msg[kKdfLabelMax + 1];
  if (label_len > 0) std::memcpy(msg, label, label_len);
  SecretArray<kHashLen> block;
  std::size_t done = 0;
  for (unsigned i = 1; done < out_len; ++i) {
    msg[label_len] = static_cast<std::uint8_t>(i);
    if (crypto_auth_hmacsha256(block.data(), msg, label_len + 1, prk.data()) != 0) {
      rc = -1;
      break;
    }
    // The last block may be cut: for out_len 40 the loop copies 32 bytes and then 8. If a later
    // block fails, the earlier ones are already in out.
    std::size_t take = out_len - done < kHashLen ? out_len - done : kHashLen;
    std::memcpy(out + done, block.data(), take);
    done += take;
  }
  sodium_memzero(msg, sizeof msg);
  return rc;
}

int dc_derive_session_keys_v2(const std::uint8_t shared[HS_EPH_KEY_LEN], const std::uint8_t static_key[HS_KEY_LEN],
                              const std::uint8_t session_id[HS_SESSION_ID_LEN],
                              const std::uint8_t eph_pub_c[HS_EPH_KEY_LEN],
                              const std::uint8_t eph_pub_s[HS_EPH_KEY_LEN], std::uint8_t c2s[HS_SESSION_KEY_LEN],
                              std::uint8_t s2c[HS_SESSION_KEY_LEN]) {
  if (shared == nullptr || static_key == nullptr || session_id == nullptr || eph_pub_c == nullptr ||
      eph_pub_s == nullptr || c2s == nullptr || s2c == nullptr)
    return -1;
  if (sodium_is_zero(shared, HS_EPH_KEY_LEN)) return -1;
  // Four 32-byte parts fill the 128 bytes exactly; their order is part of the derivation, so
  // swapping two of them changes both keys.
  SecretArray<128> input;
  std::memcpy(input.data(), shared, 32);
  std::memcpy(input.data() + 32, static_key, 32);
  std::memcpy(input.data() + 64, eph_pub_c, 32);
  std::memcpy(input.data() + 96, eph_pub_s, 32);
  SecretArray<2 * HS_SESSION_KEY_LEN> okm;
  // Expands into a local buffer, so c2s and s2c are not touched when this fails.
  if (hs_kdf(input.data(), input.size(), session_id, HS_SESSION_ID_LEN, HS_KDF_LABEL, HS_KDF_LABEL_LEN, okm.data(),
             okm.size()) != 0)
    return -1;
  // The 64 bytes are two HMAC blocks: counter 1 gives c2s and counter 2 gives s2c.
  std::memcpy(c2s, okm.data(), HS_SESSION_KEY_LEN);
  std::memcpy(s2c, okm.data() + HS_SESSION_KEY_LEN, HS_SESSION_KEY_LEN);
  return 0;
}

}  // namespace vpn
