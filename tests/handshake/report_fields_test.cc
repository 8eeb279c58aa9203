/*
 * Checks the small readers that pull values out of a JSON report: one copies a string member, one
 * reads an unsigned number, and a third turns hex text into bytes. The table tests run against one
 * handwritten report or short literals and compare the return code first, then the output. The
 * last test chains the real calls: a packet is built from text, parsed into a report, and its
 * fields are read back and compared with that text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "handshake/handshake.h"

namespace vpn {
namespace {

// Member order matters: the unterminated "open" must stay last, because any later quote would
// close it. "big" is 2^64, one more than a 64-bit integer holds, and "max" is the largest value
// that fits.
const char kReport[] =
    "{\"status\":\"ok\",\"a\":\"xyz\",\"empty\":\"\",\"n\": \t\n\v\f\r42x,\"big\":18446744073709551616,"
    "\"max\":18446744073709551615,\"neg\":\"-1\",\"sp\":\" 7\",\"num\":7,\"dup\":\"first\","
    "\"dup\":\"second\",\"esc\":\"a\\\"b\",\"open\":\"abc";

struct StringCase {
  const char *name;
  // Capacity passed to the call, counting the NUL. It must not exceed the 16 bytes of the test's
  // buffer.
  std::size_t cap;
  int rc;
  const char *value;
};

TEST(JsonFindString, Table) {
  const StringCase cases[] = {
      {"a", 4, 0, "xyz"},
      {"a", 3, -1, nullptr},          // needs 4 bytes with its NUL
      {"empty", 1, 0, ""},
      {"dup", 16, 0, "first"},        // the first occurrence wins
      {"esc", 16, 0, "a\\"},          // no escapes: stops at the next quote
      {"open", 16, -1, nullptr},      // no closing quote
      {"missing", 16, -1, nullptr},
      {"num", 16, -1, nullptr},       // a number is not a string member
      {"status", 0, -1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char buf[16];
    // The fill makes a missing terminator visible: without its NUL, "xyz" would read back as
    // "xyz#" and fail the comparison.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(json_find_string(kReport, c.name, buf, c.cap), c.rc);
    if (c.rc == 0) {
      EXPECT_STREQ(buf, c.value);
    }
  }
}

TEST(JsonFindString, PatternLimitIs127Characters) {
  // "\"NAME\":\"" is the name plus 4 characters.
  std::string fits(123, 'k'), too_long(124, 'k');
  // Both names are present, so the second lookup can fail only on length: 123 + 4 = 127 characters
  // fit, 124 + 4 = 128 do not.
  std::string text = "{\"" + fits + "\":\"v\",\"" + too_long + "\":\"w\"}";
  char buf[8];
  EXPECT_EQ(json_find_string(text.c_str(), fits.c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "v");
  EXPECT_EQ(json_find_string(text.c_str(), too_long.c_str(), buf, sizeof buf), -1);
  // json_find_uint's pattern is one character shorter.
  std::string ufits(124, 'u'), utoo_long(125, 'u');
  // No opening quote of a value is matched here, so 124 + 3 = 127 fits and 125 + 3 = 128 is
  // refused.
  std::string utext = "{\"" + ufits + "\":5,\"" + utoo_long + "\":6}";
  std::uint64_t v = 0;
  EXPECT_EQ(json_find_uint(utext.c_str(), ufits.c_str(), &v), 0);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(json_find_uint(utext.c_str(), utoo_long.c_str(), &v), -1);
}

struct UintCase {
  const char *name;
  int rc;
  std::uint64_t value;
};

TEST(JsonFindUint, Table) {
  const UintCase cases[] = {
      {"n", 0, 42},                    // every white space character skipped, stops at 'x'
      {"num", 0, 7},
      {"max", 0, UINT64_MAX},
      {"big", 0, UINT64_MAX},          // as strtoul: out of range saturates
      {"a", -1, 0},                    // a string: no digit after "a":
      {"neg", -1, 0},
      {"missing", -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t v = 12345;
    EXPECT_EQ(json_find_uint(kReport, c.name, &v), c.rc);
    // A failed lookup must leave the caller's variable alone, so the starting 12345 has to
    // survive.
    EXPECT_EQ(v, c.rc == 0 ? c.value : 12345u);
  }
}

TEST(JsonFind, NullArguments) {
  char buf[8];
  std::uint64_t v;
  EXPECT_EQ(json_find_string(nullptr, "a", buf, sizeof buf), -1);
  EXPECT_EQ(json_find_string(kReport, nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(json_find_string(kReport, "a", nullptr, sizeof buf), -1);
  EXPECT_EQ(json_find_uint(nullptr, "n", &v), -1);
  EXPECT_EQ(json_find_uint(kReport, "n", nullptr), -1);
}

struct HexCase {
  const char *hex;
  // Expected byte count, at most 4 to fit the output array. The text must have exactly 2n digits.
  std::size_t n;
  int rc;
  std::uint8_t bytes[4];
};

TEST(HexToBytes, Table) {
  const HexCase cases[] = {
      {"00ff", 2, 0, {0x00, 0xff}},
      {"A0b1C2d3", 4, 0, {0xa0, 0xb1, 0xc2, 0xd3}},
      {"", 0, 0, {}},
      {"0f", 1, 0, {0x0f}},            // first digit is the high half
      {"f0", 1, 0, {0xf0}},
      {"abc", 2, -1, {}},              // odd length
      {"abcdef", 2, -1, {}},           // longer than 2n
      {"ab", 2, -1, {}},               // shorter than 2n
      {"0g", 1, -1, {}},
      {" 0f", 1, -1, {}},
      {"0x", 1, -1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hex);
    std::uint8_t out[4] = {0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(hex_to_bytes(c.hex, out, c.n), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::memcmp(out, c.bytes, c.n), 0);
    }
  }
  EXPECT_EQ(hex_to_bytes(nullptr, nullptr, 1), -1);
}

TEST(JsonFind, ReadsTheReportOfARealPacket) {
  std::uint8_t key[HS_KEY_LEN];
  for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  const char *text =
      "message_type=response\nprotocol_minor=1\nsession_id=000102030405060708090a0b0c0d0e0f\n"
      "assigned_ip=198.18.100.7\nkeepalive_interval=10\nkeepalive_timeout=1000000\n";
  std::uint8_t pkt[HS_PACKET_MAX];
  std::size_t len = 0;
  ASSERT_EQ(hs_packet_build(key, text, pkt, sizeof pkt, &len, 0), 0);
  char report[8192];
  std::size_t rlen = 0;
  ASSERT_EQ(hs_packet_parse(key, pkt, len, report, sizeof report, &rlen), 0);

  std::uint64_t v = 0;
  ASSERT_EQ(json_find_uint(report, "message_type", &v), 0);
  EXPECT_EQ(v, 2u);
  // 1000000 exceeds 65535, so a field cut to 16 bits on the way would show here.
  ASSERT_EQ(json_find_uint(report, "keepalive_timeout", &v), 0);
  EXPECT_EQ(v, 1000000u);
  char sid[64], ip[64];
  ASSERT_EQ(json_find_string(report, "session_id", sid, sizeof sid), 0);
  std::uint8_t id[HS_SESSION_ID_LEN];
  // Succeeds only if the report prints exactly two digits for each id byte.
  ASSERT_EQ(hex_to_bytes(sid, id, sizeof id), 0);
  for (std::size_t i = 0; i < sizeof id; ++i) EXPECT_EQ(id[i], i);
  ASSERT_EQ(json_find_string(report, "assigned_ip", ip, sizeof ip), 0);
  EXPECT_STREQ(ip, "198.18.100.7");
}

}  // namespace
}  // namespace vpn
