/*
 * Checks the text forms around the handshake: configuration text parsed into a HandshakeMessage,
 * the server target taken from it, session ids, base64 keys, trimming and the written template.
 * The parsing rules sit in the kCases table, where each row is a text, a verdict and an optional
 * check of the parsed record, and each row runs as a test of its own. The plain tests after it
 * cover what a row cannot express, such as null arguments, buffer sizes, return codes and the
 * record left by a failed parse. The last test closes the loop by parsing what hs_write_template
 * wrote.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "handshake/handshake.h"

namespace vpn {
namespace {

// Gives the expected address in network byte order, the form the message fields are compared in. A
// mistyped literal fails the test with its text instead of passing as 0.0.0.0.
std::array<std::uint8_t, 4> v4(const char *s) {
  std::array<std::uint8_t, 4> a{};
  EXPECT_EQ(inet_pton(AF_INET, s, a.data()), 1) << s;
  return a;
}
std::array<std::uint8_t, 16> v6(const char *s) {
  std::array<std::uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, s, a.data()), 1) << s;
  return a;
}
// N comes from the expected array, 4 or 16 bytes. The field arrives as a bare pointer with no
// length, so the caller must pair it with an address of the right family.
template <std::size_t N>
bool same(const std::uint8_t *p, const std::array<std::uint8_t, N> &a) {
  return std::memcmp(p, a.data(), N) == 0;
}

// One parse case: a text and whether it is valid; checks run on the result.
struct Case {
  // Also becomes the test's name once other characters are turned into '_', so two names must
  // still differ after that.
  const char *name;
  const char *text;
  bool valid;
  // Null when there is nothing to check, as in the rejected rows. A plain function pointer takes
  // only lambdas without captures, so a check sees nothing but the record.
  void (*check)(const HandshakeMessage &m);
};

// Numbers follow C prefixes: 017 is 1 * 8 + 7 = 15 and 0x1F is 31, while 08, a bare 0x, signs and
// trailing text are rejected. A value past its field's range is an error and is not wrapped: 256
// fails for a byte field, 4294967296 for a 32-bit one. Unknown keys and lines without '=' are
// skipped, and keys are case-sensitive, which is why "Keepalive_interval=x" does no harm. For a
// repeated key the last line wins.
const Case kCases[] = {
    {"defaults", "", true,
     [](const HandshakeMessage &m) {
       // The record an empty text gives. Later rows lean on these values when they expect a field
       // to be unchanged.
       EXPECT_EQ(m.protocol_major, 1);
       EXPECT_EQ(m.protocol_minor, 0);
       EXPECT_EQ(m.program_minor, 1);
       EXPECT_EQ(m.message_type, MESSAGE_REQUEST);
       EXPECT_EQ(m.flags, 1);
       // A set of bits, 1 for IPv4 and 2 for IPv6; both together make 3.
       EXPECT_EQ(m.ip_version, 1);
       EXPECT_EQ(m.keepalive_interval, 25u);
       EXPECT_EQ(m.keepalive_timeout, 75u);
       EXPECT_STREQ(m.server_host, "127.0.0.1");
       EXPECT_EQ(m.server_port, 0);
       EXPECT_TRUE(m.session_id_random);
       EXPECT_TRUE(m.pad_len_random);
     }},
    {"desired_ip6 via desired_ip keeps the v4 bit", "desired_ip=fd00::7", true,
     [](const HandshakeMessage &m) {
       // The IPv6 address adds its bit to the default: 1 | 2 = 3.
       EXPECT_EQ(m.ip_version, 3);
       EXPECT_TRUE(same(m.desired_ip4, v4("0.0.0.0")));
       EXPECT_TRUE(same(m.desired_ip6, v6("fd00::7")));
     }},
    {"desired_ip v6 resets an earlier v4", "desired_ip=10.8.0.7\ndesired_ip=fd00::7", true,
     [](const HandshakeMessage &m) { EXPECT_TRUE(same(m.desired_ip4, v4("0.0.0.0"))); }},
    {"desired_ip4 and assigned_ip6", "desired_ip4=10.1.2.3\nassigned_ip6=2001:db8::5\nassigned_ip=auto", true,
     [](const HandshakeMessage &m) {
       EXPECT_TRUE(same(m.desired_ip4, v4("10.1.2.3")));
       // The later assigned_ip=auto is accepted and leaves this address in place.
       EXPECT_TRUE(same(m.assigned_ip6, v6("2001:db8::5")));
       EXPECT_EQ(m.ip_version, 3);
     }},
    {"desired_ip6 any", "desired_ip6=any", true, [](const HandshakeMessage &m) { EXPECT_EQ(m.ip_version, 3); }},
    {"desired_ip4 rejects auto", "desired_ip4=auto", false, nullptr},
    {"desired_ip6 rejects a v4 literal", "desired_ip6=10.0.0.1", false, nullptr},
    {"desired_ip4 rejects a v6 literal", "desired_ip4=::1", false, nullptr},
    {"host names are not addresses", "desired_ip=gateway", false, nullptr},
    {"keyword case matters", "desired_ip=ANY", false, nullptr},
    {"empty dns", "dns=", true,
     [](const HandshakeMessage &m) {
       // An empty list is valid here, while an empty number, port or session id is an error.
       EXPECT_EQ(m.dns4_count, 0);
       EXPECT_EQ(m.dns6_count, 0);
     }},
    {"dns any", "dns=any", true,
     [](const HandshakeMessage &m) {
       EXPECT_EQ(m.dns4_count, 1);
       EXPECT_TRUE(same(m.dns4[0], v4("0.0.0.0")));
     }},
    {"dns mixed with empty item", "dns=1.1.1.1,,2001:db8::1", true,
     [](const HandshakeMessage &m) {
       // The empty item between the commas is skipped and takes no slot. The limit of three covers
       // both families together.
       EXPECT_EQ(m.dns4_count, 1);
       EXPECT_EQ(m.dns6_count, 1);
       EXPECT_TRUE(same(m.dns4[0], v4("1.1.1.1")));
       EXPECT_TRUE(same(m.dns6[0], v6("2001:db8::1")));
       // An IPv6 DNS server does not set the IPv6 bit; only the address keys do in these rows.
       EXPECT_EQ(m.ip_version, 1);
     }},
    {"dns items trimmed, order kept", "dns= 9.9.9.9 ,\t8.8.8.8 , ::2", true,
     [](const HandshakeMessage &m) {
       // Items are split by family, and the order is kept within each.
       EXPECT_EQ(m.dns4_count, 2);
       EXPECT_TRUE(same(m.dns4[0], v4("9.9.9.9")));
       EXPECT_TRUE(same(m.dns4[1], v4("8.8.8.8")));
       EXPECT_EQ(m.dns6_count, 1);
     }},
    {"four dns items", "dns=1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4", false, nullptr},
    {"invalid dns item", "dns=1.1.1.1,bad", false, nullptr},
    {"second dns line replaces the first", "dns=1.1.1.1,2.2.2.2,3.3.3.3\ndns=::1", true,
     [](const HandshakeMessage &m) {
       EXPECT_EQ(m.dns4_count, 0);
       EXPECT_EQ(m.dns6_count, 1);
       // The second line clears the slots as well as the counts, so no address of the first line
       // stays behind.
       EXPECT_TRUE(same(m.dns4[0], v4("0.0.0.0")));
     }},
    {"comment cuts a value", "session_id=ab#cd", true,
     [](const HandshakeMessage &m) {
       std::uint8_t want[16];
       // The comment is cut off before the value is interpreted, so the id must be the one for
       // "ab". A failed ASSERT here leaves only this lambda.
       ASSERT_EQ(hs_session_id_from_text("ab", want), 0);
       EXPECT_EQ(std::memcmp(m.session_id, want, 16), 0);
       EXPECT_FALSE(m.session_id_random);
     }},
    {"semicolon cuts a value", "keepalive_interval=30;40", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.keepalive_interval, 30u); }},
    {"hash before semicolon", "keepalive_interval=31 # ; x", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.keepalive_interval, 31u); }},
    {"hex number", "keepalive_timeout=0x1F", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.keepalive_timeout, 31u); }},
    {"octal number", "keepalive_timeout=017", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.keepalive_timeout, 15u); }},
    {"zero", "keepalive_timeout=0", true, [](const HandshakeMessage &m) { EXPECT_EQ(m.keepalive_timeout, 0u); }},
    {"bad octal digit", "keepalive_timeout=08", false, nullptr},
    {"bare 0x", "keepalive_timeout=0x", false, nullptr},
    {"signed number", "keepalive_timeout=+5", false, nullptr},
    {"negative number", "sequence=-1", false, nullptr},
    {"number with trailing text", "sequence=12abc", false, nullptr},
    {"empty number", "keepalive_interval=", false, nullptr},
    {"32-bit bound", "keepalive_interval=4294967295", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.keepalive_interval, 4294967295u); }},
    {"beyond 32 bits", "keepalive_interval=4294967296", false, nullptr},
    {"64-bit sequence", "sequence=0xFFFFFFFFFFFFFFFF", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.sequence, UINT64_MAX); }},
    {"beyond 64 bits", "sequence=18446744073709551616", false, nullptr},
    {"byte field bound", "protocol_minor=255", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.protocol_minor, 255); }},
    {"byte field above 255", "program_major=256", false, nullptr},
    {"default_route 0 clears", "default_route=0", true, [](const HandshakeMessage &m) { EXPECT_EQ(m.flags, 0); }},
    {"default_route nonzero sets", "default_route=0\ndefault_route=7", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.flags, 1); }},
    {"default_route empty", "default_route=", false, nullptr},
    {"pad_len 1023", "pad_len=1023", true,
     [](const HandshakeMessage &m) {
       // 1023 is the largest length accepted. A number also switches the random choice off, and a
       // later pad_len=auto switches it on again.
       EXPECT_EQ(m.pad_len, 1023u);
       EXPECT_FALSE(m.pad_len_random);
     }},
    {"pad_len 0x3ff", "pad_len=0x3ff", true, [](const HandshakeMessage &m) { EXPECT_EQ(m.pad_len, 1023u); }},
    {"pad_len 1024", "pad_len=1024", false, nullptr},
    {"pad_len empty", "pad_len=", false, nullptr},
    {"pad_len auto means random", "pad_len=5\npad_len=auto", true,
     [](const HandshakeMessage &m) { EXPECT_TRUE(m.pad_len_random); }},
    {"message_type word", "message_type=response", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.message_type, MESSAGE_RESPONSE); }},
    {"message_type number", "message_type=3", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.message_type, MESSAGE_ERROR); }},
    {"message_type 4", "message_type=4", false, nullptr},
    {"message_type 0", "message_type=0", false, nullptr},
    {"message_type empty", "message_type=", false, nullptr},
    {"message_type case", "message_type=Request", false, nullptr},
    {"server with port", "server=198.18.0.1:443", true,
     [](const HandshakeMessage &m) {
       EXPECT_STREQ(m.server_host, "198.18.0.1");
       EXPECT_EQ(m.server_port, 443);
     }},
    {"server trimmed around the colon", "server= 198.18.0.1 : 0x1bb ", true,
     [](const HandshakeMessage &m) {
       // Blanks on both sides of the colon are dropped. The port takes the same prefixes as other
       // numbers: 0x1bb is 256 + 176 + 11 = 443.
       EXPECT_STREQ(m.server_host, "198.18.0.1");
       EXPECT_EQ(m.server_port, 443);
     }},
    {"server bracketed with port", "server=[fd00::1]: 41678", true,
     [](const HandshakeMessage &m) {
       // The brackets mark where the address ends and are not stored, so the host can be used as
       // an address directly.
       EXPECT_STREQ(m.server_host, "fd00::1");
       EXPECT_EQ(m.server_port, 41678);
     }},
    {"server bracketed without port", "server=[fd00::1]", true,
     [](const HandshakeMessage &m) {
       EXPECT_STREQ(m.server_host, "fd00::1");
       EXPECT_EQ(m.server_port, 0);
     }},
    {"server bare v6", "server=fd00::1", true,
     [](const HandshakeMessage &m) {
       // Without brackets the whole text is the address; the final ":1" is not taken as a port.
       EXPECT_STREQ(m.server_host, "fd00::1");
       EXPECT_EQ(m.server_port, 0);
     }},
    {"server explicit port 0 is no port", "server=[fd00::1]:0\nserver=198.18.0.1:00", true,
     [](const HandshakeMessage &m) {
       // The second line replaces the first. Port 0 stands for "no port given", so writing 0 or 00
       // equals leaving it out.
       EXPECT_STREQ(m.server_host, "198.18.0.1");
       EXPECT_EQ(m.server_port, 0);
     }},
    {"server text after bracket", "server=[fd00::1]x", false, nullptr},
    {"server missing bracket", "server=[fd00::1", false, nullptr},
    {"server empty port", "server=127.0.0.1:", false, nullptr},
    {"server port too big", "server=127.0.0.1:70000", false, nullptr},
    {"server host name", "server=gateway:443", false, nullptr},
    {"server empty", "server=", false, nullptr},
    {"session_id upper hex", "session_id=00112233445566778899AABBCCDDEEFF", true,
     [](const HandshakeMessage &m) {
       // 32 hex digits in either case become the 16 bytes themselves and are not hashed as a name.
       const std::uint8_t want[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
       EXPECT_EQ(std::memcmp(m.session_id, want, 16), 0);
     }},
    {"session_id random again", "session_id=alice\nsession_id=random", true,
     [](const HandshakeMessage &m) { EXPECT_TRUE(m.session_id_random); }},
    {"session_id empty", "session_id=", false, nullptr},
    {"session_id bad name", "session_id=-bad", false, nullptr},
    {"eph_pub_c", "eph_pub_c=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true,
     [](const HandshakeMessage &m) {
       // The text encodes the bytes 0 to 31. Each ephemeral key has its own presence flag, so
       // giving one does not mark the other.
       EXPECT_TRUE(m.has_eph_pub_c);
       EXPECT_FALSE(m.has_eph_pub_s);
       EXPECT_EQ(m.eph_pub_c[31], 31);
     }},
    {"eph_pub_s bad", "eph_pub_s=AAAA", false, nullptr},
    {"CRLF lines", "protocol_minor=1\r\nmessage_type=error\r\n# note\r\n", true,
     [](const HandshakeMessage &m) {
       // The CR before each LF has to be trimmed, or "1\r" would be rejected as a number with
       // trailing text.
       EXPECT_EQ(m.protocol_minor, 1);
       EXPECT_EQ(m.message_type, MESSAGE_ERROR);
     }},
    {"repeated key, last wins", "keepalive_interval=1\nkeepalive_interval=2", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.keepalive_interval, 2u); }},
    {"unknown key and line without =", "colour=blue\njust words\nKeepalive_interval=x\n=5", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.keepalive_interval, 25u); }},
    {"spaces around key and value", "  \tkeepalive_interval \t=\t 9 \v", true,
     [](const HandshakeMessage &m) { EXPECT_EQ(m.keepalive_interval, 9u); }},
};

class HsMessageParse : public ::testing::TestWithParam<Case> {};

TEST_P(HsMessageParse, Case) {
  const Case &c = GetParam();
  HandshakeMessage m;
  // ASSERT stops here on a wrong verdict, so a check does not run on a record whose parse went
  // another way than expected.
  ASSERT_EQ(hs_message_parse(c.text, &m), c.valid) << c.text;
  if (c.check != nullptr) c.check(m);
}

INSTANTIATE_TEST_SUITE_P(Table, HsMessageParse, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names; "bare 0x" becomes "bare_0x".
                           std::string n;
                           for (const char *p = i.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// A null text is refused before the record is reset: otherwise the interval would read 25, its
// default.
TEST(HsMessage, NullTextLeavesRecordAlone) {
  HandshakeMessage m;
  m.keepalive_interval = 7;
  EXPECT_FALSE(hs_message_parse(nullptr, &m));
  EXPECT_EQ(m.keepalive_interval, 7u);
}

// Lines take effect one by one and the first bad one ends the parse. The interval is already 9
// when message_type=9 fails, and the timeout line is not reached, so 75 remains. After a false
// return the record is partly filled, not restored.
TEST(HsMessage, FailureKeepsEarlierLinesAndStopsThere) {
  HandshakeMessage m;
  EXPECT_FALSE(hs_message_parse("keepalive_interval=9\nmessage_type=9\nkeepalive_timeout=3", &m));
  EXPECT_EQ(m.keepalive_interval, 9u);
  EXPECT_EQ(m.keepalive_timeout, 75u);
}

TEST(HsMessage, TextEndsAtNul) {
  // The part behind the embedded NUL holds a bad number, so reading past the NUL would make the
  // parse fail.
  const char text[] = "keepalive_interval=5\0keepalive_interval=bad";
  HandshakeMessage m;
  ASSERT_TRUE(hs_message_parse(text, &m));
  EXPECT_EQ(m.keepalive_interval, 5u);
}

TEST(HsServerTarget, HostAndPort) {
  char host[256];
  // Starts at 1; the second call sets 8443 back to 0, which shows that the port is written even
  // when the text names none.
  std::uint16_t port = 1;
  ASSERT_EQ(hs_message_server_target("server=[2001:db8::9]:8443\n", host, sizeof host, &port), 0);
  EXPECT_STREQ(host, "2001:db8::9");
  EXPECT_EQ(port, 8443);
  // Text without a server line is no error; the target is then the default host with no port.
  ASSERT_EQ(hs_message_server_target("dns=\n", host, sizeof host, &port), 0);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_EQ(port, 0);
}

// Null arguments, a zero size, text that does not parse and a buffer too small all return the same
// 4, so a caller cannot tell them apart by the code.
TEST(HsServerTarget, Failures) {
  char host[256];
  std::uint16_t port = 0;
  EXPECT_EQ(hs_message_server_target(nullptr, host, sizeof host, &port), 4);
  EXPECT_EQ(hs_message_server_target("", nullptr, sizeof host, &port), 4);
  EXPECT_EQ(hs_message_server_target("", host, 0, &port), 4);
  EXPECT_EQ(hs_message_server_target("", host, sizeof host, nullptr), 4);
  EXPECT_EQ(hs_message_server_target("server=gateway", host, sizeof host, &port), 4);
  // "198.18.0.1" is 10 characters: it needs 11 bytes.
  EXPECT_EQ(hs_message_server_target("server=198.18.0.1", host, 10, &port), 4);
  EXPECT_EQ(hs_message_server_target("server=198.18.0.1", host, 11, &port), 0);
  EXPECT_STREQ(host, "198.18.0.1");
}

// A name has 1 to 64 characters and starts with a letter, a digit or '_'; '-' and '.' may only
// follow. "random" is refused because session_id uses it as a keyword, and since the keyword is
// case-sensitive "RANDOM" remains a valid name. Bytes outside ASCII are refused.
TEST(HsSessionId, UserNameRules) {
  struct {
    const char *v;
    bool ok;
  } cases[] = {{"alice", true},     {"_svc", true},      {"9lives", true},    {"a.b-c_d", true},
               {"", false},         {"random", false},   {"RANDOM", true},    {"-x", false},
               {".x", false},       {"a b", false},      {"a/b", false},      {"\xc3\xa9t\xc3\xa9", false},
               {nullptr, false}};
  for (auto &c : cases) EXPECT_EQ(hs_user_name_valid(c.v), c.ok) << (c.v ? c.v : "(null)");
  std::string name64(64, 'a'), name65(65, 'a');
  EXPECT_TRUE(hs_user_name_valid(name64.c_str()));
  EXPECT_FALSE(hs_user_name_valid(name65.c_str()));
}

TEST(HsSessionId, HashOfUserName) {
  // BLAKE2b-128 of "vexlon-session-id:alice", no key.
  const std::uint8_t want[16] = {0x9e, 0x88, 0x28, 0xce, 0xc8, 0x0a, 0xf6, 0x4f,
                                 0xcc, 0x23, 0xc5, 0x9a, 0x1c, 0xbf, 0x16, 0xdc};
  std::uint8_t got[16];
  // The hash covers the prefix as well as the name, so a change to either gives each named user a
  // new session id.
  ASSERT_EQ(hs_session_id_from_text("alice", got), 0);
  EXPECT_EQ(std::memcmp(got, want, 16), 0);
  EXPECT_EQ(hs_session_id_from_text("", got), -1);
  EXPECT_EQ(hs_session_id_from_text(nullptr, got), -1);
  // The keyword is not turned into an id here; the message parser handles it and sets
  // session_id_random.
  EXPECT_EQ(hs_session_id_from_text("random", got), -1);
}

// The hex reading is tried before the name reading, so both spellings of these digits give one id.
// Hashed as names they would differ by case.
TEST(HsSessionId, ThirtyTwoHexIsAlwaysHex) {
  // Also a valid user name, but 32 hex digits are read as bytes.
  std::uint8_t lower[16], upper[16];
  ASSERT_EQ(hs_session_id_from_text("deadbeefdeadbeefdeadbeefdeadbeef", lower), 0);
  ASSERT_EQ(hs_session_id_from_text("DEADBEEFDEADBEEFDEADBEEFDEADBEEF", upper), 0);
  EXPECT_EQ(std::memcmp(lower, upper, 16), 0);
  EXPECT_EQ(lower[0], 0xde);
  EXPECT_EQ(lower[15], 0xef);
  // 31 hex digits: a user name.
  std::uint8_t name[16];
  ASSERT_EQ(hs_session_id_from_text("deadbeefdeadbeefdeadbeefdeadbee", name), 0);
  EXPECT_NE(name[0], 0xde);
}

TEST(HsBase64, RoundTripAndForms) {
  std::uint8_t key[32];
  // The product wraps at 256, for example 7 * 37 + 11 = 270 becomes 14. As 37 is odd, all 32 bytes
  // differ, and a misplaced byte is noticed.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // 32 bytes make ten groups of three, 40 characters, and the two bytes left over make three more
  // and one '='. With the terminating NUL that is 45.
  char text[45];
  ASSERT_EQ(hs_key_to_base64(key, text), 0);
  EXPECT_EQ(std::strlen(text), 44u);
  EXPECT_EQ(text[43], '=');
  std::uint8_t back[32];
  ASSERT_EQ(hs_key_from_base64(text, back), 0);
  EXPECT_EQ(std::memcmp(key, back, 32), 0);
  text[43] = '\0';  // the 43 characters without the pad
  ASSERT_EQ(hs_key_from_base64(text, back), 0);
  EXPECT_EQ(std::memcmp(key, back, 32), 0);
  EXPECT_EQ(hs_key_to_base64(nullptr, text), -1);
  EXPECT_EQ(hs_key_to_base64(key, nullptr), -1);
}

// A round trip would also succeed with a wrong alphabet used in both directions; a fixed text ties
// the encoder to standard base64.
TEST(HsBase64, KnownText) {
  std::uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  char text[45];
  ASSERT_EQ(hs_key_to_base64(key, text), 0);
  EXPECT_STREQ(text, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
}

// Accepted forms are 44 characters ending in '=' or 43 without it. Other lengths, characters
// outside the alphabet and a '=' in the middle are refused, as is null.
TEST(HsBase64, Rejections) {
  std::uint8_t out[32];
  const std::string good = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  EXPECT_EQ(hs_key_from_base64((good.substr(0, 43) + "A").c_str(), out), -1);  // 44 without '='
  EXPECT_EQ(hs_key_from_base64(good.substr(0, 42).c_str(), out), -1);
  EXPECT_EQ(hs_key_from_base64((good + "=").c_str(), out), -1);
  std::string bad = good;
  bad[5] = '*';
  EXPECT_EQ(hs_key_from_base64(bad.c_str(), out), -1);
  bad = good;
  bad[10] = '=';
  EXPECT_EQ(hs_key_from_base64(bad.c_str(), out), -1);
  EXPECT_EQ(hs_key_from_base64("", out), -1);
  EXPECT_EQ(hs_key_from_base64(nullptr, out), -1);
  // The unused low bits of the last data character are ignored.
  std::string loose = good;
  loose[42] = '9';  // '8' and '9' differ only in the two bits past the key's 256
  std::uint8_t a[32], b[32];
  // '8' has the value 60 and '9' has 61; without their two low bits both are 15, so the last byte
  // is the same. Two different texts can therefore mean one key, and keys should be compared as
  // bytes.
  ASSERT_EQ(hs_key_from_base64(good.c_str(), a), 0);
  ASSERT_EQ(hs_key_from_base64(loose.c_str(), b), 0);
  EXPECT_EQ(std::memcmp(a, b, 32), 0);
}

// Strips the six C whitespace characters from both ends and keeps the blank inside "ab c". Text
// made only of blanks becomes an empty string, and null comes back as null.
TEST(HsTrim, BothEnds) {
  char s[] = " \t\v\f\r\nab c \r\n";
  char *t = hs_trim(s);
  EXPECT_STREQ(t, "ab c");
  char e[] = " \t ";
  EXPECT_STREQ(hs_trim(e), "");
  EXPECT_EQ(hs_trim(nullptr), nullptr);
}

TEST(HsTemplate, WritesFortyLinesThatParse) {
  char path[] = "/tmp/hs_template_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp only reserves the name; the writer takes a path and meets an existing regular file.
  close(fd);
  ASSERT_EQ(hs_write_template(path), 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Removed as soon as it has been read, so a failing comparison below leaves no file in /tmp.
  unlink(path);
  const char *want =
      "# handshake.conf template\n"
      "\n"
      "# Local client target. It is not transmitted inside the handshake packet.\n"
      "# Use an IPv4 or IPv6 address, optionally with a port.\n"
      "# An IPv6 address with a port must be written in brackets: [fd00::1]:41678\n"
      "server=127.0.0.1:41678\n"
      "\n"
      "protocol_major=1\n"
      "protocol_minor=0\n"
      "program_major=0\n"
      "program_minor=1\n"
      "\n"
      "# request | response | error\n"
      "message_type=request\n"
      "\n"
      "# 1 = use default route 0.0.0.0/0 and ::/0\n"
      "default_route=1\n"
      "\n"
      "# An address selects its own family. 0.0.0.0 / :: mean \"any\".\n"
      "desired_ip=10.8.0.7\n"
      "# Optional second address for dual-stack. Example:\n"
      "# desired_ip6=fd00::7\n"
      "assigned_ip=0.0.0.0\n"
      "assigned_ip6=::\n"
      "\n"
      "# Up to 3 addresses total, IPv4 and/or IPv6, comma separated\n"
      "dns=1.1.1.1,8.8.8.8,9.9.9.9\n"
      "\n"
      "keepalive_interval=25\n"
      "keepalive_timeout=75\n"
      "\n"
      "# random OR 32 hex chars OR user name [A-Za-z0-9._-]\n"
      "# In per-user server mode the name must match keys/<session_id>/\n"
      "\n"
      "session_id=random\n"
      "\n"
      "sequence=0\n"
      "\n"
      "# random OR 0..1023\n"
      "pad_len=random\n";
  // The whole text is compared, so a change to the template's wording has to be made in the
  // expected string too, and a line added or removed also changes the count of 40.
  EXPECT_EQ(text, want);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40);
  EXPECT_EQ(text.substr(0, 26), "# handshake.conf template\n");
  EXPECT_NE(text.find("\n# random OR 0..1023\npad_len=random\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  HandshakeMessage m;
  // The template must be valid input as it stands, comments and blank lines included. Its three
  // DNS servers already fill the limit.
  ASSERT_TRUE(hs_message_parse(text.c_str(), &m));
  EXPECT_STREQ(m.server_host, "127.0.0.1");
  EXPECT_EQ(m.server_port, 41678);
  EXPECT_EQ(m.dns4_count, 3);
  EXPECT_EQ(hs_write_template("/nonexistent-dir/x/template"), 2);
  // A template that could not be written out is not reported as written.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(hs_write_template("/dev/full"), 2);
  }
}

}  // namespace
}  // namespace vpn
