/*
 * Starts libsodium and makes data-channel keys, either at random or as a c2s and s2c pair derived
 * from one secret and context. dc_init must succeed before the other functions are used.
 */
#include <sodium.h>

#include <cstring>

#include "datachannel/datachannel.h"
#include "profiler/profiler.h"

namespace vpn {

int dc_init() {
  PROF_SCOPE("dc.init");
  // sodium_init returns 1 when it has already run, so repeated calls succeed.
  return sodium_init() < 0 ? -1 : 0;
}

int dc_generate_key(std::uint8_t *out) {
  PROF_SCOPE("dc.generate_key");
  if (out == nullptr) return -1;
  randombytes_buf(out, DC_KEY_LEN);
  return 0;
}

int dc_derive_label(const std::uint8_t *secret, const std::uint8_t *context, const char *label,
                    std::uint8_t *out) {
  PROF_SCOPE("dc.derive_label");
  if (secret == nullptr || context == nullptr || label == nullptr || out == nullptr) return -1;
  // The label is the BLAKE2b key; a shorter string would be read past its end.
  if (strnlen(label, DC_LABEL_LEN) != DC_LABEL_LEN) return -1;
  // Secret and context have fixed lengths (32 + 16 = 48 bytes), so they need no separator.
  std::uint8_t message[DC_KEY_LEN + DC_CONTEXT_LEN];
  std::memcpy(message, secret, DC_KEY_LEN);
  std::memcpy(message + DC_KEY_LEN, context, DC_CONTEXT_LEN);
  int r = crypto_generichash(out, DC_KEY_LEN, message, sizeof message,
                             reinterpret_cast<const unsigned char *>(label), DC_LABEL_LEN);
  sodium_memzero(message, sizeof message);
  return r == 0 ? 0 : -1;
}

int dc_derive_session_keys(const std::uint8_t *secret, const std::uint8_t *context,
                           std::uint8_t *c2s, std::uint8_t *s2c) {
  PROF_SCOPE("dc.derive_session_keys");
  if (c2s == nullptr || s2c == nullptr) return -1;
  // c2s must not overlap secret or context, because the second derivation reads both again. Null
  // checks on those two happen inside dc_derive_label.
  if (dc_derive_label(secret, context, "dc-c2s", c2s) != 0) return -1;
  if (dc_derive_label(secret, context, "dc-s2c", s2c) != 0) {
    sodium_memzero(c2s, DC_KEY_LEN);
    return -1;
  }
  return 0;
}

}  // namespace vpn
