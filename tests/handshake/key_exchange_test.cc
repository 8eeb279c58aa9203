/*
 * Holds the handshake's key derivation and X25519 agreement to fixed byte strings and argument
 * limits. The KDF is checked alone, then the session keys built on a shared secret, and last the
 * whole path: two key pairs, a shared secret computed on each side, session keys from each. The
 * tests share no state. Where no RFC gives the expected string, a fixed one still catches a
 * changed derivation on which both sides agree.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "handshake/handshake.h"
#include "hs_test_util.h"

namespace vpn {
namespace {

using hs_test::hex;

// Standard HKDF feeds each block into the next: T(2) = HMAC(PRK, T(1) || info || 2). hs_kdf leaves
// T(1) out, so the two agree only in the first block, which has no predecessor. A library HKDF put
// in its place would change the output past byte 31.
TEST(HsKdf, FirstBlockIsRfc5869CaseOneSecondIsNot) {
  std::vector<std::uint8_t> ikm(22, 0x0b), salt(13), info(10);
  for (std::size_t i = 0; i < 13; ++i) salt[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 10; ++i) info[i] = static_cast<std::uint8_t>(0xf0 + i);
  std::uint8_t out[64];
  ASSERT_EQ(hs_kdf(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(), out, 64), 0);
  // RFC 5869 A.1, OKM bytes 0..31.
  EXPECT_EQ(hex(out, 32), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  // RFC 5869's bytes 32..41 are 34007208d5b887185865; ours come from HMAC(PRK, info || 2) alone.
  EXPECT_NE(hex(out + 32, 10), "34007208d5b887185865");
  EXPECT_EQ(hex(out + 32, 32), "82416795eadfaf69ac61d0a9ef445e597c49cface88a6dace67eb0e2155458b0");
  // A shorter output is a prefix of the longer one.
  std::uint8_t part[42];
  // 42 bytes end ten bytes into the second block, so this also shows that the requested length is
  // not mixed into the output.
  ASSERT_EQ(hs_kdf(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(), part, 42), 0);
  EXPECT_EQ(std::memcmp(part, out, 42), 0);
}

TEST(HsKdf, DefaultSaltAndNoLabel) {
  const std::uint8_t in[] = {'a', 'b', 'c'};
  const std::uint8_t zeros[32] = {};
  std::uint8_t a[32], b[32], c[32];
  ASSERT_EQ(hs_kdf(in, 3, nullptr, 0, nullptr, 0, a, 32), 0);
  ASSERT_EQ(hs_kdf(in, 3, zeros, 32, nullptr, 0, b, 32), 0);
  // The length decides, not the pointer: a non-null salt or label of length 0 counts as absent.
  ASSERT_EQ(hs_kdf(in, 3, zeros, 0, zeros, 0, c, 32), 0);
  EXPECT_EQ(hex(a, 32), "4af82925ee74ef036c1ff38ef311f5d553a2f8f6b07f3e320f70e3adaa757521");
  EXPECT_EQ(std::memcmp(a, b, 32), 0);
  EXPECT_EQ(std::memcmp(a, c, 32), 0);
}

// HKDF's block counter is one byte, so the output limit is 255 * 32 = 8160 bytes; 8161 would need
// block 256. A label may have up to 256 bytes, and the input must not be empty.
TEST(HsKdf, Bounds) {
  const std::uint8_t in[4] = {1, 2, 3, 4};
  std::vector<std::uint8_t> label(257, 'l'), out(8161);
  EXPECT_EQ(hs_kdf(in, 4, nullptr, 0, nullptr, 0, out.data(), 0), -1);
  EXPECT_EQ(hs_kdf(in, 4, nullptr, 0, nullptr, 0, out.data(), 8161), -1);
  EXPECT_EQ(hs_kdf(in, 4, nullptr, 0, nullptr, 0, out.data(), 8160), 0);
  EXPECT_EQ(hs_kdf(in, 4, nullptr, 0, label.data(), 257, out.data(), 32), -1);
  EXPECT_EQ(hs_kdf(in, 4, nullptr, 0, label.data(), 256, out.data(), 32), 0);
  EXPECT_EQ(hs_kdf(in, 0, nullptr, 0, nullptr, 0, out.data(), 32), -1);
  EXPECT_EQ(hs_kdf(nullptr, 4, nullptr, 0, nullptr, 0, out.data(), 32), -1);
  EXPECT_EQ(hs_kdf(in, 4, nullptr, 0, nullptr, 0, nullptr, 32), -1);
}

TEST(HsSessionKeys, RecordedVector) {
  std::uint8_t shared[32], stat[32], epc[32], eps[32], sid[16], c2s[32], s2c[32];
  std::memset(shared, 1, 32);
  std::memset(stat, 2, 32);
  std::memset(epc, 3, 32);
  std::memset(eps, 4, 32);
  for (int i = 0; i < 16; ++i) sid[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(dc_derive_session_keys_v2(shared, stat, sid, epc, eps, c2s, s2c), 0);
  EXPECT_EQ(hex(c2s, 32), "a0efe61e50ada88138e3b3fe3e6912db57cadfbab918a0209dbdc53903fcb11e");
  EXPECT_EQ(hex(s2c, 32), "f342ff16574bf46e70559c761851536ca537dda47bfe9c7a618859c7db025b1a");
  std::memset(shared, 0, 32);
  EXPECT_EQ(dc_derive_session_keys_v2(shared, stat, sid, epc, eps, c2s, s2c), -1);
  EXPECT_EQ(dc_derive_session_keys_v2(nullptr, stat, sid, epc, eps, c2s, s2c), -1);
  // shared is all zeros by now and would be refused itself, so stat stands in as a usable secret
  // and only the null output can cause the -1.
  EXPECT_EQ(dc_derive_session_keys_v2(stat, stat, sid, epc, eps, c2s, nullptr), -1);
}

TEST(HsExchange, BothSidesDeriveTheSameKeys) {
  std::uint8_t stat[32], sid[16];
  randombytes_buf(stat, 32);
  randombytes_buf(sid, 16);
  std::uint8_t prev_c2s[32] = {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint8_t cs[32], cp[32], ss[32], sp[32];
    ASSERT_EQ(hs_ephemeral_keypair(cs, cp), 0);
    ASSERT_EQ(hs_ephemeral_keypair(ss, sp), 0);
    std::uint8_t k1[32], k2[32];
    ASSERT_EQ(hs_ecdh_shared(cs, sp, k1), 0);
    ASSERT_EQ(hs_ecdh_shared(ss, cp, k2), 0);
    EXPECT_EQ(std::memcmp(k1, k2, 32), 0);
    std::uint8_t c_c2s[32], c_s2c[32], s_c2s[32], s_s2c[32];
    // Both sides pass the client's public key first and the server's second; the order goes by
    // role, not by own and peer.
    ASSERT_EQ(dc_derive_session_keys_v2(k1, stat, sid, cp, sp, c_c2s, c_s2c), 0);
    ASSERT_EQ(dc_derive_session_keys_v2(k2, stat, sid, cp, sp, s_c2s, s_s2c), 0);
    EXPECT_EQ(std::memcmp(c_c2s, s_c2s, 32), 0);
    EXPECT_EQ(std::memcmp(c_s2c, s_s2c, 32), 0);
    EXPECT_NE(std::memcmp(c_c2s, c_s2c, 32), 0);
    // Same static key and session id, new ephemeral keys: new session keys.
    EXPECT_NE(std::memcmp(c_c2s, prev_c2s, 32), 0);
    std::memcpy(prev_c2s, c_c2s, 32);
  }
}

// X25519 secret scalars are multiples of 8, so a peer point of order 2 or 4 gives an all-zero
// result whatever the secret key is. Accepting it would give a secret that anyone can predict.
TEST(HsExchange, LowOrderPeerKeyRefused) {
  std::uint8_t sk[32], pk[32], out[32];
  ASSERT_EQ(hs_ephemeral_keypair(sk, pk), 0);
  const std::uint8_t zero[32] = {};
  EXPECT_EQ(hs_ecdh_shared(sk, zero, out), -1);
  std::uint8_t one[32] = {1};  // u = 1 is a point of order 4
  EXPECT_EQ(hs_ecdh_shared(sk, one, out), -1);
  EXPECT_EQ(hs_ecdh_shared(nullptr, pk, out), -1);
  EXPECT_EQ(hs_ephemeral_keypair(nullptr, pk), -1);
  EXPECT_EQ(hs_ephemeral_keypair(sk, nullptr), -1);
}

TEST(HsExchange, PublicKeyIsBaseMultiple) {
  // RFC 7748 6.1: Alice's secret and public key.
  const char *sk_hex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  std::uint8_t sk[32], pk[32], out[32];
  for (int i = 0; i < 32; ++i) sk[i] = static_cast<std::uint8_t>(std::stoi(std::string(sk_hex + 2 * i, 2), nullptr, 16));
  ASSERT_EQ(crypto_scalarmult_base(pk, sk), 0);
  EXPECT_EQ(hex(pk, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Bob's public key gives the shared secret of the RFC.
  const char *bob = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  std::uint8_t bp[32];
  for (int i = 0; i < 32; ++i) bp[i] = static_cast<std::uint8_t>(std::stoi(std::string(bob + 2 * i, 2), nullptr, 16));
  // Matching the RFC value shows that the shared secret is the raw X25519 output, not a hash of
  // it.
  ASSERT_EQ(hs_ecdh_shared(sk, bp, out), 0);
  EXPECT_EQ(hex(out, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

}  // namespace
}  // namespace vpn
