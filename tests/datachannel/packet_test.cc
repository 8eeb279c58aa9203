/*
 * Checks key generation and derivation and the sealing of single packets, partly against libsodium
 * called directly, so that an error shared by sealer and receiver would show. Together the tests
 * pin the wire format: a nonce, then the sealed flag, little-endian length, fragment and
 * random-length padding, then the tag. A change to any of these sizes shifts the expected 45, 173,
 * 1325 and 1453 bytes.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "datachannel/datachannel.h"
#include "dc_test_util.h"

namespace vpn {
namespace {

using dctest::Bytes;

class DcPacket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dc_init(), 0); }
  Bytes c2s = dctest::key_of(0x11);
  Bytes s2c = dctest::key_of(0x22);
};

// The fixture has already called dc_init, so this is a repeated call.
TEST_F(DcPacket, InitTwiceSucceeds) { EXPECT_EQ(dc_init(), 0); }

TEST_F(DcPacket, GenerateKeyFillsFreshBytes) {
  std::uint8_t a[DC_KEY_LEN] = {};
  std::uint8_t b[DC_KEY_LEN] = {};
  ASSERT_EQ(dc_generate_key(a), 0);
  ASSERT_EQ(dc_generate_key(b), 0);
  // Two independent 32-byte draws are equal with probability 2^-256, so equal buffers mean that no
  // fresh bytes were written.
  EXPECT_NE(sodium_memcmp(a, b, DC_KEY_LEN), 0);
  EXPECT_EQ(dc_generate_key(nullptr), -1);
}

// The expected value hashes the 32-byte secret followed by the 16-byte context, with the six label
// characters as the key. Swapping the two parts or adding the terminating zero to the key would
// give other keys, and peers would no longer agree.
TEST_F(DcPacket, DeriveLabelIsKeyedBlake2bOverSecretAndContext) {
  Bytes secret = dctest::pattern(32, 3), context = dctest::pattern(16, 4);
  Bytes msg = secret;
  msg.insert(msg.end(), context.begin(), context.end());
  std::uint8_t want[32], got[32];
  ASSERT_EQ(crypto_generichash(want, 32, msg.data(), msg.size(),
                               reinterpret_cast<const unsigned char *>("dc-c2s"), 6),
            0);
  ASSERT_EQ(dc_derive_label(secret.data(), context.data(), "dc-c2s", got), 0);
  EXPECT_EQ(sodium_memcmp(want, got, 32), 0);
  // Only the first six characters key the hash; shorter labels are refused.
  std::uint8_t longer[32];
  ASSERT_EQ(dc_derive_label(secret.data(), context.data(), "dc-c2sXYZ", longer), 0);
  EXPECT_EQ(sodium_memcmp(want, longer, 32), 0);
  EXPECT_EQ(dc_derive_label(secret.data(), context.data(), "dc-c2", got), -1);
  EXPECT_EQ(dc_derive_label(nullptr, context.data(), "dc-c2s", got), -1);
  EXPECT_EQ(dc_derive_label(secret.data(), nullptr, "dc-c2s", got), -1);
  EXPECT_EQ(dc_derive_label(secret.data(), context.data(), nullptr, got), -1);
  EXPECT_EQ(dc_derive_label(secret.data(), context.data(), "dc-c2s", nullptr), -1);
}

TEST_F(DcPacket, SessionKeysAreDeterministicAndDistinct) {
  Bytes secret = dctest::pattern(32, 5), context = dctest::pattern(16, 6);
  std::uint8_t a1[32], b1[32], a2[32], b2[32], want_s2c[32];
  ASSERT_EQ(dc_derive_session_keys(secret.data(), context.data(), a1, b1), 0);
  ASSERT_EQ(dc_derive_session_keys(secret.data(), context.data(), a2, b2), 0);
  EXPECT_EQ(sodium_memcmp(a1, a2, 32), 0);
  EXPECT_EQ(sodium_memcmp(b1, b2, 32), 0);
  // The two directions must not share a key. The second output is then compared with the dc-s2c
  // label, so swapped outputs fail here too.
  EXPECT_NE(sodium_memcmp(a1, b1, 32), 0);
  ASSERT_EQ(dc_derive_label(secret.data(), context.data(), "dc-s2c", want_s2c), 0);
  EXPECT_EQ(sodium_memcmp(b1, want_s2c, 32), 0);
  EXPECT_EQ(dc_derive_session_keys(nullptr, context.data(), a1, b1), -1);
  EXPECT_EQ(dc_derive_session_keys(secret.data(), context.data(), a1, nullptr), -1);
}

// Seals with the library and opens with libsodium directly: the wire layout.
TEST_F(DcPacket, SealedLayoutHoldsFlagLengthFragmentAndPadding) {
  struct Case {
    int more;
    std::size_t len;
  } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 700}, {0, 1279}, {1, 1280}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    Bytes frag = dctest::pattern(c.len, 9);
    Bytes out(DC_MAX_PACKET);
    std::size_t n = 0;
    ASSERT_EQ(dc_encrypt_packet(c2s.data(), c.more, frag.data(), c.len, out.data(), out.size(), &n),
              0);
    // Without padding a packet adds 24 nonce + 5 header + 16 tag = 45 bytes; up to 128 bytes of
    // padding make that 173.
    ASSERT_GE(n, c.len + 45);
    ASSERT_LE(n, c.len + 173);
    // open_raw takes the tag from the end of the buffer, so the unused tail must be cut off first.
    out.resize(n);
    Bytes inner = dctest::open_raw(c2s, out);
    ASSERT_EQ(inner.size(), n - 40);
    EXPECT_EQ(inner[0], c.more);
    EXPECT_EQ(inner[1] | inner[2] << 8 | inner[3] << 16 | inner[4] << 24, static_cast<int>(c.len));
    EXPECT_TRUE(std::equal(frag.begin(), frag.end(), inner.begin() + 5));
  }
}

// Padding of 0 to 128 bytes gives 129 sizes, from 1280 + 45 = 1325 to 1453. The loop stops early
// once all have been seen.
TEST_F(DcPacket, FullFragmentWithFullPaddingIsLargestPacket) {
  Bytes frag = dctest::pattern(DC_MAX_FRAGMENT);
  std::set<std::size_t> lengths;
  // 129 padding lengths drawn uniformly: 4000 draws miss one with odds below 1e-12.
  for (int i = 0; i < 4000 && lengths.size() < DC_MAX_PAD + 1; ++i) {
    std::uint8_t out[DC_MAX_PACKET];
    std::size_t n = 0;
    ASSERT_EQ(dc_encrypt_packet(c2s.data(), 0, frag.data(), frag.size(), out, sizeof out, &n), 0);
    lengths.insert(n);
  }
  EXPECT_EQ(lengths.size(), DC_MAX_PAD + 1);
  EXPECT_EQ(*lengths.begin(), 1325u);
  EXPECT_EQ(*lengths.rbegin(), 1453u);
}

TEST_F(DcPacket, EmptyFragmentPacketsSpan45To173) {
  std::set<std::size_t> lengths;
  for (int i = 0; i < 4000 && lengths.size() < DC_MAX_PAD + 1; ++i) {
    std::uint8_t out[DC_MAX_PACKET];
    std::size_t n = 0;
    ASSERT_EQ(dc_encrypt_packet(c2s.data(), 0, nullptr, 0, out, sizeof out, &n), 0);
    lengths.insert(n);
  }
  EXPECT_EQ(*lengths.begin(), 45u);
  EXPECT_EQ(*lengths.rbegin(), 173u);
}

TEST_F(DcPacket, SealerRefusesBadArguments) {
  Bytes frag = dctest::pattern(1281);
  std::uint8_t out[DC_MAX_PACKET + 100];
  std::size_t n = 0;
  const std::uint8_t *k = c2s.data();
  EXPECT_EQ(dc_encrypt_packet(nullptr, 0, frag.data(), 10, out, sizeof out, &n), -1);
  EXPECT_EQ(dc_encrypt_packet(k, 0, frag.data(), 10, nullptr, sizeof out, &n), -1);
  EXPECT_EQ(dc_encrypt_packet(k, 0, frag.data(), 10, out, sizeof out, nullptr), -1);
  EXPECT_EQ(dc_encrypt_packet(k, 0, nullptr, 10, out, sizeof out, &n), -1);
  EXPECT_EQ(dc_encrypt_packet(k, 2, frag.data(), 10, out, sizeof out, &n), -1);
  EXPECT_EQ(dc_encrypt_packet(k, -1, frag.data(), 10, out, sizeof out, &n), -1);
  EXPECT_EQ(dc_encrypt_packet(k, 0, frag.data(), 1281, out, sizeof out, &n), -1);
  // One byte short of the 45 that even an empty fragment without padding needs.
  EXPECT_EQ(dc_encrypt_packet(k, 0, nullptr, 0, out, 44, &n), -1);
  // A larger buffer is used only up to the largest packet.
  EXPECT_EQ(dc_encrypt_packet(k, 1, frag.data(), 1280, out, sizeof out, &n), 0);
  EXPECT_LE(n, DC_MAX_PACKET);
}

// The nonce is the first 24 bytes of the packet. Repeating one under the same key would break the
// cipher's secrecy, so identical input must still get a new nonce.
TEST_F(DcPacket, SameFragmentSealsDifferently) {
  Bytes frag = dctest::pattern(100);
  std::uint8_t a[DC_MAX_PACKET], b[DC_MAX_PACKET];
  std::size_t na = 0, nb = 0;
  ASSERT_EQ(dc_encrypt_packet(c2s.data(), 0, frag.data(), frag.size(), a, sizeof a, &na), 0);
  ASSERT_EQ(dc_encrypt_packet(c2s.data(), 0, frag.data(), frag.size(), b, sizeof b, &nb), 0);
  EXPECT_NE(std::memcmp(a, b, DC_NONCE_LEN), 0);
}

TEST_F(DcPacket, PacketOpensOnlyUnderItsOwnKey) {
  Bytes frag = dctest::pattern(100);
  std::uint8_t p[DC_MAX_PACKET];
  std::size_t n = 0;
  ASSERT_EQ(dc_encrypt_packet(c2s.data(), 0, frag.data(), frag.size(), p, sizeof p, &n), 0);
  dc_endpoint wrong{}, right{};
  ASSERT_EQ(dc_endpoint_init(&wrong, s2c.data()), 0);
  ASSERT_EQ(dc_endpoint_init(&right, c2s.data()), 0);
  dctest::Delivered d;
  EXPECT_EQ(dc_endpoint_receive(&wrong, p, n, 5, dctest::capture_message, &d), -1);
  EXPECT_TRUE(d.messages.empty());
  EXPECT_EQ(dc_endpoint_receive(&right, p, n, 5, dctest::capture_message, &d), 0);
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].second, frag);
  dc_endpoint_free(&wrong);
  dc_endpoint_free(&right);
}

// Nonces come from a per-thread pool; a forked child must not replay the parent's.
TEST_F(DcPacket, ForkedChildDrawsOtherNonces) {
  std::uint8_t p[DC_MAX_PACKET];
  std::size_t n = 0;
  // Sealing once before the fork makes sure the parent's pool is in use, so the child inherits a
  // copy of it.
  ASSERT_EQ(dc_encrypt_packet(c2s.data(), 0, nullptr, 0, p, sizeof p, &n), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::uint8_t q[DC_MAX_PACKET];
    std::size_t m = 0;
    int ok = dc_encrypt_packet(c2s.data(), 0, nullptr, 0, q, sizeof q, &m) == 0 &&
             write(fds[1], q, DC_NONCE_LEN) == static_cast<ssize_t>(DC_NONCE_LEN);
    // _exit skips the exit handlers and buffered output copied from the parent; the result travels
    // back as the exit status.
    _exit(ok ? 0 : 1);
  }
  // With the parent's write end closed, read() returns at end of file if the child dies without
  // writing, instead of blocking forever.
  close(fds[1]);
  // This seal takes the parent's next nonce after the fork, the one a child still using the
  // inherited pool would also draw.
  ASSERT_EQ(dc_encrypt_packet(c2s.data(), 0, nullptr, 0, p, sizeof p, &n), 0);
  std::uint8_t child_nonce[DC_NONCE_LEN] = {};
  EXPECT_EQ(read(fds[0], child_nonce, sizeof child_nonce), static_cast<ssize_t>(DC_NONCE_LEN));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(std::memcmp(child_nonce, p, DC_NONCE_LEN), 0);
}

}  // namespace
}  // namespace vpn
