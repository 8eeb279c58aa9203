/*
 * Checks the JSON reports that the handshake code writes into a caller's buffer, one form for a
 * finished handshake and one for a failed stage. The success tests start from one filled-in
 * message, compare the whole text once, then change some of its fields and look for the fragments
 * they affect. Both forms are also run at the edge of the buffer, where they differ: a success
 * report that does not fit is refused with 10, while an error report is cut short and still
 * returns the caller's code.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "handshake/handshake.h"

namespace vpn {
namespace {

// flags is not set here, so the full-text test also pins its default, which reports default_route
// as true. keepalive_interval and sequence hold the largest 32-bit and 64-bit values; printed as
// signed numbers they would come out as -1.
HandshakeMessage sample() {
  HandshakeMessage m;
  m.protocol_minor = 1;
  m.message_type = MESSAGE_RESPONSE;
  m.ip_version = 3;
  inet_pton(AF_INET, "198.18.0.7", m.desired_ip4);
  inet_pton(AF_INET, "198.18.0.9", m.assigned_ip4);
  inet_pton(AF_INET6, "fd00::7", m.desired_ip6);
  inet_pton(AF_INET6, "fd00::9", m.assigned_ip6);
  m.dns4_count = 1;
  inet_pton(AF_INET, "1.1.1.1", m.dns4[0]);
  m.dns6_count = 1;
  inet_pton(AF_INET6, "2001:db8::1", m.dns6[0]);
  m.keepalive_interval = 4294967295u;
  m.keepalive_timeout = 75;
  for (int i = 0; i < 16; ++i) m.session_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  m.sequence = 18446744073709551615ull;
  for (int i = 0; i < 32; ++i) m.eph_pub_s[i] = static_cast<std::uint8_t>(i);
  m.has_eph_pub_s = true;
  return m;
}

TEST(HsReport, SuccessByteForByte) {
  HandshakeMessage m = sample();
  char buf[2048];
  std::size_t len = 0;
  ASSERT_EQ(hs_report_success(buf, sizeof buf, &m, 1024, &len), 0);
  const std::string want =
      "{\"status\":\"ok\",\"error_code\":0,\"protocol\":\"1.1\",\"protocol_major\":1,\"protocol_minor\":1,"
      "\"program\":\"0.1\",\"message_type\":2,\"message_name\":\"response\",\"default_route\":true,"
      "\"ip_version\":3,\"desired_ip\":\"198.18.0.7\",\"desired_ip6\":\"fd00::7\",\"assigned_ip\":\"198.18.0.9\","
      "\"assigned_ip6\":\"fd00::9\",\"dns\":[\"1.1.1.1\",\"2001:db8::1\"],\"keepalive_interval\":4294967295,"
      "\"keepalive_timeout\":75,\"session_id\":\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\","
      "\"sequence\":18446744073709551615,\"pad_len\":1024,\"eph_pub_c\":\"\","
      "\"eph_pub_s\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"}";
  EXPECT_EQ(std::string(buf), want);
  EXPECT_EQ(len, want.size());

  // Exactly the length does not fit (the NUL needs a byte); one more does.
  std::size_t untouched = 12345;
  EXPECT_EQ(hs_report_success(buf, want.size(), &m, 1024, &untouched), 10);
  // A refused report leaves the caller's length alone; the odd start value would give a write
  // away.
  EXPECT_EQ(untouched, 12345u);
  EXPECT_EQ(hs_report_success(buf, want.size() + 1, &m, 1024, &len), 0);
}

TEST(HsReport, FamiliesNamesAndEmptyLists) {
  struct {
    std::uint8_t ip_version, message_type, flags;
    const char *want[4];
  } cases[] = {
      {1, 1, 1, {"\"desired_ip\":\"198.18.0.7\",\"desired_ip6\":\"\"", "\"message_name\":\"request\"",
                 "\"default_route\":true", "\"ip_version\":1"}},
      {2, 3, 0, {"\"desired_ip\":\"0.0.0.0\",\"desired_ip6\":\"fd00::7\",\"assigned_ip\":\"0.0.0.0\"",
                 "\"message_name\":\"error\"", "\"default_route\":false", "\"ip_version\":2"}},
      {0, 9, 2, {"\"desired_ip\":\"198.18.0.7\"", "\"message_name\":\"unknown\"", "\"default_route\":false",
                 "\"ip_version\":1"}},
      {7, 2, 3, {"\"assigned_ip6\":\"fd00::9\"", "\"message_type\":2", "\"default_route\":true",
                 "\"ip_version\":3"}},
  };
  for (auto &c : cases) {
    HandshakeMessage m = sample();
    m.ip_version = c.ip_version;
    m.message_type = c.message_type;
    m.flags = c.flags;
    m.dns4_count = 0;
    m.dns6_count = 0;
    m.has_eph_pub_s = false;
    char buf[2048];
    std::size_t len = 0;
    ASSERT_EQ(hs_report_success(buf, sizeof buf, &m, 0, &len), 0);
    std::string r(buf);
    for (const char *w : c.want) EXPECT_NE(r.find(w), std::string::npos) << r << "\nmissing " << w;
    EXPECT_NE(r.find("\"dns\":[],"), std::string::npos) << r;
    // The closing brace in the needle shows that eph_pub_s is the last key.
    EXPECT_NE(r.find("\"eph_pub_c\":\"\",\"eph_pub_s\":\"\"}"), std::string::npos) << r;
  }
}

TEST(HsReport, ErrorReport) {
  char buf[64];
  std::size_t len = 0;
  EXPECT_EQ(hs_report_error(buf, sizeof buf, &len, 7, "hash"), 7);
  EXPECT_STREQ(buf, "{\"status\":\"error\",\"error_code\":7,\"error\":\"hash\"}");
  EXPECT_EQ(len, std::strlen(buf));
  // Every stage's report fits 64 bytes.
  for (const char *stage : {"lib", "derive", "short_packet", "payload_len", "pad_len", "total_len", "plain_len",
                            "hidden", "hash", "decrypt", "config", "plain_alloc"}) {
    EXPECT_EQ(hs_report_error(buf, sizeof buf, &len, 10, stage), 10);
    EXPECT_LT(std::strlen(buf), sizeof buf);
    // The text searched for has 9 characters before the stage and 2 after it, so finding it at
    // size - length - 11 shows that it ends the report.
    EXPECT_EQ(std::string(buf).find(std::string("\"error\":\"") + stage + "\"}"), std::string(buf).size() - std::strlen(stage) - 11);
  }
  // Truncated to a small buffer, the length is what was written.
  char small[10];
  EXPECT_EQ(hs_report_error(small, sizeof small, &len, 5, "short_packet"), 5);
  EXPECT_STREQ(small, "{\"status\"");
  EXPECT_EQ(len, 9u);
  // The code comes back even when there is nowhere to write, so a caller can return the call's
  // result directly.
  EXPECT_EQ(hs_report_error(nullptr, 10, &len, 6, "hidden"), 6);
  EXPECT_EQ(hs_report_error(small, 0, nullptr, 6, "hidden"), 6);
}

}  // namespace
}  // namespace vpn
