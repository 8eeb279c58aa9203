// What vpn_client does before it needs any privilege: help, the GUI message, the date
// source setting, the privilege check; and the pure pieces of start-up, in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "client/client_harness.h"
#include "client/startup.h"

namespace vpn::client_test {
namespace {

constexpr const char *GUI_MESSAGE =
    "GUI is not available: Qt6 was not found at build time.\nUse CLI arguments to run without GUI.\n";

// As root the client runs as nobody here: these cases end before the privilege check,
// and should one go further by mistake, it can change nothing on this host.
Launch unprivileged() {
  Launch s;
  // Only root can switch to another user; anyone else runs the client under their own id.
  s.as_nobody = geteuid() == 0;
  return s;
}

TEST(ClientHelp, UsageOnStderrByteForByteAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string host;
  } cases[] = {
      {{"-h"}, {}, "www.example.com"},
      {{"--help"}, {}, "www.example.com"},
      {{"--debug", "-h"}, {}, "www.example.com"},  // --debug is taken out first
      {{"-h", "tun0", "client.conf"}, {}, "www.example.com"},
      {{"--help", "--debug"}, {"VPN_DATE_URL="}, "www.example.com"},  // empty: the default
      {{"-h"}, {"VPN_DATE_URL=http://198.18.0.1:8080/date"}, "198.18.0.1"},
      {{"-h"}, {"VPN_DATE_URL=HTTPS://user:pw@[2001:db8::1]:8443/?q#f"}, "[2001:db8::1]"},
      {{"-h"}, {"VPN_DATE_URL=https://time.example?x=1"}, "time.example"},
  };
  for (const auto &c : cases) {
    Launch s = unprivileged();
    s.args = c.args;
    s.env = c.env;
    // Fixed here because the usage text repeats argv[0], and the comparison covers every byte.
    s.argv0 = "vpn_client";
    const Result r = run(s);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_text("vpn_client", c.host)) << c.args[0] << " " << (c.env.empty() ? "" : c.env[0]);
  }
  // argv[0] as given, whatever it is.
  Launch s = unprivileged();
  // With argv0 left alone, the expected text names VPN_CLIENT_BIN instead.
  s.args = {"-h"};
  const Result r = run(s);
  EXPECT_EQ(r.err, usage_text(VPN_CLIENT_BIN, "www.example.com"));
}

// Like -h: only as the first argument once --debug is out; elsewhere it is an argument.
TEST(ClientHelp, VersionAsTheFirstArgumentOnly) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--version"}, {"--debug", "--version"},
                                               {"--version", "tun0"}}) {
    Launch s = unprivileged();
    s.args = args;
    const Result r = run(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // MatchesRegex has to match the whole output, so an extra line would fail. The numbers stay
    // open and the git part is optional, which lets the test survive a new release or a build
    // outside a repository.
    EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(
        "vpn_client [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [^)]+\\))?\nlibsodium [0-9.]+\nlibarchive [0-9.]+\n"))(r.out))
        << r.out;
  }
  Launch s = unprivileged();
  // Here tun0 holds the first place. The test asks only for status 1 and no version line, and
  // leaves open which error ends the run.
  s.args = {"tun0", "--version"};
  const Result r = run(s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("vpn_client "), std::string::npos) << r.out;
}

TEST(ClientHelp, WithoutArgumentsOnlyTheGuiMessage) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"--debug"}}) {
    Launch s = unprivileged();
    s.args = args;
    // A configuration and a key in the environment do not count as a request to start: without
    // arguments the GUI message still has to come.
    s.env = {"VPN_CLIENT_CONF=client.conf", "VPN_KEY=lon_date"};  // no VPN_TUN
    const Result r = run(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, GUI_MESSAGE);
  }
}

TEST(ClientHelp, DateSourceMustBeAnHttpUrlWithAHost) {
  // The rows cover a wrong or missing scheme, an empty host, a blank or control character in the
  // host, and brackets left open or empty. One value looks like a command-line option. The error
  // must repeat each of them unchanged.
  for (const char *url : {"ftp://198.18.0.1/", "http://", "https:///path", "http://:80/", "http://a b/",
                          "http://[::1/", "http://[]/", "file:///etc/passwd", "-o/tmp/x", "www.example.com",
                          "http://x\x01y/"}) {
    Launch s = unprivileged();
    s.args = {"tun0"};
    s.env = {std::string("VPN_DATE_URL=") + url};
    const Result r = run(s);
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Error: VPN_DATE_URL must be an http:// or https:// URL with a host: ") + url + "\n");
  }
}

bool has_net_admin() {
  // Version 3 of this interface spreads the capabilities over two 32-bit words, so the kernel
  // needs an array of two; CAP_NET_ADMIN is number 12 and sits in the first. Pid 0 means the
  // calling thread. A failed call counts as not having the capability.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  return syscall(SYS_capget, &hdr, data) == 0 && (data[0].effective & (1u << CAP_NET_ADMIN)) != 0;
}

TEST(ClientPrivileges, RefusedWithoutRootOrNetAdmin) {
  Launch s = unprivileged();  // setuid to nobody drops every capability
  if (!s.as_nobody && has_net_admin()) GTEST_SKIP() << "this user holds CAP_NET_ADMIN";
  // Arguments that would stop start-up early, before any file is made, should the check fail.
  const std::vector<std::string> forms[] = {{"--profile", "/nonexistent/p.tar.gz"}, {"tun;0", "client.conf"}};
  for (const char *argv0 : {"vpn_client", "/opt/x/vpn_client"}) {
    s.argv0 = argv0;
    // The bare name runs with --profile and the absolute path with positional arguments, so both
    // forms of start-up have to meet the same refusal. The message must repeat argv[0] as it was
    // given.
    s.args = forms[argv0[0] == '/' ? 1 : 0];
    const Result r = run(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Error: ") + argv0 +
                         " requires root or CAP_NET_ADMIN.\nUse sudo or the installed launcher (zq58-client).\n");
  }
}

// ---- in process --------------------------------------------------------------------------

std::vector<std::string> argv_after(std::vector<std::string> args, bool (*op)(int *, char **, std::string *),
                                    std::string *got) {
  // The pointers refer to the strings in args, which is this function's own copy, so op can
  // rearrange them without touching the test table. As in main, the closing null is not counted in
  // argc.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  const bool took = op(&argc, argv.data(), got);
  std::vector<std::string> rest;
  // Copied into strings while args is still alive, since the raw pointers would dangle after the
  // return.
  for (int i = 0; i < argc; ++i) rest.emplace_back(argv[static_cast<std::size_t>(i)]);
  // Taking an argument has to move the null along with the rest: for {"c", "--debug"} argc drops
  // from 2 to 1 and argv[1] must then be null.
  EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr) << "the vector stays null-terminated";
  // This marker tells an option that was not taken from one taken with an empty value, which
  // leaves got empty.
  if (!took) *got = "(none)";
  return rest;
}

TEST(ClientArgs, DebugIsTakenOnceFromPositionOne) {
  // One call removes one occurrence, the first from position one on, and the remaining arguments
  // keep their order. A second --debug therefore stays behind as an ordinary argument.
  struct Case {
    std::vector<std::string> in, out;
    bool taken;
  } cases[] = {
      {{"c", "--debug"}, {"c"}, true},
      {{"c", "--debug", "--debug", "tun0"}, {"c", "--debug", "tun0"}, true},
      {{"c", "tun0", "--debug", "x"}, {"c", "tun0", "x"}, true},
      {{"--debug", "tun0"}, {"--debug", "tun0"}, false},  // argv[0] is never an option
      {{"c", "-debug"}, {"c", "-debug"}, false},
  };
  for (const auto &c : cases) {
    std::string got;
    const auto rest = argv_after(
        c.in,
        [](int *argc, char **argv, std::string *g) {
          const bool t = take_flag(argc, argv, "--debug");
          *g = t ? "yes" : "no";
          // The outcome already travels in the text, so this reports success even for a flag not
          // found; otherwise argv_after would overwrite "no" with its marker.
          return true;
        },
        &got);
    EXPECT_EQ(rest, c.out);
    EXPECT_EQ(got, c.taken ? "yes" : "no");
  }
}

TEST(ClientArgs, OptionsWithAValueAreTakenOnlyWithTheirValue) {
  // Whatever follows the option is its value, even if it looks like another option, as --control
  // does, or is empty. Option and value leave together: {"c", "tun9", "--profile", "work",
  // "extra"} shrinks from five entries to three. Of two occurrences only the first is taken.
  struct Case {
    std::vector<std::string> in, out;
    std::string value;
  } cases[] = {
      {{"c", "--profile", "p.tar.gz"}, {"c"}, "p.tar.gz"},
      {{"c", "tun9", "--profile", "work", "extra"}, {"c", "tun9", "extra"}, "work"},
      {{"c", "tun0", "--profile"}, {"c", "tun0", "--profile"}, "(none)"},  // last: stays positional
      {{"c", "--profile", "a", "--profile", "b"}, {"c", "--profile", "b"}, "a"},
      {{"c", "--profile", "--control"}, {"c"}, "--control"},
      {{"c", "x", "--profile", ""}, {"c", "x"}, ""},
  };
  for (const auto &c : cases) {
    std::string got;
    const auto rest = argv_after(
        c.in,
        [](int *argc, char **argv, std::string *g) {
          const char *v = take_option(argc, argv, "--profile");
          if (v != nullptr) *g = v;
          return v != nullptr;
        },
        &got);
    EXPECT_EQ(rest, c.out) << c.in[1];
    EXPECT_EQ(got, c.value) << c.in[1];
  }
}

TEST(ClientDateSource, HostOfTheUrl) {
  // User information ends at the last @ before the path: a@b@h gives h, while the @ in /a@b
  // belongs to the path and is ignored. A port is dropped, but an IPv6 address keeps its brackets.
  // The scheme is matched without regard to case, and blanks, tabs and the delete character in the
  // host are refused.
  struct Case {
    const char *url;
    const char *host;  // null: refused
  } cases[] = {
      {"https://www.example.com/", "www.example.com"},
      {"http://198.18.0.1:8080/x", "198.18.0.1"},
      {"HtTp://h", "h"},
      {"https://u:p@h.example:1/a@b", "h.example"},
      {"https://a@b@h/", "h"},
      {"http://[2001:db8::1]:80/", "[2001:db8::1]"},
      {"http://h#frag", "h"},
      {"http://h?q=/", "h"},
      {"http://", nullptr},
      {"http:///x", nullptr},
      {"http://u@/x", nullptr},
      {"http://[]/", nullptr},
      {"http://[::1", nullptr},
      {"http://h /", nullptr},
      {"http://h\t/", nullptr},
      {"http://h\x7f/", nullptr},
      {"https:/h", nullptr},
      {"gopher://h/", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    // The preset text makes a call that reports success without writing anything fail the
    // comparison.
    char host[256] = "unchanged";
    const int r = date_url_host(c.url, host, sizeof host);
    if (c.host == nullptr) {
      EXPECT_EQ(r, -1) << c.url;
    } else {
      EXPECT_EQ(r, 0) << c.url;
      EXPECT_STREQ(host, c.host) << c.url;
    }
  }
  // The size includes the null: abc fills the four bytes exactly, while abcd would need five. A
  // host that does not fit must give -1 and not a shortened name, however long it is.
  char small[4];
  EXPECT_EQ(date_url_host("http://abcd/", small, sizeof small), -1);
  EXPECT_EQ(date_url_host("http://abc/", small, sizeof small), 0);
  EXPECT_EQ(date_url_host(("http://" + std::string(3000, 'a')).c_str(), small, sizeof small), -1);
}

TEST(ClientDateSource, DateFromTheDateHeaderValue) {
  // The weekday and a time of day must be present, but the zone may be missing and a trailing line
  // end is ignored. Letter case does not matter, and a one-digit day is padded, so 5 jun becomes
  // 05.06. The result is always ten characters; the year 12025 would make it eleven and is
  // refused.
  struct Case {
    const char *value;
    const char *date;  // null: refused
  } cases[] = {
      {"Thu, 05 Jun 2025 23:59:59 GMT", "05.06.2025"},
      {"Thu, 05 Jun 2025 23:59:59 GMT\r\n", "05.06.2025"},
      {"Mon, 01 Jan 2024 00:00:00", "01.01.2024"},
      {"Wed, 31 Dec 1997 12:00:00 UTC", "31.12.1997"},
      {"thu, 5 jun 2025 1:2:3 GMT", "05.06.2025"},
      {"Thu, 05 Jun 2025", nullptr},
      {"05 Jun 2025 23:59:59 GMT", nullptr},
      {"Thursday 05.06.2025", nullptr},
      {"Thu, 05 Jun 12025 23:59:59 GMT", nullptr},  // not ten characters
      {"", nullptr},
      {"\r\n", nullptr},
  };
  for (const auto &c : cases) {
    // Exactly ten characters and the null.
    char out[11] = "unchanged";
    const int r = date_from_http_value(c.value, out);
    if (c.date == nullptr) {
      EXPECT_EQ(r, -1) << c.value;
    } else {
      EXPECT_EQ(r, 0) << c.value;
      EXPECT_STREQ(out, c.date) << c.value;
    }
  }
}

// The file name expected for the current UTC day, such as 05.06.2025.key, worked out here
// independently of the code under test. gmtime_r keeps the time zone of the host out of it.
std::string utc_key_name() {
  const std::time_t t = std::time(nullptr);
  struct tm tm_utc;
  gmtime_r(&t, &tm_utc);
  char name[32];
  std::strftime(name, sizeof name, "%d.%m.%Y.key", &tm_utc);
  return name;
}

TEST(ClientKeySpec, PathsAndTheirDates) {
  // A date and its check come only from a last path component that is exactly two, two and four
  // digits with dots and a lower-case .key. Near misses are still accepted with status 0: they
  // come back as plain paths with an empty date and no check. The path itself is returned
  // unchanged in every row, the empty one included.
  struct Case {
    const char *key_spec;
    const char *path;
    const char *date;
    bool check;
  } cases[] = {
      {"/etc/vpn/05.06.2025.key", "/etc/vpn/05.06.2025.key", "05.06.2025", true},
      {"05.06.2025.key", "05.06.2025.key", "05.06.2025", true},
      {"99.99.0000.key", "99.99.0000.key", "99.99.0000", true},  // digits, not a calendar
      {"/etc/vpn/5.6.2025.key", "/etc/vpn/5.6.2025.key", "", false},
      {"/etc/vpn/05-06-2025.key", "/etc/vpn/05-06-2025.key", "", false},
      {"05.06.2025.KEY", "05.06.2025.KEY", "", false},
      {"05.06.2025.key.bak", "05.06.2025.key.bak", "", false},
      {"0a.06.2025.key", "0a.06.2025.key", "", false},
      {"05.06.2025.key/", "05.06.2025.key/", "", false},
      {"dir.on_date/k.key", "dir.on_date/k.key", "", false},
      {"xon_date", "xon_date", "", false},
      {"", "", "", false},
  };
  for (const auto &c : cases) {
    key_choice k;
    ASSERT_EQ(resolve_key_spec(c.key_spec, &k), 0) << c.key_spec;
    EXPECT_STREQ(k.path, c.path);
    EXPECT_STREQ(k.date, c.date) << c.key_spec;
    EXPECT_EQ(k.date_check, c.check) << c.key_spec;
  }
  key_choice k;
  // The longest path that fits has 255 characters; one more is refused, not cut.
  EXPECT_EQ(resolve_key_spec(std::string(255, 'k').c_str(), &k), 0);
  EXPECT_EQ(resolve_key_spec(std::string(256, 'k').c_str(), &k), -1);
}

TEST(ClientKeySpec, LocalDateKeywordsUseTheUtcDayAndNoCheck) {
  for (const std::string dir : {"", "keys/", "/a/b/"}) {
    const std::string before = utc_key_name();
    key_choice k;
    ASSERT_EQ(resolve_key_spec((dir + "lon_date").c_str(), &k), 0);
    const std::string after = utc_key_name();
    const std::string name = std::string(k.path).substr(dir.size());
    EXPECT_EQ(std::string(k.path).substr(0, dir.size()), dir);
    EXPECT_TRUE(name == before || name == after) << k.path;  // the day may turn meanwhile
    // Path and date have to name the same day, even if midnight passes during the call.
    EXPECT_EQ(std::string(k.date) + ".key", name);
    EXPECT_FALSE(k.date_check);
  }
  key_choice k;
  // The limit applies to the finished path, not to the text given: 240 characters, a slash and the
  // 14 of dd.mm.yyyy.key make 255. With 241 the text itself has only 250 characters, yet the path
  // would reach 256.
  EXPECT_EQ(resolve_key_spec((std::string(240, 'd') + "/lon_date").c_str(), &k), 0);  // 255 in all
  EXPECT_EQ(resolve_key_spec((std::string(241, 'd') + "/lon_date").c_str(), &k), -1);

  // The name takes 14 characters, so 14 bytes leave no room for the null and 15 are just enough.
  char small[14];
  EXPECT_EQ(local_date_key_name(small, sizeof small), -1);
  char name[15];
  EXPECT_EQ(local_date_key_name(name, sizeof name), 0);
}

TEST(ClientKeySpec, KeySuffix) {
  // The suffix alone is enough, with no name before it. The match is exact in case and must be at
  // the very end, so a trailing blank spoils it, and a null pointer has to give false.
  EXPECT_TRUE(has_key_suffix(".key"));
  EXPECT_TRUE(has_key_suffix("a.key"));
  EXPECT_FALSE(has_key_suffix("key"));
  EXPECT_FALSE(has_key_suffix("a.KEY"));
  EXPECT_FALSE(has_key_suffix("a.key "));
  EXPECT_FALSE(has_key_suffix(""));
  EXPECT_FALSE(has_key_suffix(nullptr));
}

}  // namespace
}  // namespace vpn::client_test
