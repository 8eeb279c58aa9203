/*
 * Starts the built tool with posix_spawn, waits for it to end and returns its exit status with
 * everything it wrote. The output passes through two files in the caller's directory, deleted
 * before returning, so one directory must not serve two runs at once. A failed start is recorded
 * as a test failure and leaves the Result at its defaults.
 */
#include "tool/tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace vpn::tool_test {

using vpn::test::read_file;
using vpn::test::TempDir;

Result run_tool(const TempDir &dir, const std::vector<std::string> &args, const std::vector<std::string> &extra_env,
                const std::string &stdin_path) {
  std::vector<std::string> env_store;
  // Compares the name and the '=' after it, so removing PATH leaves PATHEXT in place. A bare NAME
  // works too: find gives npos, and substr then keeps the whole string.
  auto removed = [&](const char *e) {
    if (std::strncmp(e, "VPN_ALLOW_INSECURE_KEY=", 23) == 0) return true;
    for (const auto &x : extra_env) {
      const std::size_t eq = x.find('=');
      const std::string name = x.substr(0, eq);
      if (std::strncmp(e, name.c_str(), name.size()) == 0 && e[name.size()] == '=') return true;
    }
    return false;
  };
  for (char **e = environ; *e != nullptr; ++e)
    if (!removed(*e)) env_store.emplace_back(*e);
  for (const auto &e : extra_env)
    if (e.find('=') != std::string::npos) env_store.push_back(e);
  std::vector<char *> envp;
  // The pointers lead into env_store, so it must not grow after this loop.
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store{VPN_TOOL_BIN};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out_path = dir / ".stdout";
  const std::string err_path = dir / ".stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Result r;
  const int sp = posix_spawn(&pid, VPN_TOOL_BIN, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(sp, 0) << "cannot start " << VPN_TOOL_BIN;
  if (sp != 0) return r;
  int ws = 0;
  // A signal that interrupts the wait must not end it early.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return r;
}

}  // namespace vpn::tool_test
