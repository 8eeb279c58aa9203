// The client.conf key lookup and the profile summary read from an archive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "profile/profile.h"
#include "profile/test_archive.h"

namespace vpn {
namespace {

// Exercises trimming, single-key lookup in configuration text, and the summary built from
// client.conf inside an archive. The first two run on plain strings. The summary tests go through
// the fixture's read_conf, which writes a real archive to a temporary directory and reads it back.
// Each read_conf call overwrites that archive and clears info, so checks on info must come before
// the next call.
TEST(ConfTrim, Table) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"  a b \t\r\n", "a b"}, {"\r\n", ""}, {"", ""}, {"x", "x"}, {"\va\f", "\va\f"},
  };
  for (const auto &c : cases) {
    // conf_trim takes a writable pointer, so each row is copied out of its literal first.
    std::string buf = c.in;
    EXPECT_STREQ(conf_trim(buf.data()), c.want) << c.in;
  }
}

// size is the capacity passed to the lookup, not the real buffer's, so a row must keep it at 64 or
// less.
struct GetCase {
  const char *text;
  const char *key;
  std::size_t size;
  const char *want;  // null: -1 and the buffer untouched
};

// The last value that fits wins: with size 8, the 16-character second value is passed over and
// "short" stays, needing 6 bytes with its terminator. Keys match whole and by case, so "tun" does
// not find "tun_if".
TEST(ConfGetValue, Table) {
  const GetCase cases[] = {
      {"tun_if=value # comment\n", "tun_if", 64, "value"},
      {"tun_if=a;b\n", "tun_if", 64, "a"},
      {"tun_if=#x\n", "tun_if", 64, ""},
      {"tun_if=#x\n", "tun_if", 1, ""},  // the empty value fits any buffer
      {"tun_if=a\ntun_if=b\n", "tun_if", 64, "b"},
      {"tun_if=short\ntun_if=muchtoolongvalue\n", "tun_if", 8, "short"},
      {"tun_if\n", "tun_if", 64, nullptr},
      {"TUN_IF=x\n", "tun_if", 64, nullptr},
      {"tun_if=x\r\nkey=k.key\r\n", "tun_if", 64, "x"},
      {"tun_if=x\r\nkey=k.key\r\n", "key", 64, "k.key"},
      {"  key \t=\t a = b  \n", "key", 64, "a = b"},
      {"a=\"q\" \n", "a", 64, "\"q\""},
      {"\n\n  \n;x=1\n#x=2\nx=3", "x", 64, "3"},
      {"x=1;x=2\n", "x", 64, "1"},
      {"=v\n", "", 64, "v"},
      {"tun_if=0123456789abcdef\n", "tun_if", 16, nullptr},  // 16 characters need 17 bytes
      {"tun_if=0123456789abcde\n", "tun_if", 16, "0123456789abcde"},
      {"tun_if=x", "tun", 64, nullptr},
      {"", "x", 64, nullptr},
  };
  for (const GetCase &c : cases) {
    char out[64];
    // The sentinel exposes a failed lookup that still wrote to the buffer.
    std::strcpy(out, "untouched");
    int r = conf_get_value(c.text, c.key, out, c.size);
    if (c.want == nullptr) {
      EXPECT_EQ(r, -1) << c.text;
      EXPECT_STREQ(out, "untouched") << c.text;
    } else {
      EXPECT_EQ(r, 0) << c.text;
      EXPECT_STREQ(out, c.want) << c.text;
    }
  }
}

TEST(ConfGetValue, ArgumentsAndConstText) {
  char out[8];
  EXPECT_EQ(conf_get_value(nullptr, "k", out, sizeof out), -1);
  EXPECT_EQ(conf_get_value("k=v", nullptr, out, sizeof out), -1);
  EXPECT_EQ(conf_get_value("k=v", "k", nullptr, sizeof out), -1);
  EXPECT_EQ(conf_get_value("k=v", "k", out, 0), -1);
  const std::string text = "k = v # c\r\nk2=w;x\n";
  // Comparing with a second copy shows that the lookup leaves its input unmodified while cutting
  // comments and line ends.
  std::string copy = text;
  ASSERT_EQ(conf_get_value(copy.c_str(), "k", out, sizeof out), 0);
  EXPECT_EQ(copy, text);
}

TEST(ConfGetValue, LongLines) {
  std::string text = "pad=" + std::string(100000, 'p') + "\nkey=" + std::string(300, 'v') + "\n";
  // 300 characters plus the terminator fill this buffer exactly.
  std::string out(301, '\0');
  ASSERT_EQ(conf_get_value(text.c_str(), "key", out.data(), out.size()), 0);
  EXPECT_EQ(std::string(out.c_str()), std::string(300, 'v'));
}

class ProfileReadInfo : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string archive = dir / "p.tar.gz";
  ProfileInfo info{};

  // Clearing info keeps values of an earlier read from satisfying later checks; name is set
  // beforehand because a successful read must leave it alone.
  int read_conf(const std::string &conf) {
    test::write_archive(archive, {{"./client.conf", conf}, {"keys/a.key", "K"}});
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.name, "p");
    return profile_read_info(archive.c_str(), &info);
  }
};

TEST_F(ProfileReadInfo, FillsTheSummary) {
  const std::string conf =
      "server = 198.18.0.1:4443\n"
      "tun_if=tun-with-a-very-long-name\n"
      "date_source=-12abc\n"
      "desired_ip=198.18.0.7\n"
      "desired_ip6=2001:db8::7\n";
  ASSERT_EQ(read_conf(conf), 0);
  EXPECT_STREQ(info.name, "p");
  EXPECT_STREQ(info.server_host, "198.18.0.1");
  EXPECT_EQ(info.server_port, 4443);
  EXPECT_STREQ(info.tun_if, "tun-with-a-very");  // cut to 15
  EXPECT_EQ(info.date_source, -12);
  EXPECT_STREQ(info.desired_ip, "198.18.0.7");
  EXPECT_STREQ(info.desired_ip6, "2001:db8::7");
  EXPECT_EQ(std::string(info.conf_text), conf);
  EXPECT_STREQ(info.description, "");
}

TEST_F(ProfileReadInfo, DefaultsWhenKeysAreAbsent) {
  ASSERT_EQ(read_conf("server=[2001:db8::1]:443\n"), 0);
  EXPECT_STREQ(info.server_host, "2001:db8::1");
  EXPECT_EQ(info.server_port, 443);
  EXPECT_STREQ(info.tun_if, "");
  EXPECT_EQ(info.date_source, 0);

  // Without a server line the read still succeeds, with a loopback host and port 0.
  ASSERT_EQ(read_conf("desired_ip=any\n"), 0);
  EXPECT_STREQ(info.server_host, "127.0.0.1");
  EXPECT_EQ(info.server_port, 0);
}

// Leading digits count and the rest is ignored; no digits give 0, and values outside 32 bits clamp
// to the nearest limit.
TEST_F(ProfileReadInfo, DateSourceConversion) {
  const struct {
    const char *value;
    std::int32_t want;
  } cases[] = {{"7", 7}, {"+3x", 3}, {"x3", 0}, {"-", 0}, {"99999999999", INT32_MAX},
               {"-99999999999", INT32_MIN}, {"-2147483648", INT32_MIN}};
  for (const auto &c : cases) {
    ASSERT_EQ(read_conf(std::string("date_source=") + c.value + "\n"), 0);
    EXPECT_EQ(info.date_source, c.want) << c.value;
  }
}

TEST_F(ProfileReadInfo, Failures) {
  // The bad protocol_major causes this failure: a server without a port is accepted elsewhere in
  // these tests.
  EXPECT_EQ(read_conf("server=198.18.0.1\nprotocol_major=abc\n"), -1);
  EXPECT_EQ(read_conf("server=example.org\n"), -1);
  EXPECT_EQ(read_conf(""), -1);
  test::write_archive(archive, {{"keys/a.key", "K"}});
  EXPECT_EQ(profile_read_info(archive.c_str(), &info), -1);
  EXPECT_EQ(profile_read_info(nullptr, &info), -1);
  EXPECT_EQ(profile_read_info(archive.c_str(), nullptr), -1);
}

TEST_F(ProfileReadInfo, ConfTextHoldsTheFirst4095Bytes) {
  std::string conf = "server=198.18.0.1\n";
  while (conf.size() < 5000) conf += "# filler line to make the text long enough\n";
  // The loop overshoots, so this trims to exactly 5000 bytes; longer text is cut to 4095 plus a
  // terminator, not refused.
  conf.resize(5000);
  ASSERT_EQ(read_conf(conf), 0);
  EXPECT_EQ(std::memcmp(info.conf_text, conf.data(), 4095), 0);
  EXPECT_EQ(info.conf_text[4095], '\0');
}

}  // namespace
}  // namespace vpn
