// Running the built vpn_client as a user would: fixed arguments, a fixed environment, its
// two streams captured, every run bounded in time and its process reaped.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "profile/test_archive.h"

namespace vpn::client_test {

struct Launch {
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // the whole environment ("NAME=value"); PATH is added unless given
  std::string cwd = "/";
  std::string stdin_path = "/dev/null";
  std::string binary = VPN_CLIENT_BIN;
  std::string argv0;              // empty: the binary's path
  bool as_nobody = false;         // uid and gid 65534, no supplementary groups (the binary
                                  // runs from a copy when that user cannot reach it)
  bool readonly_run = false;      // /run read-only, in a mount namespace of the client's own
};

struct Result {
  int status = -1;  // exit status, or -1 when it ended by a signal (or never started)
  int signal = 0;
  double seconds = 0;
  std::string out;
  std::string err;
};

// One client started in the background.
class Child {
 public:
  explicit Child(const Launch &how);
  ~Child();  // a client still running is killed and reaped
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the exit, at most timeout_s seconds, then kills it (the result then says so).
  Result wait(double timeout_s = 30);
  // What it wrote to standard output and standard error so far.
  [[nodiscard]] std::string out_so_far() const;
  [[nodiscard]] std::string err_so_far() const;

 private:
  vpn::test::TempDir io_;
  pid_t pid_ = -1;
  double started_ = 0;
};

Result run(const Launch &how, double timeout_s = 30);

// Polls cond every 10 ms for at most timeout_s seconds.
bool wait_until(const std::function<bool()> &cond, double timeout_s);

// The usage text for argv0, with host on the on_date line.
std::string usage_text(const std::string &argv0, const std::string &host);

// Makes /run and /tmp private to this test process (fresh tmpfs in a mount namespace of
// its own), once; so lock files and temporary files of the clients it starts are its
// alone. The source and build trees stay where they are, also when they lie below /tmp.
// Needs root.
void isolate_mounts();

// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> dir_entries(const std::string &dir);
// The names N of the lock files zq58_N.lock in dir.
std::vector<std::string> lock_names(const std::string &dir);

// Lines of text, without their newlines.
std::vector<std::string> lines(const std::string &text);

}  // namespace vpn::client_test
