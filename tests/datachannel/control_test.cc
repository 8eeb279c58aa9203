/*
 * Tests sealed control messages and the step that replaces both direction keys. Messages go
 * through dc_seal_control and back through dc_open_control, while helpers that seal or open raw
 * plaintext let the tests inspect the inner record or forge one the sealer would refuse. The inner
 * record is four bytes of version, type and body length, then the body, then a trailer that takes
 * up the rest. The key tests compare each new key with a hash computed directly with libsodium.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "datachannel/datachannel.h"
#include "dc_test_util.h"

namespace vpn {
namespace {

using dctest::Bytes;

// After a successful open, msg points into plain instead of holding copies, so its body and
// trailer last only until the next open on the same fixture.
class DcControl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dc_init(), 0); }
  // Empty parts are passed as null with length 0, which the sealer must accept. The output has 64
  // bytes to spare, so a refusal in the limit tests comes from the message and not from lack of
  // room; on failure out is left empty.
  int seal(int type, const Bytes &body, const Bytes &trailer, Bytes *out) {
    out->assign(DC_CTRL_MAX_SEALED + 64, 0);
    std::size_t n = 0;
    int r = dc_seal_control(key.data(), type, body.empty() ? nullptr : body.data(), body.size(),
                            trailer.empty() ? nullptr : trailer.data(), trailer.size(),
                            out->data(), out->size(), &n);
    out->resize(r == 0 ? n : 0);
    return r;
  }
  int open(const Bytes &sealed) {
    return dc_open_control(key.data(), sealed.data(), sealed.size(), plain, sizeof plain, &msg);
  }
  Bytes key = dctest::key_of(0x66);
  std::uint8_t plain[DC_CTRL_MAX_INNER];
  dc_control_msg msg{};
};

// The 44 bytes are the 4-byte inner header plus 40 bytes of envelope.
TEST_F(DcControl, EmptyMessageIs44BytesWithNullBody) {
  Bytes sealed;
  ASSERT_EQ(seal(3, {}, {}, &sealed), 0);
  EXPECT_EQ(sealed.size(), 44u);
  ASSERT_EQ(open(sealed), 0);
  EXPECT_EQ(msg.version, 1);
  EXPECT_EQ(msg.type, 3);
  EXPECT_EQ(msg.body, nullptr);
  EXPECT_EQ(msg.body_len, 0u);
  EXPECT_EQ(msg.trailer, plain + 4);
  EXPECT_EQ(msg.trailer_len, 0u);
}

// The inner record may hold 8192 bytes: 4 + 4096 + 4092 fits exactly and one more trailer byte is
// refused. A body of 4097 breaks its own limit even without a trailer, and types outside 1 to 4
// are refused.
TEST_F(DcControl, RoundTripsBodyAndTrailerUpToTheLimits) {
  struct Case {
    int type;
    std::size_t body, trailer;
    int sealed;
  } cases[] = {{1, 1, 0, 0},    {2, 0, 9, 0},       {4, 258, 31, 0},     {4, 4096, 4092, 0},
               {1, 4096, 4093, -1}, {1, 4097, 0, -1}, {0, 1, 1, -1},     {5, 1, 1, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.body << " " << c.trailer);
    Bytes body = dctest::pattern(c.body, 1), trailer = dctest::pattern(c.trailer, 2), sealed;
    ASSERT_EQ(seal(c.type, body, trailer, &sealed), c.sealed);
    if (c.sealed != 0) continue;
    EXPECT_EQ(sealed.size(), c.body + c.trailer + 44);
    // The body length travels big-endian after version and type.
    Bytes inner = dctest::open_raw(key, sealed);
    ASSERT_EQ(inner.size(), 4 + c.body + c.trailer);
    EXPECT_EQ(inner[0], 1);
    // The body of 258 bytes is 0x0102, so swapped bytes would read as 513 and fail here.
    EXPECT_EQ(inner[2] << 8 | inner[3], static_cast<int>(c.body));
    ASSERT_EQ(open(sealed), 0);
    EXPECT_EQ(msg.type, c.type);
    // For an empty body the pointer is null and the length 0, which makes an empty range.
    EXPECT_TRUE(Bytes(msg.body, msg.body + msg.body_len) == body);
    EXPECT_TRUE(Bytes(msg.trailer, msg.trailer + msg.trailer_len) == trailer);
  }
}

TEST_F(DcControl, SealerRefusesBadArguments) {
  std::uint8_t out[DC_CTRL_MAX_SEALED];
  std::uint8_t body[8] = {1};
  std::size_t n = 0;
  const std::uint8_t *k = key.data();
  EXPECT_EQ(dc_seal_control(nullptr, 1, body, 8, nullptr, 0, out, sizeof out, &n), -1);
  EXPECT_EQ(dc_seal_control(k, 1, body, 8, nullptr, 0, nullptr, sizeof out, &n), -1);
  EXPECT_EQ(dc_seal_control(k, 1, body, 8, nullptr, 0, out, sizeof out, nullptr), -1);
  EXPECT_EQ(dc_seal_control(k, 1, nullptr, 8, nullptr, 0, out, sizeof out, &n), -1);
  EXPECT_EQ(dc_seal_control(k, 1, body, 8, nullptr, 1, out, sizeof out, &n), -1);
  // A body of 8 seals to 52 bytes; room for 51 is refused and exactly 52 is enough.
  EXPECT_EQ(dc_seal_control(k, 1, body, 8, nullptr, 0, out, 8 + 43, &n), -1);
  EXPECT_EQ(dc_seal_control(k, 1, body, 8, nullptr, 0, out, 8 + 44, &n), 0);
  EXPECT_EQ(n, 52u);
}

TEST_F(DcControl, OpenerRejectsBadInnerRecords) {
  // b is the body length the header claims and have the number of bytes that really follow, so the
  // two can disagree, as with 4 claimed and 3 present.
  auto record = [](std::uint8_t version, std::uint8_t type, std::uint16_t b, std::size_t have) {
    Bytes r{version, type, static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)};
    r.insert(r.end(), have, 0x5A);
    return r;
  };
  struct Case {
    const char *name;
    Bytes inner;
    int want;
  } cases[] = {
      {"valid", record(1, 2, 3, 3), 0},
      {"short plaintext", Bytes{1, 2, 0}, -1},
      {"version 2", record(2, 2, 0, 0), -1},
      {"type 0", record(1, 0, 0, 0), -1},
      {"type 5", record(1, 5, 0, 0), -1},
      {"body over 4096", record(1, 1, 4097, 4097), -1},
      {"body past plaintext", record(1, 1, 4, 3), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Sealing the raw record gives a valid envelope, so only the checks on the decrypted content
    // can refuse it.
    EXPECT_EQ(open(dctest::seal_raw(key, c.inner)), c.want);
  }
}

TEST_F(DcControl, OpenerRejectsBadEnvelopes) {
  Bytes sealed;
  ASSERT_EQ(seal(1, dctest::pattern(20), {}, &sealed), 0);
  Bytes wrong = dctest::key_of(0x67);
  EXPECT_EQ(dc_open_control(wrong.data(), sealed.data(), sealed.size(), plain, sizeof plain, &msg),
            -1);
  Bytes flipped = sealed;
  flipped[30] ^= 1;
  EXPECT_EQ(open(flipped), -1);
  // 43 is one byte less than the smallest message, an empty one.
  EXPECT_EQ(dc_open_control(key.data(), sealed.data(), 43, plain, sizeof plain, &msg), -1);
  // The message carries only 20 bytes of body, yet a buffer of 8191 is refused: the caller must
  // offer room for the largest record whatever the actual size.
  EXPECT_EQ(dc_open_control(key.data(), sealed.data(), sealed.size(), plain, 8191, &msg), -1);
  EXPECT_EQ(dc_open_control(key.data(), sealed.data(), sealed.size(), nullptr, 8192, &msg), -1);
  EXPECT_EQ(dc_open_control(key.data(), sealed.data(), sealed.size(), plain, 8192, nullptr), -1);
  EXPECT_EQ(dc_open_control(nullptr, sealed.data(), sealed.size(), plain, 8192, &msg), -1);
  EXPECT_EQ(dc_open_control(key.data(), nullptr, sealed.size(), plain, 8192, &msg), -1);
  // Plaintext larger than the caller's buffer.
  Bytes big = dctest::seal_raw(key, Bytes(8193, 0));
  EXPECT_EQ(open(big), -1);
  // The untouched message still opens, so the refusals above came from the altered arguments.
  EXPECT_EQ(open(sealed), 0);
}

// Each new key is a 32-byte hash of the old one, keyed with a label for its direction. Because the
// labels differ, equal old keys would still lead to different new ones.
TEST(DcUpdateKeys, OneWayDeterministicAndIndependentPerDirection) {
  Bytes c2s = dctest::key_of(1), s2c = dctest::key_of(2), other_s2c = dctest::key_of(3);
  std::uint8_t c1[32], s1[32], c1b[32], s1b[32], c2[32], s2[32], c3[32], s3[32], want[32];
  ASSERT_EQ(dc_update_keys(c2s.data(), s2c.data(), c1, s1), 0);
  ASSERT_EQ(dc_update_keys(c2s.data(), s2c.data(), c1b, s1b), 0);
  // sodium_memcmp returns 0 for equal bytes and -1 otherwise; it gives no order.
  EXPECT_EQ(sodium_memcmp(c1, c1b, 32), 0);
  EXPECT_EQ(sodium_memcmp(s1, s1b, 32), 0);
  ASSERT_EQ(crypto_generichash(want, 32, c2s.data(), 32,
                               reinterpret_cast<const unsigned char *>("update-c2s"), 10),
            0);
  EXPECT_EQ(sodium_memcmp(c1, want, 32), 0);
  ASSERT_EQ(crypto_generichash(want, 32, s2c.data(), 32,
                               reinterpret_cast<const unsigned char *>("update-s2c"), 10),
            0);
  EXPECT_EQ(sodium_memcmp(s1, want, 32), 0);
  // A second step moves both keys again.
  ASSERT_EQ(dc_update_keys(c1, s1, c2, s2), 0);
  EXPECT_NE(sodium_memcmp(c1, c2, 32), 0);
  EXPECT_NE(sodium_memcmp(s1, s2, 32), 0);
  // c2s evolves whatever s2c is.
  ASSERT_EQ(dc_update_keys(c2s.data(), other_s2c.data(), c3, s3), 0);
  EXPECT_EQ(sodium_memcmp(c1, c3, 32), 0);
  EXPECT_NE(sodium_memcmp(s1, s3, 32), 0);
  // Updating in place gives the same result.
  std::uint8_t ci[32], si[32];
  std::memcpy(ci, c2s.data(), 32);
  std::memcpy(si, s2c.data(), 32);
  // Outputs overlap inputs here, so each old key must be read before its place is overwritten.
  ASSERT_EQ(dc_update_keys(ci, si, ci, si), 0);
  EXPECT_EQ(sodium_memcmp(ci, c1, 32), 0);
  EXPECT_EQ(sodium_memcmp(si, s1, 32), 0);
  EXPECT_EQ(dc_update_keys(nullptr, s2c.data(), c1, s1), -1);
  EXPECT_EQ(dc_update_keys(c2s.data(), s2c.data(), c1, nullptr), -1);
}

}  // namespace
}  // namespace vpn
