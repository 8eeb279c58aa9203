// Base64 text of 32-byte keys: 44 characters with one '=' pad, or the 43 without it.
#include <cstring>

#include "common/common.h"
#include "handshake/handshake.h"

namespace vpn {
namespace {

// Converts keys by regrouping bits: three bytes make a 24-bit number that is cut into four 6-bit
// indexes, and reading reverses this. Ten full groups cover 30 bytes, and the last two bytes take
// a shorter path in both directions. Reading checks length, pad and every character before it
// decodes, and fills the caller's buffer last, so a rejected text leaves that buffer unchanged.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int hs_key_to_base64(const std::uint8_t key[HS_KEY_LEN], char out[HS_KEY_BASE64_LEN + 1]) {
  if (key == nullptr || out == nullptr) return -1;
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= HS_KEY_LEN; i += 3) {
    unsigned v = (unsigned{key[i]} << 16) | (unsigned{key[i + 1]} << 8) | key[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // 32 = 30 + 2: the last two bytes give three characters and one pad.
  unsigned v = (unsigned{key[i]} << 16) | (unsigned{key[i + 1]} << 8);
  out[o++] = kAlphabet[(v >> 18) & 63];
  out[o++] = kAlphabet[(v >> 12) & 63];
  // Holds the last four key bits and two zero bits: a key ending in 0xFF 0xFF ends in "//8=".
  out[o++] = kAlphabet[(v >> 6) & 63];
  out[o++] = '=';
  out[o] = '\0';
  return 0;
}

int hs_key_from_base64(const char *text, std::uint8_t out[HS_KEY_LEN]) {
  if (text == nullptr || out == nullptr) return -1;
  // Scanning one character past the full length is enough to tell a longer text, which gives 45
  // and is rejected.
  std::size_t len = strnlen(text, HS_KEY_BASE64_LEN + 1);
  if (len == HS_KEY_BASE64_LEN) {
    if (text[HS_KEY_BASE64_LEN - 1] != '=') return -1;
  } else if (len != HS_KEY_BASE64_LEN - 1) {
    return -1;
  }
  int vals[HS_KEY_BASE64_LEN - 1];
  for (std::size_t k = 0; k < HS_KEY_BASE64_LEN - 1; ++k) {
    // A '=' has no value here, so a pad anywhere but in the 44th place is refused.
    vals[k] = b64_value(text[k]);
    if (vals[k] < 0) return -1;
  }
  std::uint8_t tmp[HS_KEY_LEN];
  std::size_t o = 0;
  std::size_t k = 0;
  // Stops at k = 40 with 30 bytes written, leaving three characters for the last two bytes.
  for (; k + 4 <= HS_KEY_BASE64_LEN - 1; k += 4) {
    unsigned v = (unsigned(vals[k]) << 18) | (unsigned(vals[k + 1]) << 12) |
                 (unsigned(vals[k + 2]) << 6) | unsigned(vals[k + 3]);
    tmp[o++] = static_cast<std::uint8_t>(v >> 16);
    tmp[o++] = static_cast<std::uint8_t>(v >> 8);
    tmp[o++] = static_cast<std::uint8_t>(v);
  }
  // Three characters left carry 18 bits: two key bytes, and two unused low bits.
  unsigned v = (unsigned(vals[k]) << 18) | (unsigned(vals[k + 1]) << 12) | (unsigned(vals[k + 2]) << 6);
  tmp[o++] = static_cast<std::uint8_t>(v >> 16);
  tmp[o++] = static_cast<std::uint8_t>(v >> 8);
  std::memcpy(out, tmp, HS_KEY_LEN);
  wipe(tmp, sizeof tmp);
  return 0;
}

}  // namespace vpn
