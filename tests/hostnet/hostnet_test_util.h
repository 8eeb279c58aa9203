// Helpers for the host-control tests: running a shell line and reading its output, and
// stand-ins for ip, iptables, ip6tables, sysctl and resolvectl placed first on PATH that record
// every call and exit with whatever code a rule asks for.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hostnet_test {

// Output of a shell line (stdout only); exit status in *rc when asked for.
// A non-blocking pipe standing in for a TUN descriptor.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

inline std::string sh_out(const std::string &cmd, int *rc = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (rc != nullptr) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline int sh(const std::string &cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Each stand-in appends "<tool> <args>" to calls.log and says something on stderr, so a
// test can see which commands ran and whether their error output was discarded. The
// first line of rules ("<rc> <text>") whose text occurs in the call sets its exit code;
// "pass" instead of a code hands the call on to the real tool in /usr/sbin or /sbin.
class StubTools {
 public:
  StubTools() {
    char tmpl[] = "/tmp/hostnet_stub_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string script =
        "#!/bin/sh\n"
        "me=${0##*/}\n"
        "d=" + dir_ + "\n"
        "printf '%s\\n' \"$me $*\" >> \"$d/calls.log\"\n"
        "rc=0\n"
        "if [ -f \"$d/rules\" ]; then\n"
        "  while read -r code text; do\n"
        "    [ -n \"$text\" ] || continue\n"
        "    case \"$me $*\" in *\"$text\"*) rc=$code; break;; esac\n"
        "  done < \"$d/rules\"\n"
        "fi\n"
        "if [ \"$rc\" = pass ]; then\n"
        "  for p in /usr/sbin/$me /sbin/$me /usr/bin/$me; do [ -x \"$p\" ] && exec \"$p\" \"$@\"; done\n"
        "  exit 127\n"
        "fi\n"
        "echo \"$me: stand-in complaint\" >&2\n"
        "[ -f \"$d/stdout\" ] && cat \"$d/stdout\"\n"
        "exit $rc\n";
    for (const char *tool : {"ip", "iptables", "ip6tables", "sysctl", "resolvectl"})
      write_file(dir_ + "/" + tool, script, 0755);
    const char *old = std::getenv("PATH");
    old_path_ = old != nullptr ? old : "/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  ~StubTools() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  StubTools(const StubTools &) = delete;
  StubTools &operator=(const StubTools &) = delete;

  [[nodiscard]] bool ok() const { return !dir_.empty(); }
  // Calls so far, one per line.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::vector<std::string> v;
    std::istringstream in(read_file(dir_ + "/calls.log"));
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
  }
  void clear_calls() const { write_file(dir_ + "/calls.log", ""); }
  void set_rules(const std::string &rules) const { write_file(dir_ + "/rules", rules + "\n"); }
  void set_stdout(const std::string &text) const { write_file(dir_ + "/stdout", text); }

 private:
  std::string dir_;
  std::string old_path_;
};

}  // namespace hostnet_test
