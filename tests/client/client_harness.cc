#include "client/client_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/common.h"

namespace vpn::client_test {
namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The result points into the strings of v, so v must stay alive and unchanged until execve has
// used it. The closing null is the end mark execve looks for.
std::vector<char *> pointers(std::vector<std::string> &v) {
  std::vector<char *> p;
  for (auto &s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// The '=' must follow the name directly: "PATH=" counts as PATH even with an empty value,
// "PATHX=1" does not.
bool has_name(const std::vector<std::string> &env, const char *name) {
  const std::size_t n = std::strlen(name);
  for (const auto &e : env)
    if (e.compare(0, n, name) == 0 && e.size() > n && e[n] == '=') return true;
  return false;
}

// In the child between fork and exec: system calls only.
// exec_fd >= 0: the program is that copy of how.binary.
[[noreturn]] void exec_child(const Launch &how, int exec_fd, int out_fd, int err_fd, int in_fd, char **argv,
                             char **envp) {
  if (how.readonly_run &&
      (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       ::mount("tmpfs", "/run", "tmpfs", MS_RDONLY, nullptr) != 0))
    ::_exit(126);
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
  if (how.as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
    ::_exit(126);
  if (::chdir(how.cwd.c_str()) != 0) ::_exit(126);
  if (exec_fd >= 0)
    ::execveat(exec_fd, "", argv, envp, AT_EMPTY_PATH);
  else
    ::execve(how.binary.c_str(), argv, envp);
  ::_exit(127);
}

// True when `outer` is `inner` or one of its parents.
bool contains(const std::string &outer, const std::string &inner) {
  return inner.compare(0, outer.size(), outer) == 0 && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

// A tree that must stay visible at its path once the mount over it is replaced: a detached
// copy of its mounts, and the folders from the mount point down to it, to be made again.
struct KeptTree {
  std::string path;
  vpn::UniqueFd tree;
  std::vector<std::pair<std::string, struct stat>> folders;  // outermost first, the tree's own last
};

// Mounts a fresh tmpfs over mountpoint and binds each of trees that lay below it back at
// its path, under folders of the same owners and modes as before.
void fresh_tmpfs(const char *mountpoint, const char *options, const std::vector<std::string> &trees) {
  const std::string top = mountpoint;
  std::vector<KeptTree> kept;
  for (const auto &t : trees) {
    if (t == top || !contains(top, t)) continue;
    bool nested = false;  // inside another kept tree: it comes along with that one
    for (const auto &o : trees) nested = nested || (o != t && o != top && contains(o, t));
    if (nested) continue;
    KeptTree k;
    k.path = t;
    k.tree.reset(static_cast<int>(::open_tree(AT_FDCWD, t.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE)));
    ASSERT_TRUE(k.tree.valid()) << "open_tree " << t << ": " << std::strerror(errno);
    for (std::size_t at = top.size() + 1; at <= t.size(); ++at) {
      if (at != t.size() && t[at] != '/') continue;
      struct stat st{};
      const std::string folder = t.substr(0, at);
      ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder << ": " << std::strerror(errno);
      k.folders.emplace_back(folder, st);
    }
    kept.push_back(std::move(k));
  }
  ASSERT_EQ(::mount("tmpfs", mountpoint, "tmpfs", 0, options), 0) << mountpoint << ": " << std::strerror(errno);
  for (const auto &k : kept) {
    for (const auto &[folder, st] : k.folders) {
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "mkdir " << folder << ": " << std::strerror(errno);
        return;
      }
      EXPECT_EQ(::chown(folder.c_str(), st.st_uid, st.st_gid), 0) << folder;
      EXPECT_EQ(::chmod(folder.c_str(), st.st_mode & 07777), 0) << folder;
    }
    ASSERT_EQ(::move_mount(k.tree.get(), "", AT_FDCWD, k.path.c_str(), MOVE_MOUNT_F_EMPTY_PATH), 0)
        << "move_mount " << k.path << ": " << std::strerror(errno);
  }
}

// Whether uid 65534 may run path: a checkout inside a private folder (mode 0700) is out of
// its reach.
bool nobody_can_run(const std::string &path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(::access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int ws = 0;
  if (pid < 0 || ::waitpid(pid, &ws, 0) != pid) return false;
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

// What nobody runs for binary: -1 for the file itself where that user reaches it, else a copy
// in memory that leaves no file behind however the test ends. Decided once per binary.
int exec_fd_for_nobody(const std::string &binary) {
  static std::vector<std::pair<std::string, int>> decided;
  for (const auto &[b, fd] : decided)
    if (b == binary) return fd;
  int fd = -1;
  if (!nobody_can_run(binary)) {
    const std::string bytes = vpn::test::read_file(binary);
    fd = ::memfd_create("vpn_client", MFD_CLOEXEC);
    bool ok = !bytes.empty() && fd >= 0 && ::fchmod(fd, 0755) == 0;
    for (std::size_t at = 0; ok && at < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      ok = n > 0;
      at += ok ? static_cast<std::size_t>(n) : 0;
    }
    if (!ok) {
      ADD_FAILURE() << "cannot copy " << binary << " for another user: " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return -1;
    }
  }
  decided.emplace_back(binary, fd);
  return fd;
}

}  // namespace

Child::Child(const Launch &how) {
  std::vector<std::string> argv_s{how.argv0.empty() ? how.binary : how.argv0};
  argv_s.insert(argv_s.end(), how.args.begin(), how.args.end());
  std::vector<std::string> env_s = how.env;
  if (!has_name(env_s, "PATH")) env_s.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);
  // Readable by nobody too: the client may run as that user.
  (void)::chmod(io_.path().c_str(), 0755);
  const int out_fd = ::open((io_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open((io_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in_fd = ::open(how.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(out_fd >= 0 && err_fd >= 0 && in_fd >= 0) << "cannot set up the client's streams";
  // argv[0] stays the binary's path whichever file runs.
  const int exec_fd = how.as_nobody ? exec_fd_for_nobody(how.binary) : -1;
  if (out_fd >= 0 && err_fd >= 0 && in_fd >= 0) {
    started_ = now_s();
    pid_ = ::fork();
    if (pid_ == 0) exec_child(how, exec_fd, out_fd, err_fd, in_fd, argv.data(), envp.data());
    EXPECT_GT(pid_, 0) << "fork: " << std::strerror(errno);
  }
  for (int fd : {out_fd, err_fd, in_fd})
    if (fd >= 0) ::close(fd);
}

Child::~Child() {
  // A positive pid_ means not yet reaped: wait() resets it to -1, so a process number the system
  // has reused is never killed here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::signal(int sig) const {
  // Without this guard, a call after wait() would be kill(-1, sig), which signals every process
  // the test may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string Child::out_so_far() const { return vpn::test::read_file(io_ / "out"); }
std::string Child::err_so_far() const { return vpn::test::read_file(io_ / "err"); }

Result Child::wait(double timeout_s) {
  Result r;
  if (pid_ <= 0) return r;
  int ws = 0;
  const double deadline = now_s() + timeout_s;
  for (;;) {
    const pid_t w = ::waitpid(pid_, &ws, WNOHANG);
    if (w == pid_) break;
    if (w < 0 && errno != EINTR) break;
    // Checked after waitpid, so a client that has already exited is collected even with a timeout
    // of 0.
    if (now_s() >= deadline) {
      ADD_FAILURE() << "the client did not exit within " << timeout_s << " s; killed";
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, &ws, 0);
      break;
    }
    // The exit is noticed up to about 5 ms late, and seconds includes that delay.
    struct timespec slice{0, 5 * 1000 * 1000};
    (void)nanosleep(&slice, nullptr);
  }
  pid_ = -1;
  r.seconds = now_s() - started_;
  // At most one of the two applies. A client killed at the deadline normally keeps status -1 and
  // gets signal 9.
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  r.out = vpn::test::read_file(io_ / "out");
  r.err = vpn::test::read_file(io_ / "err");
  // exec_child uses 126 for failed preparation and 127 for a failed exec, so a client exiting with
  // either code by itself also fails the test.
  EXPECT_NE(r.status, 126) << "the test could not set up the client's process";
  EXPECT_NE(r.status, 127) << "cannot execute " << VPN_CLIENT_BIN;
  return r;
}

Result run(const Launch &how, double timeout_s) {
  Child c(how);
  return c.wait(timeout_s);
}

bool wait_until(const std::function<bool()> &cond, double timeout_s) {
  const double deadline = now_s() + timeout_s;
  for (;;) {
    // Tested before the clock, so cond runs at least once, and once more after the last sleep.
    if (cond()) return true;
    if (now_s() >= deadline) return false;
    struct timespec slice{0, 10 * 1000 * 1000};
    (void)nanosleep(&slice, nullptr);
  }
}

std::string usage_text(const std::string &argv0, const std::string &host) {
  const std::string &a = argv0;
  return "Usage:\n"
         "  " + a + " [--debug] --profile <path.tar.gz | profile-name>\n"
         "  " + a + " [--debug] <tun_if> [client.conf] [key_spec]\n"
         "\n"
         "Profile mode:\n"
         "  --profile <path.tar.gz>   use a profile archive directly\n"
         "  --profile <name>          profile imported via GUI\n"
         "                            (~/.config/vexlon/profiles/<name>.tar.gz)\n"
         "  client.conf and keys are read from the archive in memory.\n"
         "\n"
         "File mode (without profile):\n"
         "  key_spec can be:\n"
         "  on_date       \xE2\x80\x94 fetch date from " + host + ", open DD.MM.YYYY.key\n"
         "  lon_date      \xE2\x80\x94 use local UTC date, open DD.MM.YYYY.key\n"
         "  <dir>/on_date \xE2\x80\x94 fetch online date, open <dir>/DD.MM.YYYY.key\n"
         "  <dir>/lon_date\xE2\x80\x94 use local date, open <dir>/DD.MM.YYYY.key\n"
         "  <path>        \xE2\x80\x94 path to key file; if name is DD.MM.YYYY.key,\n"
         "                  online verification before connect\n"
         "\n"
         "Options:\n"
         "  --debug       enable runtime profiler and dump report on exit\n"
         "\n"
         "Without arguments the graphical interface is started.\n"
         "\n"
         "Environment:\n"
         "  VPN_TUN=name\n"
         "  VPN_CLIENT_CONF=path\n"
         "  VPN_KEY=path|on_date|lon_date\n"
         "  PROF_CSV=path  \xE2\x80\x94 optional profiler CSV dump in --debug mode\n";
}

void isolate_mounts() {
  static bool done = false;
  if (done) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  // A checkout may sit under /tmp (or the build tree under /run): those trees are bound back.
  std::vector<std::string> trees;
  for (const char *p : {VPN_SOURCE_DIR, VPN_BINARY_DIR}) {
    char real[PATH_MAX];
    ASSERT_NE(::realpath(p, real), nullptr) << p << ": " << std::strerror(errno);
    trees.emplace_back(real);
  }
  fresh_tmpfs("/run", "mode=0755", trees);
  if (::testing::Test::HasFatalFailure()) return;
  fresh_tmpfs("/tmp", "mode=1777", trees);
  if (::testing::Test::HasFatalFailure()) return;
  done = true;
}

std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = ::opendir(dir.c_str());
  // A folder that can't be opened looks the same as an empty one.
  if (d == nullptr) return names;
  while (const struct dirent *e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lock_names(const std::string &dir) {
  std::vector<std::string> names;
  // Prefix and suffix take 5 characters each, so N needs a length above 10: "zq58_tun0.lock" has
  // 14 and yields the 4 characters "tun0", while "zq58_.lock" has 10 and is skipped.
  for (const auto &n : dir_entries(dir))
    if (n.size() > 10 && n.compare(0, 5, "zq58_") == 0 && n.compare(n.size() - 5, 5, ".lock") == 0)
      names.push_back(n.substr(5, n.size() - 10));
  return names;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  // A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb" gives
  // "a", "" and "b".
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

}  // namespace vpn::client_test
