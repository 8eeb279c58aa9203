// vpn_client start-up in profile mode, run as the built binary: where the archive comes
// from, which key it picks, what its lists.conf gives, and the TUN name it settles on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/startup_fixture.h"

namespace vpn::client_test {
namespace {

using vpn::test::Entry;
using vpn::test::Kind;
using vpn::test::write_archive;
using vpn::test::write_file;

std::string profile_lines(const std::string &shown, const std::string &key = "keys/a.key") {
  return "[client] using profile: " + shown + "\n[client] key from profile: " + key + "\n";
}

class ProfileMode : public Startup {
 protected:
  // An archive in the scratch folder: client.conf and keys/a.key unless entries say otherwise.
  std::string archive(const std::string &name, std::vector<Entry> entries = {}, bool gzip = true) {
    if (entries.empty()) entries = {{"client.conf", CONF_TEXT}, {"keys/a.key", KEY_BYTES}};
    const std::string p = path(name);
    write_archive(p, entries, gzip);
    return p;
  }
};

TEST_F(ProfileMode, SourcesPathStoredNameAndStandardInput) {
  const std::string p = archive("p.tar.gz");
  EXPECT_TRUE(reached_run(run(launch({"--profile", p}))));
  EXPECT_EQ(run(launch({"--profile", p})).out, profile_lines(p) + NO_LISTS + STATUS_LINES);

  // A stored profile under HOME (the store creates its folders on the way).
  const std::string home = path("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::string env_home = "HOME=" + home;
  Result r = run(launch({"--profile", "work"}, {env_home}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: profile not found: work\n");
  const std::string stored = home + "/.config/vexlon/profiles/work.tar.gz";
  write_archive(stored, {{"client.conf", CONF_TEXT}, {"keys/s.key", KEY_BYTES}});
  r = run(launch({"--profile", "work"}, {env_home}));
  EXPECT_TRUE(reached_run(r));
  EXPECT_EQ(r.out, profile_lines(stored, "keys/s.key") + NO_LISTS + STATUS_LINES);
  for (const std::string bad : {"../work", "wo/rk"}) {
    r = run(launch({"--profile", bad}, {env_home}));
    EXPECT_EQ(r.err, "Error: profile not found: " + bad + "\n");
  }
  // A readable file of that name in the current folder wins over the stored profile.
  archive("work", {{"client.conf", CONF_TEXT}, {"keys/here.key", KEY_BYTES}});
  r = run(launch({"--profile", "work"}, {env_home}));
  EXPECT_EQ(r.out, profile_lines("work", "keys/here.key") + NO_LISTS + STATUS_LINES);
  // Without HOME there is no store.
  r = run(launch({"--profile", "elsewhere"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot determine config directory\n");

  // Standard input, copied once into /tmp and removed again.
  Launch s = launch({"--profile", "-"});
  s.stdin_path = p;
  r = run(s);
  EXPECT_TRUE(reached_run(r));
  EXPECT_EQ(r.out, profile_lines("(stdin)") + NO_LISTS + STATUS_LINES);
  EXPECT_TRUE(stdin_copies().empty());
}

TEST_F(ProfileMode, StandardInputLeavesNoCopyOnAnyFailure) {
  write_file(path("empty"), "");
  write_file(path("junk"), vpn::test::random_bytes(5000));
  archive("no_conf.tar.gz", {{"keys/a.key", KEY_BYTES}});
  archive("empty_conf.tar.gz", {{"client.conf", ""}, {"keys/a.key", KEY_BYTES}});
  archive("no_key.tar.gz", {{"client.conf", CONF_TEXT}});
  archive("two_lists.tar.gz",
          {{"client.conf", CONF_TEXT}, {"keys/a.key", KEY_BYTES}, {"lists.conf", ""}, {"lists.conf", ""}});
  archive("bad_lists.tar.gz", {{"client.conf", CONF_TEXT}, {"keys/a.key", KEY_BYTES}, {"lists.conf", "mode=whitelist\n"}});
  archive("bad_server.tar.gz", {{"client.conf", "server=nowhere\n"}, {"keys/a.key", KEY_BYTES}});
  struct Case {
    std::string input;
    std::string err;
  } cases[] = {
      {path("empty"), "Error: failed to read client.conf from (stdin)\n"},
      {path("junk"), "Error: failed to read client.conf from (stdin)\n"},
      {path("no_conf.tar.gz"), "Error: failed to read client.conf from (stdin)\n"},
      {path("empty_conf.tar.gz"), "Error: failed to read client.conf from (stdin)\n"},
      {path("no_key.tar.gz"), "Error: failed to load key from (stdin)\n"},
      {path("two_lists.tar.gz"), "[lists] не удалось прочитать lists.conf из профиля: нарушение безопасности архива\n"},
      {path("bad_lists.tar.gz"), "[lists] lists.conf: mode=whitelist требует хотя бы один vpn_domain или vpn_ip\n"},
      {path("bad_server.tar.gz"), "failed to parse client conf: (profile)\n"},
      {dir(), "Error: failed to read profile from stdin\n"},  // a folder: every read fails
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    Launch s = launch({"--profile", "-"});
    s.stdin_path = c.input;
    const Result r = run(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(stdin_copies().empty()) << "a copy of standard input was left in /tmp";
  }
}

// Which key member a profile yields, in the order: client.conf's key entry, today's UTC
// key, the only or newest key, the first one.
TEST_F(ProfileMode, KeySelectionOrder) {
  DateServer server(date_response("Thu, 05 Jun 2025 23:59:59 GMT"));
  const std::string server_url = "VPN_DATE_URL=" + server.url();
  const std::string T = "@TODAY@";  // stands for keys/<today's UTC date>.key
  struct Case {
    const char *what;
    std::string key_entry;  // empty: none
    std::vector<std::string> keys;
    std::string expected;   // empty: no key
    bool online = false;
  } cases[] = {
      // A member counts only when the reader would deliver it: links never are.
      {"the key entry names a link", "link.key", {"@link:keys/link.key", "keys/01.01.2005.key"}, "keys/01.01.2005.key"},
      {"today's key is a link", "", {"@link:" + T, "keys/01.01.2005.key"}, "keys/01.01.2005.key"},
      {"the newest is a hard link", "", {"keys/01.01.2005.key", "@hard:keys/31.12.2099.key"}, "keys/01.01.2005.key"},
      {"a name that leaves keys/", "", {"keys/../keys/31.12.2099.key", "keys/01.01.2005.key"}, "keys/01.01.2005.key"},
      {"a name the reader normalises", "", {"./keys//03.03.2005.key", "keys/01.01.2005.key"}, "keys/03.03.2005.key"},
      {"only links", "", {"@link:keys/a.key"}, ""},
      {"the key entry first", "mine.key", {"keys/mine.key", T, "keys/31.12.2099.key"}, "keys/mine.key"},
      {"its directory is ignored", "/etc/some/mine.key", {"keys/31.12.2099.key", "keys/mine.key"}, "keys/mine.key"},
      {"an entry without .key names nothing", "mine", {"keys/mine", "keys/01.01.2005.key"}, "keys/01.01.2005.key"},
      {"a missing entry falls back to today", "gone.key", {"keys/31.12.2099.key", T}, T},
      {"on_date takes the online date", "on_date", {T, "keys/05.06.2025.key"}, "keys/05.06.2025.key", true},
      {"on_date unavailable falls back quietly", "on_date", {"keys/31.12.2099.key", T}, T},
      {"lon_date", "keys/lon_date", {"keys/31.12.2099.key", T}, T},
      {"no entry: today's key", "", {"keys/31.12.2099.key", T}, T},
      {"no entry, no today: the newest", "", {"keys/31.12.2004.key", "keys/01.01.2005.key", "keys/15.06.2004.key"},
       "keys/01.01.2005.key"},
      {"one member whatever its name", "", {"keys/anything.key"}, "keys/anything.key"},
      {"no dated names: the first", "", {"keys/x.key", "keys/y.key"}, "keys/x.key"},
      {"equal dates: the first", "", {"keys/1.1.2005.key", "keys/01.01.2005.key"}, "keys/1.1.2005.key"},
      {"a leading ./ is dropped", "", {"./keys/02.02.2005.key", "keys/01.01.2005.key"}, "keys/02.02.2005.key"},
      {"only keys/*.key counts", "", {"keys/02.02.2005.txt", "other/03.03.2005.key", "keys/b.key"}, "keys/b.key"},
      {"no key member", "", {"other/a.key"}, ""},
      {"an empty key member", "", {"keys/empty.key"}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (int attempt = 0; attempt < 2; ++attempt) {  // again if the UTC day turned meanwhile
      const std::string today = "keys/" + utc_date(1);
      std::vector<Entry> entries{{"client.conf", std::string(CONF_TEXT) + (c.key_entry.empty() ? "" : "key=" + c.key_entry + "\n")}};
      for (std::string k : c.keys) {
        Kind kind = Kind::File;
        std::string data = KEY_BYTES;
        if (k.rfind("@link:", 0) == 0 || k.rfind("@hard:", 0) == 0) {
          kind = k[1] == 'l' ? Kind::Symlink : Kind::Hardlink;
          data = "keys/01.01.2005.key";  // the link target
          k = k.substr(6);
        }
        const std::string name = k == T ? today : k;
        entries.push_back({name, name == "keys/empty.key" ? "" : data, kind});
      }
      const std::string p = archive("k.tar.gz", entries);
      std::vector<std::string> env;
      if (c.online) env.push_back(server_url);
      const Result r = run(launch({"--profile", p}, env));
      if (utc_date(1) != today.substr(5) && attempt == 0) continue;
      if (c.expected.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: failed to load key from " + p + "\n");
      } else {
        EXPECT_TRUE(reached_run(r));
        EXPECT_EQ(r.out, profile_lines(p, c.expected == T ? today : c.expected) + NO_LISTS + STATUS_LINES);
      }
      break;
    }
  }
}

TEST_F(ProfileMode, OnlyTheFirst64KeyMembersAreConsidered) {
  std::vector<Entry> entries{{"client.conf", CONF_TEXT}};
  for (int i = 0; i < 64; ++i) entries.push_back({"keys/01.01." + std::to_string(1901 + i) + ".key", KEY_BYTES});
  entries.push_back({"keys/01.01.2099.key", KEY_BYTES});  // newest, but the 65th
  const std::string p = archive("many.tar.gz", entries);
  Result r = run(launch({"--profile", p}));
  EXPECT_TRUE(reached_run(r));
  EXPECT_EQ(r.out, profile_lines(p, "keys/01.01.1964.key") + NO_LISTS + STATUS_LINES);

  entries.erase(entries.begin() + 1);  // now it is the 64th
  const std::string q = archive("fewer.tar.gz", entries);
  r = run(launch({"--profile", q}));
  EXPECT_EQ(r.out, profile_lines(q, "keys/01.01.2099.key") + NO_LISTS + STATUS_LINES);
}

TEST_F(ProfileMode, ListsConfResultsAndReasons) {
  const std::string none_loaded = "[client] routing lists: mode=blacklist zones=3 bypass_domains=0 bypass_ips=0 "
                                  "vpn_domains=0 vpn_ips=0\n";
  const std::string whitelist = "[client] routing lists: mode=whitelist zones=3 bypass_domains=0 bypass_ips=0 "
                                "vpn_domains=0 vpn_ips=1\n";
  std::string big(1048577, '#');
  big[1000] = '\n';
  std::string limit = big.substr(0, 1048576);
  for (std::size_t i = 1000; i < limit.size(); i += 1000) limit[i] = '\n';
  const std::string fail = "[lists] не удалось прочитать lists.conf из профиля: ";
  struct Case {
    const char *what;
    std::vector<Entry> lists;  // entries after client.conf and the key
    std::string out;           // the lists line; empty: failure with err
    std::string err;
  } cases[] = {
      {"no member", {}, NO_LISTS, ""},
      {"an empty member", {{"lists.conf", ""}}, none_loaded, ""},
      {"whitelist", {{"lists.conf", "mode=whitelist\nvpn_ip=198.18.0.0/15\n"}}, whitelist, ""},
      {"switched off", {{"lists.conf", "enabled=no\n"}}, "[client] routing lists: disabled\n", ""},
      {"up to the first NUL", {{"lists.conf", std::string("mode=whitelist\nvpn_ip=198.18.0.1\n\0junk=", 39)}},
       whitelist, ""},
      {"exactly 1 MiB", {{"lists.conf", limit}}, none_loaded, ""},
      {"beside a key of 1 MiB", {{"keys/b.key", std::string(1048576, 'b')}, {"lists.conf", ""}}, none_loaded, ""},
      {"./lists.conf", {{"./lists.conf", ""}}, none_loaded, ""},
      {"a link is not the member", {{"lists.conf", "client.conf", Kind::Symlink}}, NO_LISTS, ""},
      {"whitelist without entries", {{"lists.conf", "mode=whitelist\n"}}, "",
       "[lists] lists.conf: mode=whitelist требует хотя бы один vpn_domain или vpn_ip\n"},
      {"a bad line", {{"lists.conf", "\n# c\nbad line\n"}}, "",
       "[lists] lists.conf:3: ожидается строка 'ключ=значение'\n"},
      {"two members", {{"lists.conf", ""}, {"lists.conf", ""}}, "", fail + "нарушение безопасности архива\n"},
      {"a member and ./ its twin", {{"lists.conf", ""}, {"./lists.conf", ""}}, "",
       fail + "нарушение безопасности архива\n"},
      {"over 1 MiB", {{"lists.conf", big}}, "", fail + "превышен допустимый размер файла\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries{{"client.conf", CONF_TEXT}, {"keys/a.key", KEY_BYTES}};
    entries.insert(entries.end(), c.lists.begin(), c.lists.end());
    const std::string p = archive("l.tar.gz", entries);
    const Result r = run(launch({"--profile", p}));
    if (!c.out.empty()) {
      EXPECT_TRUE(reached_run(r));
      EXPECT_EQ(r.out, profile_lines(p) + c.out + STATUS_LINES);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
    }
  }
  // A damaged tail after the members start-up already read: only the lists read meets it.
  const std::string t = archive("t.tar", {{"client.conf", CONF_TEXT + std::string("key=a.key\n")},
                                          {"keys/a.key", KEY_BYTES},
                                          {"filler", vpn::test::random_bytes(65536)},
                                          {"lists.conf", ""}},
                                false);
  ASSERT_EQ(::truncate(t.c_str(), 4 * 512 + 32768), 0);
  const Result r = run(launch({"--profile", t}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fail + "повреждённый архив\n");
}

TEST_F(ProfileMode, TunNameFromArgumentsEnvironmentTunIfOrTun0) {
  struct Case {
    const char *what;
    std::string conf_extra;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string tun;  // empty: refused
  } cases[] = {
      {"neither: tun0", "", {}, {}, "tun0"},
      {"tun_if", "tun_if=tunP\n", {}, {}, "tunP"},
      {"the last tun_if", "tun_if=tunA\ntun_if = tunB \n", {}, {}, "tunB"},
      {"an argument wins", "tun_if=tunP\n", {"tunX"}, {}, "tunX"},
      {"VPN_TUN wins", "tun_if=tunP\n", {}, {"VPN_TUN=tunV"}, "tunV"},
      {"an empty VPN_TUN does not", "tun_if=tunP\n", {}, {"VPN_TUN="}, "tunP"},
      {"an empty argument does not", "tun_if=tunP\n", {""}, {"VPN_TUN=tunV"}, "tunP"},
      {"a tun_if of 16 characters is ignored", "tun_if=0123456789abcdef\n", {}, {}, "tun0"},
      {"a tun_if the interface rule refuses", "tun_if=a b\n", {}, {}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    clear_locks();
    const std::string p =
        archive("n.tar.gz", {{"client.conf", std::string(CONF_TEXT) + c.conf_extra}, {"keys/a.key", KEY_BYTES}});
    std::vector<std::string> args{"--profile", p};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(launch(args, c.env));
    if (c.tun.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: invalid TUN interface name 'a b': 1 to 15 letters, digits, '-', '_' or '.'\n");
      EXPECT_TRUE(lock_names("/run").empty());
    } else {
      EXPECT_TRUE(reached_run(r));
      EXPECT_EQ(lock_names("/run"), std::vector<std::string>{c.tun});
    }
  }
}

// The second argument, VPN_CLIENT_CONF or "(profile)" is what messages call client.conf.
TEST_F(ProfileMode, ClientConfLabel) {
  const std::string p = archive("b.tar.gz", {{"client.conf", "server=nowhere\n"}, {"keys/a.key", KEY_BYTES}});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string label;
  } cases[] = {
      {{"--profile", p}, {}, "(profile)"},
      {{"--profile", p}, {"VPN_CLIENT_CONF=mine.conf"}, "mine.conf"},
      {{"tunZ", "label.conf", "--profile", p}, {"VPN_CLIENT_CONF=mine.conf"}, "label.conf"},
  };
  for (const auto &c : cases) {
    const Result r = run(launch(c.args, c.env));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, profile_lines(p) + NO_LISTS + STATUS_LINES);
    EXPECT_EQ(r.err, "failed to parse client conf: " + c.label + "\n");
  }
}

}  // namespace
}  // namespace vpn::client_test
