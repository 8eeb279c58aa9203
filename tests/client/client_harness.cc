/*
 * Starts client processes for the tests and gathers what they leave behind. A Child forks, points
 * the client's streams at files in its own temporary folder and execs it; because the streams are
 * files and not pipes, output can't block the client and can be read while it runs. wait() polls
 * for the exit, reaps the process and builds a Result, and run() joins both steps. The remaining
 * helpers poll conditions, give the process private mounts, and build or split the text and name
 * lists that tests compare.
 */
#include "client/client_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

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
[[noreturn]] void exec_child(const Launch &how, int out_fd, int err_fd, int in_fd, char **argv, char **envp) {
  // The tree is made private before /run is covered, so the read-only mount can't spread to the
  // parent's namespace. All this needs privilege, so it comes before the change of user.
  if (how.readonly_run &&
      (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       ::mount("tmpfs", "/run", "tmpfs", MS_RDONLY, nullptr) != 0))
    ::_exit(126);
  // dup2 leaves close-on-exec off on 0, 1 and 2, so these survive the exec while the O_CLOEXEC
  // originals disappear.
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
  // Groups, then gid, then uid: once the uid is no longer root, the other two calls would be
  // refused.
  if (how.as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
    ::_exit(126);
  // Runs after the change of user, so with as_nobody the folder must be open to uid 65534.
  if (::chdir(how.cwd.c_str()) != 0) ::_exit(126);
  ::execve(how.binary.c_str(), argv, envp);
  ::_exit(127);
}

}  // namespace

// Strings and pointer arrays are complete before the fork, which leaves the child nothing to
// allocate. If a stream can't be opened or the fork fails, pid_ isn't positive and wait() returns
// a default Result.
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
  // Opened by the parent, so a client running as nobody can read a file it could not open itself.
  const int in_fd = ::open(how.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(out_fd >= 0 && err_fd >= 0 && in_fd >= 0) << "cannot set up the client's streams";
  if (out_fd >= 0 && err_fd >= 0 && in_fd >= 0) {
    // Taken before the fork, so Result::seconds includes the fork and exec.
    started_ = now_s();
    pid_ = ::fork();
    if (pid_ == 0) exec_child(how, out_fd, err_fd, in_fd, argv.data(), envp.data());
    EXPECT_GT(pid_, 0) << "fork: " << std::strerror(errno);
  }
  // Only the parent gets here, since exec_child never returns; the child keeps its own copies.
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

// The fresh mounts hide whatever /run and /tmp held, so call this before putting files there. A
// failed ASSERT returns early with done still false.
void isolate_mounts() {
  static bool done = false;
  if (done) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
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
