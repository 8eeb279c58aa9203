// check-profile: the client's reading of a profile, shown without connecting. Good
// profiles show what the client would use; bad ones give the client's own message and
// exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "profile/profile_load.h"
#include "profile/test_archive.h"
#include "tool/tool_run.h"

namespace {

using vpn::test::Entry;
using vpn::test::Kind;
using vpn::test::TempDir;
using vpn::test::write_archive;
using vpn::tool_test::Result;
using vpn::tool_test::run_tool;

// Packs small profile archives into a temporary directory, runs the tool's check-profile command
// on them and compares exit status and both output streams with the expected text. A table drives
// most of it: each row becomes an archive and one run, which is then judged either as a refusal,
// compared whole, or as a report, searched for its lines in order. The remaining tests cover where
// the archive comes from and a wrong argument count.
const std::string KEY(32, 'k');
const std::string CONF = "server=198.18.0.1:443\n";
// What every run leaves out of the environment unless a case sets it.
const std::vector<std::string> CLEAN_ENV = {"VPN_TUN", "VPN_CLIENT_CONF"};

// Today's key member; the date itself is checked with the client's key-spec tests.
std::string today_key() {
  // The "keys/" prefix makes the result a full member name, ready for an archive entry. The check
  // is an EXPECT because gtest's ASSERT macros need a function that returns void.
  char name[32];
  EXPECT_EQ(vpn::local_date_key_name(name, sizeof name), 0);
  return std::string("keys/") + name;
}

// One row of the table. A non-empty err makes it a refusal, and lines is then not looked at; an
// empty err makes it a report, where only the listed lines are checked.
struct Case {
  const char *what;
  std::vector<Entry> entries;  // "@TODAY@" as a name: today's UTC key member
  std::vector<std::string> env;
  std::vector<std::string> lines;  // lines of standard output, in order (exit 0)
  std::string err;                 // the client's message (exit 1); "@P@" stands for the archive path
};

// Fills in the archive path, known only once the temporary directory exists. Only the first marker
// is replaced, and text without one comes back unchanged, so every expected string can pass
// through here.
std::string with_path(std::string s, const std::string &path) {
  const std::size_t at = s.find("@P@");
  if (at != std::string::npos) s.replace(at, 3, path);
  return s;
}

TEST(CheckProfile, GoodAndBadProfilesGetTheClientsVerdict) {
  const std::string T = "@TODAY@";
  // The key rows step down through the choices one at a time: the member named by the key entry,
  // today's, the newest date, the only one, the first. Dates are day.month.year, so 01.01.2005
  // must beat 31.12.2004, although it comes first when compared as text. The 31.12.2099 member
  // shows that today's key wins even over a later date.
  const Case cases[] = {
      {"the key entry names a member",
       {{"client.conf", CONF + "key=/etc/vpn/mine.key\ntun_if=stX\n"}, {"keys/01.01.2005.key", KEY}, {"keys/mine.key", KEY}},
       {},
       {"profile:       @P@", "server:        198.18.0.1:443", "TUN name:      stX (tun_if of client.conf)",
        "key member:    keys/mine.key (named by the key entry of client.conf)", "key entry:     /etc/vpn/mine.key",
        "mode:          full (routing lists: none)", "client-only keys in client.conf:", "  server=198.18.0.1:443",
        "  tun_if=stX", "  key=/etc/vpn/mine.key",
        "verdict:       vpn_client --profile would start with this profile"},
       ""},
      {"today's key before the newest",
       {{"client.conf", "server=198.18.0.1\n"}, {"keys/31.12.2099.key", KEY}, {T, KEY}},
       {},
       {"server:        198.18.0.1:41678 (default port)", "TUN name:      tun0 (default)",
        "key member:    @TODAY@ (today's key (UTC date))", "key entry:     (not set)"},
       ""},
      {"the newest by date",
       {{"client.conf", CONF}, {"keys/31.12.2004.key", KEY}, {"keys/01.01.2005.key", KEY}, {"keys/15.06.2004.key", KEY}},
       {},
       {"key member:    keys/01.01.2005.key (the newest by the date in its name)"},
       ""},
      {"the only member",
       {{"client.conf", CONF}, {"keys/anything.key", KEY}},
       {},
       {"key member:    keys/anything.key (the only key member)"},
       ""},
      {"no dated name: the first",
       {{"client.conf", CONF}, {"keys/x.key", KEY}, {"keys/y.key", KEY}},
       {},
       {"key member:    keys/x.key (the first key member (no name holds a date))"},
       ""},
      {"on_date without the network falls back as the client does",
       {{"client.conf", CONF + "key=on_date\n"}, {"keys/31.12.2099.key", KEY}, {T, KEY}},
       {},
       {"key member:    @TODAY@ (today's key (UTC date))",
        "key entry:     on_date (the online date is not fetched here: with the date source up the client first "
        "tries keys/<online date>.key)"},
       ""},
      {"VPN_TUN wins over tun_if, and lists.conf makes whitelist mode",
       {{"client.conf", CONF + "tun_if=stX\n"}, {"keys/a.key", KEY}, {"lists.conf", "mode=whitelist\nvpn_ip=198.18.0.0/15\n"}},
       {"VPN_TUN=stEnv"},
       {"TUN name:      stEnv (VPN_TUN)",
        "mode:          whitelist (routing lists: mode=whitelist zones=3 bypass_domains=0 bypass_ips=0 vpn_domains=0 "
        "vpn_ips=1)"},
       ""},
      {"blacklist mode",
       {{"client.conf", CONF}, {"keys/a.key", KEY}, {"lists.conf", "bypass_ip=198.18.5.0/24\n"}},
       {},
       {"mode:          blacklist (routing lists: mode=blacklist zones=3 bypass_domains=0 bypass_ips=1 "
        "vpn_domains=0 vpn_ips=0)"},
       ""},
      {"no client.conf", {{"keys/a.key", KEY}}, {}, {}, "Error: failed to read client.conf from @P@\n"},
      {"an empty client.conf", {{"client.conf", ""}, {"keys/a.key", KEY}}, {}, {},
       "Error: failed to read client.conf from @P@\n"},
      {"no key member", {{"client.conf", CONF}, {"other/a.key", KEY}}, {}, {}, "Error: failed to load key from @P@\n"},
      {"an empty key member", {{"client.conf", CONF}, {"keys/empty.key", ""}}, {}, {},
       "Error: failed to load key from @P@\n"},
      {"only a link", {{"client.conf", CONF}, {"keys/a.key", "keys/b.key", Kind::Symlink}}, {}, {},
       "Error: failed to load key from @P@\n"},
      {"two lists.conf",
       {{"client.conf", CONF}, {"keys/a.key", KEY}, {"lists.conf", ""}, {"lists.conf", ""}},
       {},
       {},
       "[lists] не удалось прочитать lists.conf из профиля: нарушение безопасности архива\n"},
      {"a lists.conf the parser refuses",
       {{"client.conf", CONF}, {"keys/a.key", KEY}, {"lists.conf", "mode=whitelist\n"}},
       {},
       {},
       "[lists] lists.conf: mode=whitelist требует хотя бы один vpn_domain или vpn_ip\n"},
      {"a tun_if no interface can have", {{"client.conf", CONF + "tun_if=a b\n"}, {"keys/a.key", KEY}}, {}, {},
       "Error: invalid TUN interface name 'a b': 1 to 15 letters, digits, '-', '_' or '.'\n"},
      {"a server that is no address", {{"client.conf", "server=vpn.example.com\n"}, {"keys/a.key", KEY}}, {}, {},
       "failed to parse client conf: (profile)\n"},
      {"the label of VPN_CLIENT_CONF", {{"client.conf", "server=vpn.example.com\n"}, {"keys/a.key", KEY}},
       {"VPN_CLIENT_CONF=my.conf"}, {}, "failed to parse client conf: my.conf\n"},
  };
  for (const Case &c : cases) {
    // All rows share one test, so the trace is what tells which row a failure belongs to.
    SCOPED_TRACE(c.what);
    for (int attempt = 0; attempt < 2; ++attempt) {  // again if the UTC day turned meanwhile
      TempDir dir;
      const std::string today = today_key();
      // A copy, because the marker in the row must survive for a second attempt, which may need
      // another date.
      std::vector<Entry> entries = c.entries;
      for (Entry &e : entries)
        if (e.name == T) e.name = today;
      const std::string path = dir / "p.tar.gz";
      write_archive(path, entries);
      // The row's settings go after the bare names, as in VPN_TUN, VPN_CLIENT_CONF, VPN_TUN=stEnv.
      std::vector<std::string> env = CLEAN_ENV;
      env.insert(env.end(), c.env.begin(), c.env.end());
      const Result r = run_tool(dir, {"check-profile", path}, env);
      // If midnight passed during the run, the archive may hold yesterday's name, so the result is
      // dropped unread and everything is built anew. The second attempt is judged whatever the
      // date.
      if (today != today_key() && attempt == 0) continue;
      // A refusal must leave standard output empty: no part of the report may appear before the
      // error.
      if (!c.err.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, with_path(c.err, path));
        break;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // Each search starts where the last match began, so the lines must appear in order but
      // others may stand between them. The added newline pins the end of the line: "mode: full"
      // with more text after it would not match.
      std::size_t from = 0;
      for (std::string l : c.lines) {
        const std::size_t at = l.find(T);
        if (at != std::string::npos) l.replace(at, T.size(), today);
        const std::size_t found = r.out.find(with_path(l, path) + "\n", from);
        EXPECT_NE(found, std::string::npos) << "no line '" << l << "' (in order) in:\n" << r.out;
        // After a miss the position stays, so the lines that follow are still looked for and
        // reported on their own.
        if (found != std::string::npos) from = found;
      }
      break;
    }
  }
}

// The three sources of the client: a path, a name in the profile store, standard input.
TEST(CheckProfile, SourcesAsTheClientFindsThem) {
  TempDir dir;
  // A home inside the temporary directory keeps the profiles of whoever runs the test out of the
  // lookup.
  const std::string home = dir / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::string store = home + "/.config/vexlon/profiles";
  ASSERT_EQ(vpn::test::run("mkdir -p '" + store + "'"), 0);
  write_archive(store + "/work.tar.gz", {{"client.conf", CONF}, {"keys/a.key", KEY}});
  const std::vector<std::string> env = {"VPN_TUN", "VPN_CLIENT_CONF", "HOME=" + home};

  // The bare name "work" must resolve to work.tar.gz in the store. Only the first line of the
  // report is compared, since it shows which source was used.
  Result r = run_tool(dir, {"check-profile", "work"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "profile:       " + store + "/work.tar.gz");

  r = run_tool(dir, {"check-profile", "nosuch"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: profile not found: nosuch\n");

  // The bare HOME takes the variable away. The profile still exists, but without a home the store
  // cannot be located, which must read differently from a profile that is not found.
  r = run_tool(dir, {"check-profile", "work"}, {"VPN_TUN", "HOME"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot determine config directory\n");

  // The last argument of run_tool names the file fed to standard input; the report then shows
  // (stdin) in place of a path.
  r = run_tool(dir, {"check-profile", "-"}, env, store + "/work.tar.gz");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "profile:       (stdin)");

  // Empty input gets no message of its own: it ends as an archive without a readable client.conf.
  r = run_tool(dir, {"check-profile", "-"}, env, "/dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to read client.conf from (stdin)\n");
}

TEST(CheckProfile, NeedsExactlyOneArgument) {
  TempDir dir;
  // None, two, and one empty argument: the empty string counts as missing. The first list spells
  // out its type because the compiler cannot deduce an element type from nested braces alone.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"check-profile"}, {"check-profile", "a", "b"}, {"check-profile", ""}}) {
    const Result r = run_tool(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: check-profile needs exactly one ARCHIVE, NAME or -\nRun 'vpn_tool --help' for usage.\n");
  }
}

}  // namespace
