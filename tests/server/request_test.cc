/*
 * Runs handshake texts through the real packet builder and parser and checks both directions of
 * the server's part: which client requests it accepts, and what its response says. The fixture
 * makes a new packet key and ephemeral key pair for each test. Request text is sealed, parsed back
 * into a report and given to the server's check; response text takes the same path and is then
 * read with the JSON lookups.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "handshake/handshake.h"
#include "server/server.h"

namespace vpn {
namespace {

class Request : public ::testing::Test {
 protected:
  // hs_init comes first, before random bytes or keys are drawn. The base64 text is made once here
  // because requests and responses both embed it.
  void SetUp() override {
    ASSERT_EQ(hs_init(), 0);
    randombytes_buf(key, sizeof key);
    ASSERT_EQ(hs_ephemeral_keypair(eph_secret, eph_pub), 0);
    ASSERT_EQ(hs_key_to_base64(eph_pub, eph_text), 0);
  }
  // Seals the text as a client would and returns the report the server reads.
  std::string report_of(const std::string &text) {
    std::uint8_t packet[HS_PACKET_MAX];
    std::size_t plen = 0;
    // Building and parsing use the same key, so a failure here points to the text or the packet
    // code and not to a key mismatch. The text is printed to identify the case.
    EXPECT_EQ(hs_packet_build(key, text.c_str(), packet, sizeof packet, &plen, 0), 0) << text;
    char report[8192];
    std::size_t rlen = 0;
    EXPECT_EQ(hs_packet_parse(key, packet, plen, report, sizeof report, &rlen), 0);
    return std::string(report, rlen);
  }
  // An IPv4 address, the default keep-alive, no DNS.
  ResponseFields plain_response() {
    // The braces zero the plain members, so the session id is all zero unless a test fills it, and
    // assigned_ip6 and dns stay empty. Both public keys are the same text, which is enough for
    // tests that look only at other fields.
    ResponseFields f{};
    std::memcpy(f.eph_pub_c, eph_text, sizeof f.eph_pub_c);
    std::memcpy(f.eph_pub_s, eph_text, sizeof f.eph_pub_s);
    f.assigned_ip = "198.18.100.3";
    f.keepalive_interval = 25;
    f.keepalive_timeout = 75;
    return f;
  }
  // conf must be empty or end in a newline, because protocol_minor is appended directly to it. No
  // message_type is given, and the result still has to count as a request.
  std::string client_request(const std::string &conf) {
    return conf + "protocol_minor=1\neph_pub_c=" + eph_text + "\n";
  }
  std::uint8_t key[32];
  std::uint8_t eph_secret[32];
  std::uint8_t eph_pub[32];
  // 32 bytes become 44 base64 characters, plus the terminating NUL.
  char eph_text[45];
};

TEST_F(Request, ClientRequestIsAccepted) {
  std::string rep = report_of(client_request("server=198.18.0.1\ndesired_ip=198.18.100.9\ndesired_ip6=fd00::9\n"
                                             "session_id=alice\n"));
  ClientRequest req;
  std::string why;
  ASSERT_EQ(server_check_request(rep.c_str(), &req, &why), 0) << why;
  EXPECT_EQ(sodium_memcmp(req.eph_pub_c, eph_pub, 32), 0);
  EXPECT_STREQ(req.eph_pub_c_text, eph_text);
  EXPECT_EQ(server_ipv4_text(req.desired_ip4), "198.18.100.9");
  ASSERT_TRUE(req.has_desired_ip6);
  EXPECT_EQ(server_ipv6_text(req.desired_ip6), "fd00::9");
  std::uint8_t sid[16];
  // The request carries the session id as 32 hex digits and not as the name the client gave, so
  // the expected value is derived from "alice" with the same function.
  ASSERT_EQ(hs_session_id_from_text("alice", sid), 0);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, sid, sizeof sid);
  EXPECT_STREQ(req.session_id, hex);
}

TEST_F(Request, NoDesiredAddressMeansNone) {
  ClientRequest req;
  std::string why;
  ASSERT_EQ(server_check_request(report_of(client_request("desired_ip=auto\n")).c_str(), &req, &why), 0);
  // The word auto is a valid setting but names no address, so it ends up as 0, just as if there
  // were no wish.
  EXPECT_EQ(req.desired_ip4, 0u);
  EXPECT_FALSE(req.has_desired_ip6);
}

TEST_F(Request, RefusalsMatchWhatAClientRefusesOfItsPeer) {
  std::string e = eph_text;
  // Apart from the fault under test the lines are valid, so the reason can be tied to one rule. In
  // the last case a server key is present, which must not stand in for the client's key.
  struct Case {
    std::string text;
    const char *reason;
  } cases[] = {
      {"message_type=response\nprotocol_minor=1\neph_pub_c=" + e + "\n", "not a request (message_type=2)"},
      {"message_type=error\nprotocol_minor=1\neph_pub_c=" + e + "\n", "not a request (message_type=3)"},
      {"protocol_minor=0\neph_pub_c=" + e + "\n", "protocol_minor=0"},
      {"eph_pub_c=" + e + "\n", "protocol_minor=0"},  // absent is 0
      {"protocol_minor=1\n", "no eph_pub_c"},
      {"protocol_minor=1\neph_pub_s=" + e + "\n", "no eph_pub_c"},
  };
  for (const Case &k : cases) {
    ClientRequest req;
    std::string why;
    EXPECT_NE(server_check_request(report_of(k.text).c_str(), &req, &why), 0) << k.text;
    EXPECT_NE(why.find(k.reason), std::string::npos) << k.text << " -> " << why;
  }
  std::string why;
  ClientRequest req;
  // An error report and a null report, as a failed parse might leave behind, must be refused as
  // well.
  EXPECT_NE(server_check_request("{\"status\":\"error\",\"error_code\":6,\"error\":\"hidden\"}", &req, &why), 0);
  EXPECT_NE(server_check_request(nullptr, &req, &why), 0);
}

TEST_F(Request, ResponseTextIsWhatTheClientDemands) {
  ResponseFields f;
  // Gives the bytes a0 to af, so a swapped or dropped byte would show in the hex text compared
  // below.
  for (int i = 0; i < 16; ++i) f.session_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  std::memcpy(f.eph_pub_c, eph_text, sizeof f.eph_pub_c);
  std::uint8_t s_secret[32], s_pub[32];
  // The server key differs from the client key, so exchanging the two fields in the response would
  // be noticed.
  ASSERT_EQ(hs_ephemeral_keypair(s_secret, s_pub), 0);
  ASSERT_EQ(hs_key_to_base64(s_pub, f.eph_pub_s), 0);
  f.assigned_ip = "198.18.100.2";
  f.assigned_ip6 = "fd00::2";
  f.keepalive_interval = 10;
  // A large value must come back unchanged, neither cut nor limited.
  f.keepalive_timeout = 1000000;
  std::string rep = report_of(server_response_text(f));

  std::uint64_t v = 0;
  ASSERT_EQ(json_find_uint(rep.c_str(), "message_type", &v), 0);
  EXPECT_EQ(v, 2u);
  ASSERT_EQ(json_find_uint(rep.c_str(), "protocol_minor", &v), 0);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(json_find_uint(rep.c_str(), "keepalive_interval", &v), 0);
  EXPECT_EQ(v, 10u);
  ASSERT_EQ(json_find_uint(rep.c_str(), "keepalive_timeout", &v), 0);
  EXPECT_EQ(v, 1000000u);
  char buf[64];
  ASSERT_EQ(json_find_string(rep.c_str(), "session_id", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  ASSERT_EQ(json_find_string(rep.c_str(), "eph_pub_c", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, eph_text);
  ASSERT_EQ(json_find_string(rep.c_str(), "eph_pub_s", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, f.eph_pub_s);
  ASSERT_EQ(json_find_string(rep.c_str(), "assigned_ip", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "198.18.100.2");
  ASSERT_EQ(json_find_string(rep.c_str(), "assigned_ip6", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "fd00::2");

  // Padding is drawn per packet, so two builds differ in length as a rule.
  std::uint8_t p1[HS_PACKET_MAX], p2[HS_PACKET_MAX];
  std::size_t n1 = 0, n2 = 0;
  std::string text = server_response_text(f);
  bool differ = false;
  // Two packets may have the same length by chance, so the test fails only if eight pairs in a row
  // match.
  for (int i = 0; i < 8 && !differ; ++i) {
    ASSERT_EQ(hs_packet_build(key, text.c_str(), p1, sizeof p1, &n1, 0), 0);
    ASSERT_EQ(hs_packet_build(key, text.c_str(), p2, sizeof p2, &n2, 0), 0);
    differ = n1 != n2;
  }
  EXPECT_TRUE(differ);
}

TEST_F(Request, ResponseWithoutIpv6LeavesItEmpty) {
  ResponseFields f = plain_response();
  std::string rep = report_of(server_response_text(f));
  char buf[64];
  // The field is still present with an empty value: the lookup succeeds and gives "". An empty DNS
  // list is likewise written as [].
  ASSERT_EQ(json_find_string(rep.c_str(), "assigned_ip6", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_NE(rep.find("\"dns\":[],"), std::string::npos) << rep;
}

TEST_F(Request, ResponseCarriesTheDnsServers) {
  ResponseFields f = plain_response();
  // The report lists IPv4 servers first, each family in the order given.
  f.dns = {"fd00::53", "198.18.2.53", "198.18.2.54"};
  std::string rep = report_of(server_response_text(f));
  // The brackets are part of the match, so an additional, missing or reordered server makes it
  // fail.
  EXPECT_NE(rep.find("\"dns\":[\"198.18.2.53\",\"198.18.2.54\",\"fd00::53\"],"), std::string::npos) << rep;
}

}  // namespace
}  // namespace vpn
