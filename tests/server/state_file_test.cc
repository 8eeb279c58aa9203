// The server's state file: its text and the parser's refusals, the file written whole
// and read back with the checks on what stands at its name, and the owner told apart
// from a later process with the same PID.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hostnet/hostnet_test_util.h"
#include "server/state_file.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;
using hostnet_test::read_file;
using hostnet_test::write_file;

// Has the only form the parser takes for a boot id: 36 characters, lower-case hex with dashes. The
// malformed cases below vary exactly this.
constexpr const char *BOOT = "f2945e05-e9f8-450a-9f98-a2aec6617b82";

// A record with every optional part set. The settings go through server_conf_set, so they are
// parsed and checked like real configuration. NAT and subnet6 have to be there, because the parser
// refuses NAT changes without an interface and IPv6 changes without subnet6.
ServerStateRecord full_record() {
  ServerStateRecord r;
  r.owner = {4242, 1234567, BOOT, 4099};
  std::string err;
  EXPECT_EQ(server_conf_set(&r.cfg, "tun", "vpns0", &err), 0);
  EXPECT_EQ(server_conf_set(&r.cfg, "nat", "eth0", &err), 0);
  EXPECT_EQ(server_conf_set(&r.cfg, "subnet", "198.18.100.0/24", &err), 0);
  EXPECT_EQ(server_conf_set(&r.cfg, "subnet6", "fd00:198:18::/64", &err), 0);
  r.done = {true, true, true, true, true, true, true};
  return r;
}

// The exact bytes expected for full_record, including the order of the lines and of the names
// after done. Change the two together.
constexpr const char *FULL_TEXT =
    "vpn_server state 1\n"
    "pid=4242\n"
    "start=1234567\n"
    "boot=f2945e05-e9f8-450a-9f98-a2aec6617b82\n"
    "netns=4099\n"
    "tun=vpns0\n"
    "nat=eth0\n"
    "subnet=198.18.100.0/24\n"
    "subnet6=fd00:198:18::/64\n"
    "done=tun,forward4,nat4,mss4,forward6,nat6,mss6\n";

// The lines of a small valid file after the first, so a case changes only one thing.
const std::string HEAD = "vpn_server state 1\n";
// HEAD, OWNER and REST joined form the smallest file the parser accepts: nat and subnet6 may be
// missing, and done may be empty but not absent. The std::string around the first literal is
// needed because a literal and the BOOT pointer cannot be added.
const std::string OWNER = std::string("pid=7\nstart=99\nboot=") + BOOT + "\nnetns=1\n";
const std::string REST = "tun=vpns0\nsubnet=198.18.100.0/24\ndone=\n";

// Compares field by field, so a field added to the record must be added here too; otherwise its
// loss in a round trip goes unnoticed. The 16 bytes of subnet6 are compared even when has_subnet6
// is false.
bool same(const ServerStateRecord &a, const ServerStateRecord &b) {
  const HostChanges &x = a.done;
  const HostChanges &y = b.done;
  return a.owner.pid == b.owner.pid && a.owner.start_ticks == b.owner.start_ticks &&
         a.owner.boot_id == b.owner.boot_id && a.owner.netns_cookie == b.owner.netns_cookie &&
         a.cfg.tun == b.cfg.tun && a.cfg.nat_if == b.cfg.nat_if && a.cfg.subnet == b.cfg.subnet &&
         a.cfg.subnet_prefix == b.cfg.subnet_prefix && a.cfg.has_subnet6 == b.cfg.has_subnet6 &&
         std::equal(a.cfg.subnet6, a.cfg.subnet6 + 16, b.cfg.subnet6) && x.tun_created == y.tun_created &&
         x.forward4 == y.forward4 && x.forward6 == y.forward6 && x.nat4 == y.nat4 && x.mss4 == y.mss4 &&
         x.nat6 == y.nat6 && x.mss6 == y.mss6;
}

TEST(ServerStateText, WrittenAsDocumentedAndReadBack) {
  const ServerStateRecord r = full_record();
  // Writing and parsing are each checked against the fixed text, so a matching mistake in both
  // directions cannot cancel itself out.
  EXPECT_EQ(server_state_text(r), FULL_TEXT);
  ServerStateRecord back;
  std::string why;
  ASSERT_EQ(server_state_parse(FULL_TEXT, &back, &why), 0) << why;
  EXPECT_TRUE(same(back, r));

  // Without NAT, subnet6 or changes the optional lines are left out.
  ServerStateRecord small;
  ASSERT_EQ(server_state_parse(HEAD + OWNER + REST, &small, &why), 0) << why;
  // The same text must come out that went in, so the done line is written even when nothing was
  // changed.
  EXPECT_EQ(server_state_text(small), HEAD + OWNER + REST);
  EXPECT_EQ(server_state_changes_text(small.done), "nothing");
  EXPECT_EQ(server_state_changes_text(r.done),
            "TUN created, IPv4 forwarding switched on, IPv4 NAT rules, IPv4 MSS clamp, "
            "IPv6 forwarding switched on, IPv6 NAT rules, IPv6 MSS clamp");
}

TEST(ServerStateText, MalformedFilesAreRefusedWhole) {
  // Alone as long as the permitted file size, so the "too large" case exceeds 1024 bytes whatever
  // the length of the valid lines before it.
  const std::string pad(1024, 'x');
  // Several cases sit just past a limit. 4194305 is one more than 4194304, the highest PID limit
  // on Linux; 18446744073709551616 is 2^64, one more than 64 bits hold. The 21-digit start has the
  // value 1 and is refused for its length alone. The TUN name has 16 characters, while Linux
  // interface names have at most 15.
  struct Case {
    const char *what;
    // A std::string and not a C string, since one case contains a NUL. That piece is built with an
    // explicit length of 11 (nine characters, the NUL and the newline); without it the text would
    // end at the NUL.
    std::string text;
    const char *why;  // a part of the reason
  } cases[] = {
      {"empty", "", "cut short"},
      {"last line cut", HEAD + OWNER + "tun=vpns0\nsubnet=198.18.100.0/24\ndone=", "cut short"},
      {"other version", "vpn_server state 2\n" + OWNER + REST, "not a vpn_server state file"},
      {"another file", "[Unit]\nDescription=x\n", "not a vpn_server state file"},
      {"carriage return", HEAD + OWNER + "tun=vpns0\r\nsubnet=198.18.100.0/24\ndone=\n", "unexpected byte"},
      {"NUL byte", HEAD + OWNER + std::string("tun=vpns0\0\n", 11) + "subnet=198.18.100.0/24\ndone=\n",
       "unexpected byte"},
      {"high byte", HEAD + OWNER + "tun=vpn\xc3\xa9\nsubnet=198.18.100.0/24\ndone=\n", "unexpected byte"},
      {"too large", HEAD + OWNER + REST + "x" + pad + "\n", "larger than 1024 bytes"},
      {"blank line", HEAD + OWNER + "\n" + REST, "line without '='"},
      {"no '='", HEAD + OWNER + "tun vpns0\nsubnet=198.18.100.0/24\ndone=\n", "line without '='"},
      {"unknown key", HEAD + OWNER + REST + "owner=root\n", "unknown key 'owner'"},
      {"key twice", HEAD + OWNER + REST + "pid=8\n", "key 'pid' twice"},
      {"no pid", HEAD + std::string("start=99\nboot=") + BOOT + "\nnetns=1\n" + REST, "no pid"},
      {"no start", HEAD + std::string("pid=7\nboot=") + BOOT + "\nnetns=1\n" + REST, "no start"},
      {"no boot", HEAD + "pid=7\nstart=99\nnetns=1\n" + REST, "no boot"},
      {"no netns", HEAD + std::string("pid=7\nstart=99\nboot=") + BOOT + "\n" + REST, "no netns"},
      {"no tun", HEAD + OWNER + "subnet=198.18.100.0/24\ndone=\n", "no tun"},
      {"no subnet", HEAD + OWNER + "tun=vpns0\ndone=\n", "no subnet"},
      {"no done", HEAD + OWNER + "tun=vpns0\nsubnet=198.18.100.0/24\n", "no done"},
      {"pid 0", HEAD + "pid=0\nstart=99\nboot=" + BOOT + "\nnetns=1\n" + REST, "bad pid"},
      {"pid past the limit", HEAD + "pid=4194305\nstart=99\nboot=" + BOOT + "\nnetns=1\n" + REST, "bad pid"},
      {"pid negative", HEAD + "pid=-7\nstart=99\nboot=" + BOOT + "\nnetns=1\n" + REST, "bad pid"},
      {"pid signed", HEAD + "pid=+7\nstart=99\nboot=" + BOOT + "\nnetns=1\n" + REST, "bad pid"},
      {"pid empty", HEAD + "pid=\nstart=99\nboot=" + BOOT + "\nnetns=1\n" + REST, "bad pid"},
      {"pid blank", HEAD + "pid= 7\nstart=99\nboot=" + BOOT + "\nnetns=1\n" + REST, "bad pid"},
      {"start past 64 bits", HEAD + "pid=7\nstart=18446744073709551616\nboot=" + BOOT + "\nnetns=1\n" + REST,
       "bad start"},
      {"start 21 digits", HEAD + "pid=7\nstart=000000000000000000001\nboot=" + BOOT + "\nnetns=1\n" + REST,
       "bad start"},
      {"boot short", HEAD + "pid=7\nstart=99\nboot=f2945e05\nnetns=1\n" + REST, "bad boot"},
      {"boot upper case", HEAD + "pid=7\nstart=99\nboot=F2945E05-E9F8-450A-9F98-A2AEC6617B82\nnetns=1\n" + REST,
       "bad boot"},
      {"boot without dashes", HEAD + "pid=7\nstart=99\nboot=f2945e05xe9f8x450ax9f98xa2aec6617b82\nnetns=1\n" + REST,
       "bad boot"},
      {"netns not a number", HEAD + "pid=7\nstart=99\nboot=" + BOOT + "\nnetns=net:[1]\n" + REST, "bad netns"},
      {"tun too long", HEAD + OWNER + "tun=abcdefghijklmnop\nsubnet=198.18.100.0/24\ndone=\n", "invalid tun"},
      {"tun with shell", HEAD + OWNER + "tun=vpns0;id\nsubnet=198.18.100.0/24\ndone=\n", "invalid tun"},
      {"nat with shell", HEAD + OWNER + REST + "nat=$(id)\n", "invalid nat"},
      {"subnet prefix", HEAD + OWNER + "tun=vpns0\nsubnet=198.18.0.0/8\ndone=\n", "invalid subnet"},
      {"subnet6 prefix", HEAD + OWNER + REST + "subnet6=fd00::/48\n", "invalid subnet6"},
      {"unknown change", HEAD + OWNER + "tun=vpns0\nsubnet=198.18.100.0/24\ndone=tun,route\n",
       "unknown change 'route'"},
      {"change twice", HEAD + OWNER + "tun=vpns0\nsubnet=198.18.100.0/24\ndone=tun,tun\n", "listed twice"},
      {"trailing comma", HEAD + OWNER + "tun=vpns0\nsubnet=198.18.100.0/24\ndone=tun,\n", "empty change"},
      {"leading comma", HEAD + OWNER + "tun=vpns0\nsubnet=198.18.100.0/24\ndone=,tun\n", "unknown change ''"},
      {"NAT without nat", HEAD + OWNER + "tun=vpns0\nsubnet=198.18.100.0/24\ndone=nat4\n",
       "without a nat interface"},
      {"IPv6 without subnet6", HEAD + OWNER + "tun=vpns0\nnat=eth0\nsubnet=198.18.100.0/24\ndone=forward6\n",
       "without subnet6"},
  };
  for (const Case &c : cases) {
    // A new record and reason for each case, so nothing left by an earlier one can satisfy the
    // checks.
    ServerStateRecord r;
    std::string why;
    EXPECT_EQ(server_state_parse(c.text, &r, &why), -1) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
  }
}

// A state directory of the test's own, removed with it.
class StateDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/server_state_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code remove_all reports failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(StateDir, WrittenWholeReadBackAndRemoved) {
  ServerStateFile f;
  std::string why;
  ASSERT_EQ(f.open(dir_.c_str(), "vpns0", &why), 0) << why;
  // The inode number of the network namespace is part of the file name, so servers in different
  // namespaces can use the same TUN name and state directory without sharing a record.
  struct stat ns;
  ASSERT_EQ(stat("/proc/self/ns/net", &ns), 0);
  EXPECT_EQ(f.path(), dir_ + "/vpn_server_vpns0." + std::to_string(ns.st_ino) + ".state");
  ServerStateRecord r;
  // read returns 1 for a record, 0 when there is no file and -1 when a file is refused. An absent
  // file is therefore not an error.
  EXPECT_EQ(f.read(&r, &why), 0);  // none yet

  // This umask would turn a requested 0600 into 0400, so the check below fails if the mode is left
  // to file creation alone.
  const mode_t old = umask(0277);  // the mode is 0600 whatever the umask
  int w = f.write(full_record(), &why);
  // The umask belongs to the whole process. It is restored before the result is asserted, because
  // a failed ASSERT leaves the test at once.
  umask(old);
  ASSERT_EQ(w, 0) << why;
  struct stat st;
  ASSERT_EQ(stat(f.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(f.path()), FULL_TEXT);
  // The temporary name must be gone after a successful write, leaving only the finished file.
  EXPECT_FALSE(fs::exists(f.path() + ".tmp"));
  ASSERT_EQ(f.read(&r, &why), 1) << why;
  EXPECT_TRUE(same(r, full_record()));

  // A second write replaces the first whole.
  ServerStateRecord next = full_record();
  // Leaves just one change set, so the new text is shorter than the old one and any remains of the
  // first write would show when read back.
  next.done = HostChanges{};
  next.done.tun_created = true;
  ASSERT_EQ(f.write(next, &why), 0) << why;
  ASSERT_EQ(f.read(&r, &why), 1) << why;
  EXPECT_TRUE(same(r, next));

  // Copied first, because remove() also closes the object whose path this is.
  const std::string path = f.path();
  f.remove();
  EXPECT_FALSE(f.is_open());
  EXPECT_FALSE(fs::exists(path));
  // An empty directory also rules out a forgotten temporary or lock file.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(StateDir, NothingAtTheTemporaryNameIsWrittenThrough) {
  ServerStateFile f;
  std::string why;
  ASSERT_EQ(f.open(dir_.c_str(), "vpns0", &why), 0) << why;
  // Stands for a file that a link at the temporary name points to. Opening that name and
  // truncating it would destroy the "keep" line.
  const std::string outside = dir_ + "/outside";
  write_file(outside, "keep\n");
  const std::string tmp = f.path() + ".tmp";
  // Both kinds are needed: refusing to follow symbolic links does not help with a hard link, which
  // looks like an ordinary file.
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    std::error_code ec;
    // The name must be free, since link and symlink fail on an existing one. In the first round
    // there is nothing to remove, and the error is ignored.
    fs::remove(tmp, ec);
    ASSERT_EQ(hard ? link(outside.c_str(), tmp.c_str()) : symlink(outside.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(f.write(full_record(), &why), 0) << why;
    EXPECT_EQ(read_file(outside), "keep\n");
    EXPECT_EQ(read_file(f.path()), FULL_TEXT);
  }
}

TEST_F(StateDir, UntrustedFilesAreRefused) {
  ServerStateFile f;
  std::string why;
  ASSERT_EQ(f.open(dir_.c_str(), "vpns0", &why), 0) << why;
  const std::string p = f.path();
  const std::string valid = FULL_TEXT;
  struct Case {
    const char *what;
    // A plain function pointer is enough because the lambdas capture nothing; all they need comes
    // in as arguments. An ASSERT inside one leaves only that lambda, and the loop then goes on to
    // the read.
    void (*make)(const std::string &path, const std::string &dir, const std::string &valid);
    const char *why;
  } cases[] = {
      {"symbolic link to a valid file",
       [](const std::string &path, const std::string &dir, const std::string &text) {
         write_file(dir + "/elsewhere", text);
         ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), path.c_str()), 0);
       },
       "a symbolic link"},
      {"directory", [](const std::string &path, const std::string &, const std::string &) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
       },
       "not a regular file"},
      {"FIFO (no blocking on it)", [](const std::string &path, const std::string &, const std::string &) {
         // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
         // blocking open would hang the test instead of failing it.
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       "not a regular file"},
      {"writable by others", [](const std::string &path, const std::string &, const std::string &text) {
         write_file(path, text, 0602);
       },
       "writable by group or others"},
      {"another TUN's record",
       [](const std::string &path, const std::string &, const std::string &) {
         // Valid in itself, but the object was opened for vpns0, so the record does not belong to
         // it.
         write_file(path, HEAD + OWNER + "tun=vpns1\nsubnet=198.18.100.0/24\ndone=\n");
       },
       "names TUN 'vpns1'"},
      {"damaged", [](const std::string &path, const std::string &, const std::string &) {
         // boot and the later keys are missing too, yet the bad start value is the reason given.
         write_file(path, HEAD + "pid=12\nstart=x\n");
       },
       "bad start"},
      {"larger than the bound", [](const std::string &path, const std::string &, const std::string &text) {
         write_file(path, text + std::string(2000, '#') + "\n");
       },
       "larger than 1024 bytes"},
  };
  for (const Case &c : cases) {
    std::error_code ec;
    // remove_all and not remove, because the previous case may have left a directory at this name.
    fs::remove_all(p, ec);
    fs::remove(dir_ + "/elsewhere", ec);
    c.make(p, dir_, valid);
    ServerStateRecord r;
    why.clear();
    EXPECT_EQ(f.read(&r, &why), -1) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
  }
  // Giving a file to another user needs root, so this part is left out for other users. The
  // content is valid, which leaves the owner as the only ground for refusal.
  if (geteuid() == 0) {
    std::error_code ec;
    fs::remove_all(p, ec);
    write_file(p, valid);
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    ServerStateRecord r;
    EXPECT_EQ(f.read(&r, &why), -1);
    EXPECT_EQ(why, "owned by another user");
  }
}

TEST_F(StateDir, OpenHoldsTheDirectoryLockUntilUnlock) {
  // flock locks belong to the open file description, so this separate open conflicts with the lock
  // of f even within one process. LOCK_NB makes the conflict return -1 instead of waiting forever.
  UniqueFd probe(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(probe.valid());
  ServerStateFile f;
  std::string why;
  ASSERT_EQ(f.open(dir_.c_str(), "vpns0", &why), 0) << why;
  EXPECT_EQ(flock(probe.get(), LOCK_EX | LOCK_NB), -1);
  f.unlock();
  // From here on the probe holds the lock. The write that follows must succeed all the same, so
  // writing does not depend on getting the lock again.
  EXPECT_EQ(flock(probe.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(f.write(full_record(), &why), 0) << why;  // still usable unlocked

  ServerStateFile missing;
  EXPECT_EQ(missing.open((dir_ + "/nope").c_str(), "vpns0", &why), -1);
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

TEST(ServerStateDir, EnvironmentOverridesRun) {
  const char *old = std::getenv(SERVER_STATE_DIR_ENV);
  // Copied before the environment changes, as setenv and unsetenv may invalidate the pointer from
  // getenv. Afterwards old serves only to tell whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  ASSERT_EQ(unsetenv(SERVER_STATE_DIR_ENV), 0);
  EXPECT_STREQ(server_state_dir(), "/run");
  // An empty value counts as unset and gives /run, not an empty path.
  ASSERT_EQ(setenv(SERVER_STATE_DIR_ENV, "", 1), 0);
  EXPECT_STREQ(server_state_dir(), "/run");
  ASSERT_EQ(setenv(SERVER_STATE_DIR_ENV, "/tmp/x", 1), 0);
  EXPECT_STREQ(server_state_dir(), "/tmp/x");
  // Tests in one process share the environment, so it is put back as found, including the case
  // where the variable did not exist.
  if (old != nullptr)
    ASSERT_EQ(setenv(SERVER_STATE_DIR_ENV, saved.c_str(), 1), 0);
  else
    ASSERT_EQ(unsetenv(SERVER_STATE_DIR_ENV), 0);
}

// A child that waits on a pipe until its parent closes it, then exits.
pid_t waiting_child(int *release_fd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    // The child must drop its own copy of the write end; otherwise its read would never see end of
    // file after the parent closes the other copy.
    close(p[1]);
    (void)!read(p[0], &c, 1);
    // _exit skips the exit handlers and stdio buffers inherited from the test program, which would
    // otherwise run or be printed twice.
    _exit(0);
  }
  close(p[0]);
  *release_fd = p[1];
  // The caller has to close release_fd to let the child end, and then reap it.
  return pid;
}

TEST(ServerStateOwner, LiveOnlyWhileTheSameProcessRuns) {
  ServerStateOwner self;
  ASSERT_EQ(server_state_self(&self), 0);
  EXPECT_EQ(self.pid, getpid());
  EXPECT_EQ(self.boot_id.size(), 36u);
  EXPECT_TRUE(server_state_owner_alive(self));

  int release = -1;
  pid_t child = waiting_child(&release);
  ASSERT_GT(child, 0);
  // Boot id and namespace are the same for a forked child, so only the PID and start time are
  // replaced.
  ServerStateOwner kid = self;
  kid.pid = child;
  // Its start time, read while it runs (a fork starts later than its parent or at the
  // same tick: either way, by /proc).
  {
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may contain spaces or a ')', so fields are counted from the
    // last ')'. Skipping two characters lands on field 3, the state; the 20th field read from
    // there is field 22, the start time.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 1; i <= 20; ++i) rest >> field;
    kid.start_ticks = std::stoull(field);
  }
  std::string other_boot = self.boot_id;
  // Alters one digit but keeps the form valid, so the boot id differs without being malformed.
  other_boot[0] = other_boot[0] == '0' ? '1' : '0';
  // The owner counts as alive only if PID, start time and boot id all fit. The false rows each
  // change one of these, for example start_ticks + 1 for a PID that was given out again.
  struct Case {
    const char *what;
    ServerStateOwner owner;
    bool alive;
  } cases[] = {
      {"this process", self, true},
      {"a running child", kid, true},
      {"this PID with another start time (reused)", {self.pid, self.start_ticks + 1, self.boot_id, 0}, false},
      {"the child's PID with another start time", {kid.pid, kid.start_ticks + 7, kid.boot_id, 0}, false},
      {"this PID in another boot", {self.pid, self.start_ticks, other_boot, 0}, false},
      {"PID 0", {0, self.start_ticks, self.boot_id, 0}, false},
  };
  for (const Case &c : cases) EXPECT_EQ(server_state_owner_alive(c.owner), c.alive) << c.what;

  // Ended but not reaped: a zombie is dead.
  close(release);
  siginfo_t info;
  // WNOWAIT waits for the child to end but leaves it unreaped, so the zombie state is certain to
  // exist during the next check. Its PID and start time still match then, and only the process
  // state tells that it is dead.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(server_state_owner_alive(kid)) << "zombie";
  // Reaped: gone, or its PID already someone else's with another start time.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(server_state_owner_alive(kid)) << "reaped";
}

}  // namespace
}  // namespace vpn
