#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "handshake/handshake.h"
#include "hs_test_util.h"
#include "handshake/mix128.h"

namespace vpn {
namespace {

using hs_test::hex;

// Recorded outputs: they lock the wire constants and the order of operations. Any change
// here makes every peer's packets unreadable.
TEST(HsMix128, RecordedVectors) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> ff(48, 0xff);
  struct {
    std::vector<std::uint8_t> in;
    const char *out;
  } cases[] = {
      {{}, "de7e682b41b7c911f57110db5ced6186"},
      {{'a'}, "2083bd0c95b85b412d0be31af7285d66"},
      {{'a', 'b', 'c'}, "2d8527f91e21cf480e72d0066507b3fb"},
      {all, "4246541e4eba486ca2ce89461b8688f9"},  // bytes >= 0x80 read as unsigned
      {ff, "8086f2416fb76a638f4835b097c9365a"},
  };
  for (auto &c : cases) {
    std::uint8_t out[16];
    mix128(c.in.data(), c.in.size(), out);
    EXPECT_EQ(hex(out, 16), c.out) << c.in.size();
  }
}

TEST(HsMix128, PiecesEqualOneCall) {
  std::vector<std::uint8_t> in(300);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7);
  std::uint8_t whole[16], parts[16];
  mix128(in.data(), in.size(), whole);
  hs_mix::Mix128 m;
  hs_mix::mix128_init(&m, in.size());
  hs_mix::mix128_update(&m, in.data(), 1);
  hs_mix::mix128_update(&m, in.data() + 1, 0);
  hs_mix::mix128_update(&m, in.data() + 1, 150);
  hs_mix::mix128_update(&m, in.data() + 151, 149);
  hs_mix::mix128_final(&m, parts);
  EXPECT_EQ(std::memcmp(whole, parts, 16), 0);
}

// mix128 written a second time, straight from its definition (the numbered steps and the
// fixed constants), with a native 128-bit product. Two readings of the same text that
// agree on many random inputs make an error in either unlikely; the recorded vectors
// above only show that nothing changed.
namespace reference {

constexpr std::uint64_t K0 = 0x5C, K1 = 0x9E3779B97F4A7C15, K2 = 0xC2B2AE3D27D4EB4F, K3 = 0x165667B19E3779F9,
                        K4 = 0x85EBCA77C2B2AE63, K5 = 0x27D4EB2F165667C5, K6 = 0xFF51AFD7ED558CCD,
                        K7 = 0xC4CEB9FE1A85EC53, K8 = 0x9FB21C651E98DF25, K9 = 0xBF58476D1CE4E5B9;

__extension__ typedef unsigned __int128 u128;

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
std::uint64_t rotr(std::uint64_t x, int r) { return (x >> r) | (x << (64 - r)); }
std::uint64_t bswap(std::uint64_t x) {
  std::uint64_t y = 0;
  for (int k = 0; k < 8; ++k) y = (y << 8) | ((x >> (8 * k)) & 0xff);
  return y;
}

std::string mix128(const std::vector<std::uint8_t> &in) {
  const std::uint64_t L = in.size();
  std::uint64_t a = rotl(L ^ K1, 17) + K2;  // step 1
  std::uint64_t b = rotr(K3 ^ bswap(L), 31) ^ a;
  auto absorb = [&](std::uint64_t i, std::uint64_t d) {
    a = rotl(a, 13);
    b = rotr(b, 29);
    std::uint64_t t = a + d + i + K4;
    std::uint64_t u = (t + rotl(i + 1, 7)) ^ b;
    a = (u >> 21) ^ t;
    b = u + a;
  };
  for (std::size_t i = 0; i < in.size(); ++i) absorb(i, in[i]);  // step 2, bytes 0..255
  std::uint64_t f = 0;
  for (int k = 0; k < 8; ++k) f ^= (L >> (8 * k)) & 0xff;
  absorb(L, f ^ K0);  // step 3
  std::uint64_t A = L * K2 + a;  // step 4
  std::uint64_t B = (bswap(L) * K5) ^ b;
  A = A ^ (rotl(B, 17) + K9);
  std::uint64_t P = ((rotr(A, 27) + K7) ^ B) * K6;  // step 5
  std::uint64_t Q = (A * K8) ^ (P >> 32);
  P = P + Q;
  u128 XY = static_cast<u128>(L + K5 + Q + P) * ((Q ^ P) + K2);  // step 6
  auto lo = static_cast<std::uint64_t>(XY), hi = static_cast<std::uint64_t>(XY >> 64);
  std::uint64_t V = (lo + hi) * K5;  // step 7
  std::uint64_t M = ((hi ^ lo) * K2) ^ rotl(V, 31);
  u128 WN = static_cast<u128>(K8 + M) * ((rotr(M, 17) ^ V) + K6);
  auto lo2 = static_cast<std::uint64_t>(WN), hi2 = static_cast<std::uint64_t>(WN >> 64);
  std::uint64_t S = rotr(lo2, 23) ^ hi2;  // step 8
  std::uint64_t R = rotl(hi2, 23) ^ lo2;
  std::uint64_t E = R + (K7 ^ rotl(S, 29));
  std::uint64_t F = (rotl(E, 19) ^ K9) + S;
  std::uint8_t out[16];  // step 9
  for (int k = 0; k < 8; ++k) {
    out[k] = static_cast<std::uint8_t>(E >> (8 * k));
    out[8 + k] = static_cast<std::uint8_t>(F >> (8 * k));
  }
  return hex(out, 16);
}

}  // namespace reference

TEST(HsMix128, AgreesWithASecondReadingOfItsDefinition) {
  std::mt19937 rng(20240612);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {511, 512, 1023, 1024, 1340, 1364, 4096}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    for (int round = 0; round < 3; ++round) {
      std::vector<std::uint8_t> in(n);
      // Round 1 draws only bytes with the high bit set, where a signed read would differ.
      for (auto &c : in) c = static_cast<std::uint8_t>(rng() | (round == 1 ? 0x80u : 0u));
      std::uint8_t got[16];
      mix128(in.data(), in.size(), got);
      std::string want = reference::mix128(in);
      ASSERT_EQ(hex(got, 16), want) << "length " << n << ", round " << round;
      // The incremental form, fed in two pieces split at a random point, agrees too.
      std::size_t cut = n == 0 ? 0 : rng() % (n + 1);
      hs_mix::Mix128 m;
      hs_mix::mix128_init(&m, n);
      hs_mix::mix128_update(&m, in.data(), cut);
      hs_mix::mix128_update(&m, in.data() + cut, n - cut);
      hs_mix::mix128_final(&m, got);
      ASSERT_EQ(hex(got, 16), want) << "length " << n << " cut at " << cut;
    }
  }
}

std::vector<std::uint8_t> block_of(std::uint8_t v) { return std::vector<std::uint8_t>(64, v); }

TEST(HsHidden, SingleByteAndCountBounds) {
  auto b = block_of(0xee);
  std::uint8_t one = 0x42;
  ASSERT_TRUE(hidden_embed(b.data(), &one, 1, 70, one));  // the last byte may equal t
  EXPECT_EQ(b[6], 0x42);
  EXPECT_EQ(std::count(b.begin(), b.end(), 0xee), 63);
  std::uint8_t buf[65] = {};
  EXPECT_FALSE(hidden_embed(b.data(), buf, 0, 0, 1));
  EXPECT_FALSE(hidden_embed(b.data(), buf, 65, 0, 1));
  EXPECT_FALSE(hidden_extract(b.data(), 0, 1, 0, buf));
  EXPECT_FALSE(hidden_extract(b.data(), 0, 1, 65, buf));
  EXPECT_FALSE(hidden_verify(b.data(), 0, 1, 0, buf));
}

TEST(HsHidden, WalkFollowsTheDefinition) {
  // t = 0x10: byte 0x13 steps 3, 0x11 steps 1. From 62: 62, (62+3)=1, (1+1)=2.
  auto b = block_of(0);
  const std::uint8_t bytes[] = {0x13, 0x11, 0x77};
  ASSERT_TRUE(hidden_embed(b.data(), bytes, 3, 62, 0x10));
  EXPECT_EQ(b[62], 0x13);
  EXPECT_EQ(b[1], 0x11);
  EXPECT_EQ(b[2], 0x77);
}

TEST(HsHidden, TerminatorOnlyLast) {
  // t = 0x80 and bytes 0x81 step by one: positions 0..23, all distinct.
  std::uint8_t rec[24];
  std::memset(rec, 0x81, sizeof rec);
  auto b = block_of(0);
  rec[0] = 0x80;
  EXPECT_FALSE(hidden_embed(b.data(), rec, 24, 0, 0x80));
  EXPECT_EQ(b, block_of(0));
  rec[0] = 0x81;
  rec[23] = 0x80;
  ASSERT_TRUE(hidden_embed(b.data(), rec, 24, 0, 0x80));
  EXPECT_EQ(b[23], 0x80);
  std::uint8_t out[24];
  ASSERT_TRUE(hidden_extract(b.data(), 0, 0x80, 24, out));
  EXPECT_EQ(std::memcmp(out, rec, 24), 0);
  // Read one byte further, the chain stops at the terminator.
  EXPECT_FALSE(hidden_extract(b.data(), 0, 0x80, 25, out));
}

TEST(HsHidden, RevisitFailsAndLeavesBlock) {
  // Step (0x40 ^ 0) = 64 = 0 mod 64: the second byte lands on the first.
  auto b = block_of(0x5a);
  const std::uint8_t bytes[] = {0x40, 0x01};
  EXPECT_FALSE(hidden_embed(b.data(), bytes, 2, 9, 0));
  EXPECT_EQ(b, block_of(0x5a));
  // A block whose chain comes back on itself cannot be read.
  auto c = block_of(0);
  c[0] = 0x01;  // 0 -> 1
  c[1] = 0x3f;  // 1 -> 64 = 0: revisit
  std::uint8_t out[3];
  EXPECT_FALSE(hidden_extract(c.data(), 0, 0, 3, out));
  EXPECT_TRUE(hidden_extract(c.data(), 0, 0, 2, out));
}

TEST(HsHidden, EmbedThenExtractWhateverTheFiller) {
  std::uint8_t rec[24];
  for (int i = 0; i < 24; ++i) rec[i] = static_cast<std::uint8_t>(0x31 + 3 * i);
  int placed = 0;
  for (unsigned s = 0; s < 64; ++s) {
    for (unsigned t = 0; t < 256; t += 17) {
      for (std::uint8_t fill : {std::uint8_t{0}, std::uint8_t{0xff}, std::uint8_t{0x3c}}) {
        auto b = block_of(fill);
        if (!hidden_embed(b.data(), rec, 24, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(t))) continue;
        ++placed;
        std::uint8_t out[24];
        ASSERT_TRUE(hidden_extract(b.data(), static_cast<std::uint8_t>(s + 64), static_cast<std::uint8_t>(t), 24, out));
        EXPECT_EQ(std::memcmp(out, rec, 24), 0);
        EXPECT_TRUE(hidden_verify(b.data(), static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(t), 24, rec));
        std::uint8_t wrong[24];
        std::memcpy(wrong, rec, 24);
        wrong[23] ^= 1;
        EXPECT_FALSE(hidden_verify(b.data(), static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(t), 24, wrong));
      }
    }
  }
  EXPECT_GT(placed, 0);
}

TEST(HsHidden, StartIndexIsModulo64) {
  const std::uint8_t bytes[] = {0x21, 0x35, 0x07};
  auto a = block_of(0), b = block_of(0);
  ASSERT_TRUE(hidden_embed(a.data(), bytes, 3, 5, 0x80));
  ASSERT_TRUE(hidden_embed(b.data(), bytes, 3, 69, 0x80));
  EXPECT_EQ(a, b);
}

TEST(HsHiddenSearch, DeterministicAndReadable) {
  std::uint8_t data[16];
  for (int i = 0; i < 16; ++i) data[i] = static_cast<std::uint8_t>(i * 29);
  for (std::uint32_t seed : {0u, 1u, 0x9E3779B9u, 0xdeadbeefu}) {
    std::uint8_t b1[64], b2[64], s1 = 0, t1 = 0, s2 = 0, t2 = 0;
    ASSERT_TRUE(hidden_search(b1, data, 16, seed, &s1, &t1)) << seed;
    ASSERT_TRUE(hidden_search(b2, data, 16, seed, &s2, &t2));
    EXPECT_EQ(std::memcmp(b1, b2, 64), 0);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(t1, t2);
    EXPECT_TRUE(hidden_verify(b1, s1, t1, 16, data));
  }
  std::uint8_t b[64], s = 0, t = 0;
  EXPECT_FALSE(hidden_search(b, data, 0, 1, &s, &t));
  EXPECT_FALSE(hidden_search(b, data, 16, 1, nullptr, &t));
}

// Recorded results of the seeded search: they lock its wire constants.
TEST(HsHiddenSearch, RecordedPlacement) {
  std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t b[64], s = 0, t = 0;
  ASSERT_TRUE(hidden_search(b, data, 8, 0, &s, &t));
  std::string got = hex(b, 64) + "/" + std::to_string(s) + "/" + std::to_string(t);
  EXPECT_EQ(got, "3aabac26af231a716c910531023ebcd2ef51229d724fdbd96f3906ae2bc8222f0ce3ed03687ba28999d639a79f0755fe9115b820aa7a948a0104c09dfe494c08/56/149");
  ASSERT_TRUE(hidden_search(b, data, 8, 12345, &s, &t));
  got = hex(b, 64) + "/" + std::to_string(s) + "/" + std::to_string(t);
  EXPECT_EQ(got, "7aafa0ead3629838784cbedf05670bfc5d724a82ef03cc08d525014120c369474d22a506d2130687be101d7e13ace1dcda043c35e14420e302c380e49d9daf07/26/95");
}

TEST(HsFingerprint, RawAndHex) {
  const std::uint8_t data[] = "profile fingerprint";
  std::uint8_t digest[16];
  mix128(data, sizeof data - 1, digest);
  std::uint8_t b[64], s = 0, t = 0;
  ASSERT_TRUE(hidden_fingerprint_embed(b, data, sizeof data - 1, 7, &s, &t));
  std::uint8_t out[32];
  ASSERT_TRUE(hidden_fingerprint_extract(b, s, t, 16, out));
  EXPECT_EQ(std::memcmp(out, digest, 16), 0);
  EXPECT_TRUE(hidden_fingerprint_verify(b, data, sizeof data - 1, s, t, false));
  EXPECT_FALSE(hidden_fingerprint_verify(b, data, sizeof data - 2, s, t, false));
  EXPECT_FALSE(hidden_fingerprint_extract(b, s, t, 24, out));

  // 32 hex characters need 32 distinct positions out of 64 with only 16 step sizes: in
  // practice no (start, terminator) pair admits them, and the embedding reports failure.
  const std::uint8_t d[] = {'a', 0};
  EXPECT_FALSE(hidden_fingerprint_embed_hex(b, d, 2, 7, &s, &t));
}

}  // namespace
}  // namespace vpn
