// The hidden block: bytes chained through 64 random bytes along a walk fixed by a start
// index and a terminator byte, plus a seeded search for such a pair and fingerprints.
#include <cstring>

#include "handshake/handshake.h"
#include "handshake/hex_and_space.h"

namespace vpn {
namespace {

// Wire values of the seeded search; every peer must use the same ones.
constexpr std::uint32_t kDefaultBlockSeed = 0x2545F491u;
constexpr std::uint8_t kFillerOnZero = 0xA5;
constexpr std::uint32_t kBlockRestart = 0x6D2B79F5u;
// XORed into the seed to start the pair search, so that the search and the block fill, which share
// one seed, run from different states.
constexpr std::uint32_t kSeedMix = 0x9E3779B9u;
constexpr std::uint32_t kDefaultSearchState = 0x85EBCA6Bu;
constexpr std::uint8_t kZeroStateStart = 0;
constexpr std::uint8_t kZeroStateTerm = 0xFF;
constexpr std::uint32_t kZeroStateNext = 0x27D4EB2Fu;
constexpr std::uint8_t kZeroXTerm = 0xFF;
constexpr std::uint32_t kZeroXNext = 0x165667B1u;
constexpr int kSearchRounds = 16384;

// Wraps positions with a bitwise AND, which works only while HS_HIDDEN_LEN is a power of two.
constexpr std::size_t kMask = HS_HIDDEN_LEN - 1;

// Shifts and XORs of zero give zero, so a state of 0 would never change; hidden_search handles it
// apart from the other states.
std::uint32_t xorshift32(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The step is c XOR t, taken modulo 64. From position 60 with c = 0x41 and t = 0x4B the step is
// 10, so the walk wraps to 70 - 64 = 6. When c and t differ only in their top two bits, the step
// is a multiple of 64 and the position stays the same.
std::size_t next_pos(std::size_t pos, std::uint8_t c, std::uint8_t t) {
  return (pos + static_cast<std::uint8_t>(c ^ t)) & kMask;
}

}  // namespace

// Runs the walk twice: the first pass only checks it, the second writes. hidden_search relies on
// this, because it tries many pairs on one block and a failed pair must leave the filler as it
// was. The start index merely shifts the whole walk, so whether a pair fits depends on t and the
// bytes.
bool hidden_embed(std::uint8_t block[HS_HIDDEN_LEN], const std::uint8_t *bytes, std::size_t n,
                  std::uint8_t s, std::uint8_t t) {
  if (block == nullptr || bytes == nullptr || n == 0 || n > HS_HIDDEN_LEN) return false;
  bool used[HS_HIDDEN_LEN] = {};
  std::size_t pos = s & kMask;
  for (std::size_t j = 0; j < n; ++j) {
    // A second visit would overwrite a byte that the reader needs to find its next step.
    if (used[pos]) return false;
    used[pos] = true;
    // No step follows the last byte, so it may equal t; walk() likewise returns before its
    // terminator test there.
    if (j + 1 < n) {
      if (bytes[j] == t) return false;
      pos = next_pos(pos, bytes[j], t);
    }
  }
  pos = s & kMask;
  for (std::size_t j = 0; j < n; ++j) {
    block[pos] = bytes[j];
    pos = next_pos(pos, bytes[j], t);
  }
  return true;
}

namespace {

// Follows the walk for n bytes; copies them to out, or compares them with expected.
bool walk(const std::uint8_t *block, std::uint8_t s, std::uint8_t t, std::size_t n, std::uint8_t *out,
          const std::uint8_t *expected) {
  if (block == nullptr || n == 0 || n > HS_HIDDEN_LEN) return false;
  bool used[HS_HIDDEN_LEN] = {};
  std::size_t pos = s & kMask;
  for (std::size_t j = 0;; ++j) {
    // hidden_embed never writes a walk that revisits a position, so a repeat here means that the
    // block, pair or length does not match.
    if (used[pos]) return false;
    used[pos] = true;
    std::uint8_t c = block[pos];
    // Bytes copied before a failure stay in out, so its content counts only when the result is
    // true.
    if (out != nullptr) out[j] = c;
    if (expected != nullptr && c != expected[j]) return false;
    if (j + 1 == n) return true;
    if (c == t) return false;
    pos = next_pos(pos, c, t);
  }
}

}  // namespace

bool hidden_extract(const std::uint8_t block[HS_HIDDEN_LEN], std::uint8_t s, std::uint8_t t,
                    std::size_t n, std::uint8_t *out) {
  return out != nullptr && walk(block, s, t, n, out, nullptr);
}

bool hidden_verify(const std::uint8_t block[HS_HIDDEN_LEN], std::uint8_t s, std::uint8_t t,
                   std::size_t n, const std::uint8_t *expected) {
  return expected != nullptr && walk(block, s, t, n, nullptr, expected);
}

// The generator restarts from the seed at every call, so its state lives on the stack:
// the results are the same and concurrent calls cannot disturb each other.
bool hidden_search(std::uint8_t block[HS_HIDDEN_LEN], const std::uint8_t *bytes, std::size_t n,
                   std::uint32_t seed, std::uint8_t *out_s, std::uint8_t *out_t) {
  if (block == nullptr || bytes == nullptr || out_s == nullptr || out_t == nullptr || n == 0 ||
      n > HS_HIDDEN_LEN)
    return false;
  std::uint32_t x = seed != 0 ? seed : kDefaultBlockSeed;
  for (std::size_t k = 0; k < HS_HIDDEN_LEN; ++k) {
    if (x == 0) {
      block[k] = kFillerOnZero;
      x = kBlockRestart;
    } else {
      x = xorshift32(x);
      block[k] = static_cast<std::uint8_t>(x);
    }
  }

  // A seed equal to kSeedMix makes g zero; the first round then tries start 0 with terminator 0xFF
  // and goes on from kZeroStateNext.
  std::uint32_t g = seed != 0 ? (seed ^ kSeedMix) : kDefaultSearchState;
  for (int round = 0; round < kSearchRounds; ++round) {
    std::uint8_t s = 0, t = 0;
    std::uint32_t next = 0;
    if (g == 0) {
      s = kZeroStateStart;
      t = kZeroStateTerm;
      next = kZeroStateNext;
    } else {
      std::uint32_t gx = xorshift32(g);
      s = static_cast<std::uint8_t>(gx % HS_HIDDEN_LEN);
      if (gx == 0) {
        t = kZeroXTerm;
        next = kZeroXNext;
      } else {
        // The terminator is the low byte of a second generator step, and that full state also
        // feeds the next round, so such a round advances the generator twice.
        std::uint32_t y = xorshift32(gx);
        t = static_cast<std::uint8_t>(y);
        next = y;
      }
    }
    if (hidden_embed(block, bytes, n, s, t)) {
      *out_s = s;
      *out_t = t;
      return true;
    }
    g = next;
  }
  // The generated pairs can repeat and miss others, so this pass tries all 64 * 256 = 16384 in a
  // fixed order. If it fails too, the block keeps its seeded filler and out_s and out_t stay
  // unwritten.
  for (unsigned s = 0; s < HS_HIDDEN_LEN; ++s) {
    for (unsigned t = 0; t < 256; ++t) {
      if (hidden_embed(block, bytes, n, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(t))) {
        *out_s = static_cast<std::uint8_t>(s);
        *out_t = static_cast<std::uint8_t>(t);
        return true;
      }
    }
  }
  return false;
}

namespace {

void fingerprint_hex(const std::uint8_t *data, std::size_t len, std::uint8_t out[32]) {
  std::uint8_t d[16];
  mix128(data, len, d);
  hs_text::hex_encode_lower(d, sizeof d, reinterpret_cast<char *>(out));
}

}  // namespace

bool hidden_fingerprint_embed(std::uint8_t block[HS_HIDDEN_LEN], const std::uint8_t *data, std::size_t len,
                              std::uint32_t seed, std::uint8_t *out_s, std::uint8_t *out_t) {
  // Null data is accepted only with length 0, so an empty input can be fingerprinted as well.
  if (data == nullptr && len != 0) return false;
  std::uint8_t d[16];
  mix128(data, len, d);
  return hidden_search(block, d, sizeof d, seed, out_s, out_t);
}

bool hidden_fingerprint_embed_hex(std::uint8_t block[HS_HIDDEN_LEN], const std::uint8_t *data,
                                  std::size_t len, std::uint32_t seed, std::uint8_t *out_s,
                                  std::uint8_t *out_t) {
  if (data == nullptr && len != 0) return false;
  std::uint8_t h[32];
  fingerprint_hex(data, len, h);
  return hidden_search(block, h, sizeof h, seed, out_s, out_t);
}

bool hidden_fingerprint_extract(const std::uint8_t block[HS_HIDDEN_LEN], std::uint8_t s, std::uint8_t t,
                                std::size_t n, std::uint8_t *out) {
  if (n != 16 && n != 32) return false;
  return hidden_extract(block, s, t, n, out);
}

// Recomputes the fingerprint and compares it along the walk. The hex flag must match the form that
// was embedded, since 16 raw bytes and 32 characters leave different walks.
bool hidden_fingerprint_verify(const std::uint8_t block[HS_HIDDEN_LEN], const std::uint8_t *data,
                               std::size_t len, std::uint8_t s, std::uint8_t t, bool hex) {
  if (data == nullptr && len != 0) return false;
  if (hex) {
    std::uint8_t h[32];
    fingerprint_hex(data, len, h);
    return hidden_verify(block, s, t, sizeof h, h);
  }
  std::uint8_t d[16];
  mix128(data, len, d);
  return hidden_verify(block, s, t, sizeof d, d);
}

}  // namespace vpn
