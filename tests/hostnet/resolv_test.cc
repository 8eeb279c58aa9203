// DNS settings for the tunnel against a scratch resolv.conf, backup and manager socket:
// what is written, that the original comes back byte for byte with its mode (a link as a
// link), after a clean stop and from the backup alone after a crash, and that a damaged or
// planted backup is never believed. The resolver manager is a listening socket and a
// recording resolvectl stand-in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/common.h"
#include "hostnet/hostnet.h"
#include "hostnet/resolv.h"
#include "hostnet_test_util.h"

namespace vpn {
namespace {

using hostnet_test::read_file;
using hostnet_test::write_file;

// Drives resolv_apply, resolv_restore and resolv_recover against real files in a fresh directory
// per test, so the system's own resolver settings stay out of it. A typical test puts some
// original at conf, applies servers, checks conf and the backup, then goes back by one of two
// roads: resolv_restore with the resolv_saved that apply filled in, or resolv_recover with only
// the backup on disk. A backup still in place makes the next apply refuse, so steps sharing a
// directory must clear it first. Where a manager socket answers, the recorded resolvectl calls are
// checked instead of conf's new text.
resolv_servers servers_of(std::initializer_list<const char *> list) {
  resolv_servers s{};
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void; a
  // refused address is reported and the loop goes on.
  for (const char *a : list) EXPECT_EQ(resolv_servers_add(&s, a), 0) << a;
  return s;
}

class HostnetResolv : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/dn_resolv_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    conf = dir + "/resolv.conf";
    backup = dir + "/zq58_dn0.resolv.conf";
    sock = dir + "/manager.sock";
    // Filled in last, once the three strings have their final values; a later change to them would
    // not reliably reach place.
    place = resolv_place{conf.c_str(), backup.c_str(), sock.c_str()};
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing out of the teardown.
    std::filesystem::remove_all(dir, ec);
  }
  std::string link_target() const {
    char buf[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length. An error,
    // such as conf not being a link, gives an empty string.
    const ssize_t n = ::readlink(conf.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }
  // The whole st_mode, type bits included, of the name itself: lstat does not follow a link. A
  // missing path gives 0, which matches no S_IS* test.
  mode_t mode_of(const std::string &path) const {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }
  // lstat makes a dangling link count as existing; stat would call it missing.
  bool exists(const std::string &path) const {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::string dir, conf, backup, sock;
  resolv_place place{};
};

TEST(HostnetResolvServers, OnlyNumericServerAddressesInCanonicalForm) {
  struct Case {
    const char *text;
    const char *canonical;  // null: refused
  } cases[] = {
      {"198.18.2.53", "198.18.2.53"}, {"FD00:0:0::53", "fd00::53"}, {"::ffff:198.18.2.53", "::ffff:198.18.2.53"},
      {"0.0.0.0", nullptr},           {"::", nullptr},              {"", nullptr},
      {"dns.example", nullptr},       {"198.18.2.53 ", nullptr},    {"198.18.2.53\nnameserver 1.1.1.1", nullptr},
      {"198.18.2", nullptr},          {"[fd00::53]", nullptr},      {"fe80::1%eth0", nullptr},
  };
  // Each text goes into an empty list, so a refusal must leave count at 0 and an accepted one must
  // land in slot 0. The text with a newline matters most: written out as it stands, it would add a
  // nameserver line of its own.
  for (const Case &k : cases) {
    resolv_servers s{};
    const int r = resolv_servers_add(&s, k.text);
    if (k.canonical == nullptr) {
      EXPECT_NE(r, 0) << k.text;
      EXPECT_EQ(s.count, 0u);
    } else {
      ASSERT_EQ(r, 0) << k.text;
      EXPECT_STREQ(s.text[0], k.canonical);
    }
  }
  resolv_servers s = servers_of({"198.18.2.1", "198.18.2.2", "fd00::3"});
  // The family is stored as the IP version, 4 or 6, not as an AF_ constant.
  EXPECT_EQ(s.family[2], 6);
  EXPECT_NE(resolv_servers_add(&s, "198.18.2.4"), 0);  // three at most
}

// Every kind of original, put back after a clean stop and, with nothing but the backup,
// after a crash.
TEST_F(HostnetResolv, OriginalComesBackExactly) {
  // The explicit length carries the string past its NUL, where a plain C string would stop: 33
  // bytes of two lines, the NUL, then 13 bytes of the comment, 47 in all and no newline at the
  // end.
  const std::string odd("search lan\nnameserver 198.18.0.1\n\0# no final newline", 47);
  // original selects how conf is prepared and is also what apply must report; target matters only
  // for the link and mode only for the regular files.
  struct Case {
    const char *name;
    int original;
    const char *target;  // link target (relative, dangling on purpose)
    mode_t mode;
  } cases[] = {
      {"regular", RESOLV_ORIG_REGULAR, nullptr, 0640},
      {"setgid-exec", RESOLV_ORIG_REGULAR, nullptr, 02755},
      {"link", RESOLV_ORIG_LINK, "../run/systemd/resolve/stub-resolv.conf", 0},
      {"missing", RESOLV_ORIG_MISSING, nullptr, 0},
  };
  const resolv_servers s = servers_of({"198.18.2.53", "fd00::53"});
  // All eight rounds share one directory, so each depends on the round before having removed its
  // backup; otherwise apply would return -EEXIST.
  for (bool crash : {false, true}) {
    for (const Case &k : cases) {
      SCOPED_TRACE(std::string(k.name) + (crash ? " after a crash" : " after a clean stop"));
      std::error_code ec;
      // Removes a link itself, not its target, and a conf that is already missing is no error.
      std::filesystem::remove(conf, ec);
      const std::string target_file = dir + "/target";
      if (k.original == RESOLV_ORIG_REGULAR) {
        write_file(conf, odd);
        // chmod ignores the umask, and it follows the write because writing to a file can clear
        // its setgid bit.
        ASSERT_EQ(::chmod(conf.c_str(), k.mode), 0);
      } else if (k.original == RESOLV_ORIG_LINK) {
        ASSERT_EQ(::symlink(k.target, conf.c_str()), 0);
      }
      const mode_t mode_before = mode_of(conf);

      resolv_saved saved;
      ASSERT_EQ(resolv_apply(place, "dn0", s, &saved), 0);
      EXPECT_EQ(saved.method, RESOLV_VIA_FILE);
      EXPECT_EQ(saved.original, k.original);
      // A regular file of ours replaced whatever stood there; a link was not written through.
      EXPECT_TRUE(S_ISREG(mode_of(conf)));
      // The mask drops the file type but keeps setuid, setgid and sticky, so the 02755 original
      // must not pass its setgid bit on to the new file.
      EXPECT_EQ(mode_of(conf) & 07777, 0644u);
      EXPECT_EQ(read_file(conf), resolv_conf_text("dn0", s));
      // The line above compares with the library's own text; this literal would still catch a
      // mistake in that text, such as servers missing or out of order.
      EXPECT_NE(read_file(conf).find("nameserver 198.18.2.53\nnameserver fd00::53\n"), std::string::npos);
      EXPECT_EQ(mode_of(backup) & 07777, 0600u);

      if (crash) {
        resolv_saved read_back;
        // saved is not handed over here, so everything put back has to come from the backup; saved
        // serves only to check what was read.
        ASSERT_EQ(resolv_recover(place, &read_back), RESOLV_RESTORED);
        EXPECT_EQ(read_back.content, saved.content);
        EXPECT_EQ(read_back.mode, saved.mode);
      } else {
        ASSERT_EQ(resolv_restore(place, saved), RESOLV_RESTORED);
      }
      EXPECT_FALSE(exists(backup));
      if (k.original == RESOLV_ORIG_REGULAR) {
        EXPECT_EQ(read_file(conf), odd);
        // Compares type and permission bits together, so 02755 has to come back with its setgid
        // bit.
        EXPECT_EQ(mode_of(conf), mode_before);
      } else if (k.original == RESOLV_ORIG_LINK) {
        EXPECT_TRUE(S_ISLNK(mode_of(conf)));
        // The link's text is compared as stored, so a target made absolute or resolved on the way
        // would fail.
        EXPECT_EQ(link_target(), k.target);
      } else {
        EXPECT_FALSE(exists(conf));
      }
      // No temporary file stays behind.
      std::size_t files = 0;
      for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir)) ++files;
      // Only conf itself may remain: one entry for a file or a link, none when there was no
      // original. A leftover backup would be counted too.
      EXPECT_EQ(files, k.original == RESOLV_ORIG_MISSING ? 0u : 1u);
    }
  }
}

TEST_F(HostnetResolv, AFileSomeoneElseWroteMeanwhileIsKept) {
  write_file(conf, "nameserver 198.18.0.1\n");
  resolv_saved saved;
  ASSERT_EQ(resolv_apply(place, "dn0", servers_of({"198.18.2.53"}), &saved), 0);
  write_file(conf, "nameserver 198.18.0.99\n");  // a DHCP client, say
  // The newer text wins over both ours and the original. The backup goes all the same, so a later
  // recovery cannot put the old servers over it.
  EXPECT_EQ(resolv_restore(place, saved), RESOLV_LEFT_CHANGED);
  EXPECT_EQ(read_file(conf), "nameserver 198.18.0.99\n");
  EXPECT_FALSE(exists(backup));
  EXPECT_EQ(resolv_recover(place, nullptr), RESOLV_NO_BACKUP);
}

TEST_F(HostnetResolv, RefusalsChangeNothing) {
  const resolv_servers s = servers_of({"198.18.2.53"});
  resolv_saved saved;
  // An earlier run's backup not yet put back is the only copy of the true original.
  write_file(conf, "nameserver 198.18.0.1\n");
  write_file(backup, "earlier\n", 0600);
  // The backup's mere presence is enough to refuse: "earlier" is no valid backup text, yet it must
  // survive untouched.
  EXPECT_EQ(resolv_apply(place, "dn0", s, &saved), -EEXIST);
  EXPECT_EQ(read_file(conf), "nameserver 198.18.0.1\n");
  EXPECT_EQ(read_file(backup), "earlier\n");
  // Without this the next apply would stop at -EEXIST and never show the size check.
  ASSERT_EQ(::unlink(backup.c_str()), 0);

  // One byte over the limit, the smallest size that must be refused.
  write_file(conf, std::string(RESOLV_TEXT_MAX + 1, '#'));
  EXPECT_EQ(resolv_apply(place, "dn0", s, &saved), -EFBIG);
  EXPECT_EQ(read_file(conf).size(), RESOLV_TEXT_MAX + 1);
  EXPECT_FALSE(exists(backup));

  ASSERT_EQ(::unlink(conf.c_str()), 0);
  ASSERT_EQ(::mkfifo(conf.c_str(), 0644), 0);  // opening it for reading would block
  // The same code as for an existing backup, but the backup was removed above, so here it can only
  // come from the FIFO.
  EXPECT_EQ(resolv_apply(place, "dn0", s, &saved), -EEXIST);
  EXPECT_TRUE(S_ISFIFO(mode_of(conf)));
  EXPECT_FALSE(exists(backup));

  // Nowhere to write the new file: the backup goes again.
  ASSERT_EQ(::unlink(conf.c_str()), 0);
  const std::string nodir = dir + "/gone/resolv.conf";
  const resolv_place bad{nodir.c_str(), backup.c_str(), sock.c_str()};
  // The parent directory does not exist, while the backup path is good. Only the sign is checked,
  // not which error it is.
  EXPECT_LT(resolv_apply(bad, "dn0", s, &saved), 0);
  EXPECT_FALSE(exists(backup));

  EXPECT_EQ(resolv_apply(place, "bad name", s, &saved), -EINVAL);
  EXPECT_EQ(resolv_apply(place, "dn0", resolv_servers{}, &saved), -EINVAL);
  // Filled in by hand, past the checks of resolv_servers_add: apply has to check the list again,
  // or the newline would put a search line into the file.
  resolv_servers forged{};
  forged.count = 1;
  forged.family[0] = 4;
  std::snprintf(forged.text[0], sizeof forged.text[0], "1.1.1.1\nsearch x");
  EXPECT_EQ(resolv_apply(place, "dn0", forged, &saved), -EINVAL);
  // conf was unlinked before these calls, so its absence shows that none of them wrote it.
  EXPECT_FALSE(exists(conf));
}

TEST_F(HostnetResolv, BackupTextRoundTripsAndDamageIsRefused) {
  resolv_saved s;
  s.method = RESOLV_VIA_FILE;
  std::snprintf(s.tun, sizeof s.tun, "dn0");
  s.servers = servers_of({"198.18.2.53", "fd00::53"});
  s.original = RESOLV_ORIG_REGULAR;
  s.mode = 0640;
  s.uid = 0;
  s.gid = 4;
  // Eight bytes holding the "--" mark line and a NUL: the parser must end the header at the first
  // mark and take the body by its size, not by searching or by string length.
  s.content = std::string("a\n--\nb\0c", 8);
  const std::string text = resolv_backup_text(s);
  resolv_saved back;
  ASSERT_EQ(resolv_backup_parse(text.data(), text.size(), &back), 0) << text;
  EXPECT_EQ(back.method, s.method);
  EXPECT_STREQ(back.tun, "dn0");
  EXPECT_EQ(back.servers.count, 2u);
  EXPECT_STREQ(back.servers.text[1], "fd00::53");
  EXPECT_EQ(back.mode, 0640u);
  EXPECT_EQ(back.gid, 4u);
  EXPECT_EQ(back.content, s.content);

  // Replaces the first match only. A pattern that is not found fails the test, so a change of
  // format cannot quietly leave a case undamaged.
  auto edit = [&](const std::string &from, const std::string &to) {
    std::string t = text;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  // Each entry spoils the one valid text in a single way. For the modes, 0648 has a digit that is
  // not octal, and 17777 is octal but above 07777; the list of four servers is one over the limit.
  const std::string damaged[] = {
      edit("backup 1", "backup 2"),
      text.substr(0, text.size() - 1),  // body cut short
      text + "x",                       // body longer than its size
      edit("tun=dn0", "tun=dn0;rm"),
      edit("tun=dn0\n", ""),
      edit("method=file", "method=shell"),
      edit("servers=198.18.2.53,fd00::53", "servers=198.18.2.53\nnameserver 1.1.1.1"),
      edit("servers=198.18.2.53,fd00::53", "servers=198.18.2.53,,fd00::53"),
      edit("servers=198.18.2.53,fd00::53", "servers=1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4"),
      edit("servers=198.18.2.53,fd00::53", "servers="),
      edit("original=regular", "original=fifo"),
      edit("mode=0640", "mode=0648"),
      edit("mode=0640", "mode=17777"),
      edit("uid=0", "uid=-1"),
      edit("size=8", "size=99999999"),
      edit("size=8\n", ""),
      edit("pid=", "color=1\npid="),
      text.substr(0, text.find("--\n")),  // no body mark
  };
  for (const std::string &d : damaged) {
    resolv_saved out;
    EXPECT_NE(resolv_backup_parse(d.data(), d.size(), &out), 0) << d;
  }
  resolv_saved m;
  // No original, mode or content is set: with the manager, resolv.conf is not replaced and there
  // is no file to put back.
  m.method = RESOLV_VIA_MANAGER;
  std::snprintf(m.tun, sizeof m.tun, "dn0");
  m.servers = s.servers;
  const std::string mt = resolv_backup_text(m);
  ASSERT_EQ(resolv_backup_parse(mt.data(), mt.size(), &back), 0) << mt;
  EXPECT_EQ(back.method, RESOLV_VIA_MANAGER);
  // Takes off the last three bytes, the closing "--\n", and puts the mark back after an added mode
  // line.
  const std::string with_file = mt.substr(0, mt.size() - 3) + "mode=0644\n--\n";
  EXPECT_NE(resolv_backup_parse(with_file.data(), with_file.size(), &back), 0);  // nothing to describe
  // A link target has to be a usable path.
  resolv_saved l = s;
  l.original = RESOLV_ORIG_LINK;
  // As a C string this target would end at the NUL, and the link would come back pointing to "a".
  l.content = std::string("a\0b", 3);
  const std::string lt = resolv_backup_text(l);
  EXPECT_NE(resolv_backup_parse(lt.data(), lt.size(), &back), 0);
}

TEST_F(HostnetResolv, UntrustedBackupIsLeftAlone) {
  write_file(conf, "nameserver 198.18.0.1\n");
  resolv_saved saved;
  ASSERT_EQ(resolv_apply(place, "dn0", servers_of({"198.18.2.53"}), &saved), 0);
  const std::string ours = read_file(conf);
  // Kept so that the same bytes can be put back at the end; their success there shows that the
  // refusals came from the damage and not from the text.
  const std::string good = read_file(backup);

  ASSERT_EQ(::chmod(backup.c_str(), 0622), 0);  // others could have written it
  EXPECT_EQ(resolv_recover(place, nullptr), -EBADMSG);
  EXPECT_EQ(read_file(conf), ours);
  // Mode put right again, so that in the next step the link is the only thing wrong.
  ASSERT_EQ(::chmod(backup.c_str(), 0600), 0);

  const std::string real = dir + "/real";
  // The link leads to a valid backup with the right mode, so the refusal must come from the link
  // itself.
  ASSERT_EQ(::rename(backup.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), backup.c_str()), 0);  // planted at the backup's name
  EXPECT_EQ(resolv_recover(place, nullptr), -EBADMSG);
  EXPECT_EQ(read_file(conf), ours);
  EXPECT_TRUE(S_ISLNK(mode_of(backup)));
  // Removes only the link; otherwise the next write would go through it into the real file.
  ASSERT_EQ(::unlink(backup.c_str()), 0);

  // Two bytes short, so the body no longer matches the size in its header.
  write_file(backup, good.substr(0, good.size() - 2), 0600);
  EXPECT_EQ(resolv_recover(place, nullptr), -EBADMSG);
  EXPECT_EQ(read_file(conf), ours);
  EXPECT_TRUE(exists(backup));  // kept for whoever looks into it

  write_file(backup, good, 0600);
  EXPECT_EQ(resolv_recover(place, nullptr), RESOLV_RESTORED);
  EXPECT_EQ(read_file(conf), "nameserver 198.18.0.1\n");
}

// A listening socket where the manager would answer.
class FakeManager {
 public:
  // Nothing ever calls accept: the kernel completes connections to a listening Unix socket on its
  // own while the backlog, here 8, has room, which is enough for a probe that only connects.
  explicit FakeManager(const std::string &path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    // bind creates the socket file and fails if the path already exists, so a test can have only
    // one manager per path.
    ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && ::listen(fd_.get(), 8) == 0;
  }
  [[nodiscard]] bool ok() const { return ok_; }
  // Closing the socket leaves its file behind, and connecting to it is then refused, as after a
  // manager that died.
  void stop() { fd_.close(); }

 private:
  UniqueFd fd_;
  bool ok_ = false;
};

TEST_F(HostnetResolv, ManagerGetsTheServersForTheLink) {
  hostnet_test::StubTools tools;
  ASSERT_TRUE(tools.ok());
  FakeManager manager(sock);
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(resolv_manager_runs(sock.c_str()));
  write_file(conf, "nameserver 198.18.0.1\n");
  // "lo": a link that exists, so the way back asks the manager to revert it.
  resolv_saved saved;
  ASSERT_EQ(resolv_apply(place, "lo", servers_of({"198.18.2.53", "fd00::53"}), &saved), 0);
  EXPECT_EQ(saved.method, RESOLV_VIA_MANAGER);
  // The order is part of the check: servers first, then the domain "~.", which in systemd-resolved
  // routes lookups for all names to this link.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"resolvectl dns lo 198.18.2.53 fd00::53", "resolvectl domain lo ~."}));
  EXPECT_EQ(read_file(conf), "nameserver 198.18.0.1\n");
  EXPECT_NE(read_file(backup).find("method=resolvectl\n"), std::string::npos);

  tools.clear_calls();
  // The link name is not passed in, so "lo" in the revert call must come from the backup.
  ASSERT_EQ(resolv_recover(place, nullptr), RESOLV_RESTORED);  // after a crash, from the backup
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"resolvectl revert lo"}));
  EXPECT_FALSE(exists(backup));

  // The link is gone (the next start removed a stale TUN): it took its settings along.
  tools.clear_calls();
  ASSERT_EQ(resolv_apply(place, "dn0", servers_of({"198.18.2.53"}), &saved), 0);
  // Drops the calls made by apply, so the empty list below speaks for the restore alone.
  tools.clear_calls();
  EXPECT_EQ(resolv_restore(place, saved), RESOLV_RESTORED);
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_FALSE(exists(backup));
}

TEST_F(HostnetResolv, ManagerThatRefusesOrIsGoneFallsBackToTheFile) {
  hostnet_test::StubTools tools;
  ASSERT_TRUE(tools.ok());
  write_file(conf, "nameserver 198.18.0.1\n");
  {
    FakeManager manager(sock);
    ASSERT_TRUE(manager.ok());
    // A rule is an exit status followed by the text of the calls it applies to: here "resolvectl
    // domain" fails with 1 while dns still succeeds.
    tools.set_rules("1 resolvectl domain");
    resolv_saved saved;
    ASSERT_EQ(resolv_apply(place, "lo", servers_of({"198.18.2.53"}), &saved), 0);
    EXPECT_EQ(saved.method, RESOLV_VIA_FILE);
    // The manager had already taken the servers when it refused the domain, so the link is
    // reverted before the file is used; otherwise half of the settings would stay behind.
    EXPECT_EQ(tools.calls(), (std::vector<std::string>{"resolvectl dns lo 198.18.2.53", "resolvectl domain lo ~.",
                                                       "resolvectl revert lo"}));
    // The backup must name the method really used in the end, or a recovery after a crash would
    // ask the manager and leave our file in place.
    EXPECT_NE(read_file(backup).find("method=file\n"), std::string::npos);
    ASSERT_EQ(resolv_restore(place, saved), RESOLV_RESTORED);
    manager.stop();
  }
  // The socket file of a manager that stopped: nobody answers.
  EXPECT_FALSE(resolv_manager_runs(sock.c_str()));
  EXPECT_FALSE(resolv_manager_runs((dir + "/none").c_str()));
  EXPECT_FALSE(resolv_manager_runs(conf.c_str()));  // not a socket
  tools.clear_calls();
  resolv_saved saved;
  ASSERT_EQ(resolv_apply(place, "lo", servers_of({"198.18.2.53"}), &saved), 0);
  EXPECT_EQ(saved.method, RESOLV_VIA_FILE);
  // The probe fails first, so resolvectl is not even tried.
  EXPECT_TRUE(tools.calls().empty());
  ASSERT_EQ(resolv_restore(place, saved), RESOLV_RESTORED);
  EXPECT_EQ(read_file(conf), "nameserver 198.18.0.1\n");
}

TEST(HostnetRunArgv, NoShellExitCodesAndTimeLimit) {
  hostnet_test::StubTools tools;
  ASSERT_TRUE(tools.ok());
  // Words a shell would act on. They must reach the program unchanged, one argument each, and the
  // touch must not run.
  const char *literal[] = {"resolvectl", "dns", "$(touch /tmp/dn_no_shell)", "a;b", nullptr};
  EXPECT_EQ(run_argv(literal, 5000), 0);
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"resolvectl dns $(touch /tmp/dn_no_shell) a;b"}));
  struct stat st;
  EXPECT_NE(::stat("/tmp/dn_no_shell", &st), 0);
  tools.set_rules("3 revert");
  const char *revert[] = {"resolvectl", "revert", "x", nullptr};
  // The program's own exit status is passed through, while a program that cannot be started and
  // one that runs out of time both give -1.
  EXPECT_EQ(run_argv(revert, 5000), 3);
  const char *missing[] = {"dn-no-such-program", nullptr};
  EXPECT_EQ(run_argv(missing, 5000), -1);
  const char *slow[] = {"sleep", "30", nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_argv(slow, 200), -1);
  // The limit is 200 ms and the program would sleep 30 s; a bound of 20 s leaves room for a busy
  // machine and still proves that the sleep was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // killed, not waited for
}

}  // namespace
}  // namespace vpn
