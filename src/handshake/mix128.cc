// mix128: the protocol's 128-bit mixing function. Its constants are wire format: a peer
// with other values cannot find our hidden records nor check our digests.
#include "handshake/mix128.h"

#include "handshake/handshake.h"

namespace vpn {
namespace hs_mix {
namespace {

constexpr std::uint8_t K0 = 0x5C;
constexpr std::uint64_t K1 = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t K2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t K3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t K4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t K5 = 0x27D4EB2F165667C5ull;
constexpr std::uint64_t K6 = 0xFF51AFD7ED558CCDull;
constexpr std::uint64_t K7 = 0xC4CEB9FE1A85EC53ull;
constexpr std::uint64_t K8 = 0x9FB21C651E98DF25ull;
constexpr std::uint64_t K9 = 0xBF58476D1CE4E5B9ull;

// r must lie between 1 and 63, for both rotations: with 0 the other shift would be by 64, which is
// undefined.
constexpr std::uint64_t rotl(std::uint64_t x, unsigned r) { return (x << r) | (x >> (64 - r)); }
constexpr std::uint64_t rotr(std::uint64_t x, unsigned r) { return (x >> r) | (x << (64 - r)); }

constexpr std::uint64_t bswap(std::uint64_t x) { return __builtin_bswap64(x); }

// Full 64x64 -> 128-bit product, without relying on a non-standard 128-bit type.
void mul128(std::uint64_t x, std::uint64_t y, std::uint64_t *lo, std::uint64_t *hi) {
  std::uint64_t x0 = x & 0xFFFFFFFFu, x1 = x >> 32;
  std::uint64_t y0 = y & 0xFFFFFFFFu, y1 = y >> 32;
  std::uint64_t p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
  // Three values below 2^32 are added, so the sum cannot overflow. Its low half is bits 32 to 63
  // of the product, and the rest is the carry into hi.
  std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  *lo = (mid << 32) | (p00 & 0xFFFFFFFFu);
  *hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

// One step per input byte, with each line feeding on the one before, so steps cannot be reordered.
// The index i makes equal bytes at different places mix differently.
inline void absorb(Mix128 *m, std::uint64_t i, std::uint64_t d) {
  m->a = rotl(m->a, 13);
  m->b = rotr(m->b, 29);
  std::uint64_t t = m->a + d + i + K4;
  std::uint64_t u = (t + rotl(i + 1, 7)) ^ m->b;
  m->a = (u >> 21) ^ t;
  m->b = u + m->a;
}

// Written byte by byte, low byte first, so the output is the same on hosts of either endianness.
void store_le64(std::uint8_t *p, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

}  // namespace

// The length goes into the starting state, which is why it must be known before the first byte is
// absorbed.
void mix128_init(Mix128 *m, std::uint64_t total_len) {
  std::uint64_t L = total_len;
  m->len = L;
  m->i = 0;
  m->a = rotl(L ^ K1, 17) + K2;
  m->b = rotr(K3 ^ bswap(L), 31) ^ m->a;
}

void mix128_update(Mix128 *m, const std::uint8_t *data, std::size_t n) {
  // The index runs on across calls, so splitting an input into pieces gives the same result as
  // passing it at once.
  for (std::size_t k = 0; k < n; ++k) absorb(m, m->i++, data[k]);
}

void mix128_final(Mix128 *m, std::uint8_t out[16]) {
  const std::uint64_t L = m->len;
  std::uint64_t f = 0;
  // Folds the eight bytes of the length into one by XOR: 300 is 0x012C, so f is 0x01 ^ 0x2C =
  // 0x2D.
  for (int k = 0; k < 8; ++k) f ^= (L >> (8 * k)) & 0xFF;
  // The closing step takes the announced length as its index, not the running count, so a wrong
  // total changes the result without an error.
  absorb(m, L, f ^ K0);

  std::uint64_t A = L * K2 + m->a;
  std::uint64_t B = (bswap(L) * K5) ^ m->b;
  A = A ^ (rotl(B, 17) + K9);

  std::uint64_t P = ((rotr(A, 27) + K7) ^ B) * K6;
  std::uint64_t Q = (A * K8) ^ (P >> 32);
  P = P + Q;

  std::uint64_t X = L + K5 + Q + P;
  std::uint64_t Y = (Q ^ P) + K2;
  std::uint64_t lo = 0, hi = 0;
  mul128(X, Y, &lo, &hi);

  std::uint64_t V = (lo + hi) * K5;
  std::uint64_t M = ((hi ^ lo) * K2) ^ rotl(V, 31);
  std::uint64_t W = K8 + M;
  std::uint64_t N = (rotr(M, 17) ^ V) + K6;
  std::uint64_t lo2 = 0, hi2 = 0;
  mul128(W, N, &lo2, &hi2);

  std::uint64_t S = rotr(lo2, 23) ^ hi2;
  std::uint64_t R = rotl(hi2, 23) ^ lo2;
  std::uint64_t E = R + (K7 ^ rotl(S, 29));
  std::uint64_t F = (rotl(E, 19) ^ K9) + S;
  store_le64(out, E);
  store_le64(out + 8, F);
  // The state is spent after this; another digest has to begin with mix128_init.
  m->a = m->b = 0;
}

}  // namespace hs_mix

void mix128(const std::uint8_t *data, std::size_t len, std::uint8_t out[16]) {
  if (out == nullptr) return;
  // Null data is treated as empty input whatever len says, so the result equals that of a
  // zero-length input.
  if (data == nullptr) len = 0;
  hs_mix::Mix128 m;
  hs_mix::mix128_init(&m, len);
  hs_mix::mix128_update(&m, data, len);
  hs_mix::mix128_final(&m, out);
}

}  // namespace vpn
