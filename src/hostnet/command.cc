// The command runner and the one-line query reader behind default-route discovery.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostnet/args.h"
#include "hostnet/hostnet.h"

extern char **environ;

namespace vpn {

namespace {

// Each prints the field after "dev" or "via" on the first default route of its family.
constexpr const char *QUERY_DEV4 =
    "ip route show default 2>/dev/null | awk '/default/ { for(i=1;i<=NF;i++) "
    "if($i==\"dev\") { print $(i+1); exit } }'";
constexpr const char *QUERY_GW4 =
    "ip route show default 2>/dev/null | awk '/default/ { for(i=1;i<=NF;i++) "
    "if($i==\"via\") { print $(i+1); exit } }'";
constexpr const char *QUERY_DEV6 =
    "ip -6 route show default 2>/dev/null | awk '/default/ { for(i=1;i<=NF;i++) "
    "if($i==\"dev\") { print $(i+1); exit } }'";
constexpr const char *QUERY_GW6 =
    "ip -6 route show default 2>/dev/null | awk '/default/ { for(i=1;i<=NF;i++) "
    "if($i==\"via\") { print $(i+1); exit } }'";

// Device and gateway of the first default route of a family, from one line, so that the
// two can never come from different routes. An on-link route prints only the device.
constexpr const char *QUERY_ROUTE4 =
    "ip route show default 2>/dev/null | awk '/default/ { d=\"\"; g=\"\"; for(i=1;i<NF;i++) { "
    "if($i==\"dev\" && d==\"\") d=$(i+1); if($i==\"via\" && g==\"\") g=$(i+1) } print d \" \" g; exit }'";
constexpr const char *QUERY_ROUTE6 =
    "ip -6 route show default 2>/dev/null | awk '/default/ { d=\"\"; g=\"\"; for(i=1;i<NF;i++) { "
    "if($i==\"dev\" && d==\"\") d=$(i+1); if($i==\"via\" && g==\"\") g=$(i+1) } print d \" \" g; exit }'";

bool is_trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

int run_command(const char *fmt, ...) {
  if (fmt == nullptr) return -1;
  char cmd[HOSTNET_CMD_MAX];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(cmd, sizeof cmd, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof cmd) return -1;
  const int st = std::system(cmd);
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

int run_argv(const char *const *argv, int timeout_ms) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  // The caller may ignore SIGPIPE or block signals; the command should not inherit that.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  pid_t pid = -1;
  const bool started =
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawnattr_setsigdefault(&attr, &defaults) == 0 && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
      posix_spawnp(&pid, argv[0], &fa, &attr, const_cast<char *const *>(argv), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (!started) return -1;
  constexpr long SLICE_NS = 10000000;  // 10 ms between looks
  int st = 0;
  for (long waited_ms = 0;; waited_ms += SLICE_NS / 1000000) {
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (waited_ms >= timeout_ms) {
      (void)kill(pid, SIGKILL);
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    const struct timespec slice = {0, SLICE_NS};
    (void)nanosleep(&slice, nullptr);
  }
  if (!WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

int read_command_line(const char *cmd, char *out, std::size_t out_size) {
  if (cmd == nullptr || out == nullptr || out_size == 0) return -1;
  // "e": the pipe must not leak into other children.
  FILE *p = popen(cmd, "re");
  if (p == nullptr) return -1;
  char line[HOSTNET_LINE_MAX + 1];
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  std::size_t len = got ? std::strlen(line) : 0;
  // A first line longer than the line buffer would come back cut short: refuse it.
  if (got && len == HOSTNET_LINE_MAX && line[len - 1] != '\n') {
    const int next = std::fgetc(p);
    if (next != EOF && next != '\n') got = false;
  }
  const int st = pclose(p);
  if (!got || st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  while (len > 0 && is_trailing_blank(line[len - 1])) --len;
  if (len == 0 || len >= out_size) return -1;
  std::memcpy(out, line, len);
  out[len] = '\0';
  return 0;
}

namespace {

int default_route(int family, char *dev, std::size_t dev_size, char *gw, std::size_t gw_size) {
  if (dev == nullptr || dev_size == 0 || gw == nullptr || gw_size == 0) return -1;
  dev[0] = '\0';
  gw[0] = '\0';
  char line[HOSTNET_LINE_MAX + 1];
  if (read_command_line(family == 4 ? QUERY_ROUTE4 : QUERY_ROUTE6, line, sizeof line) != 0) return -1;
  char *sep = std::strchr(line, ' ');
  const char *g = "";
  if (sep != nullptr) {
    *sep = '\0';
    g = sep + 1;
  }
  if (!hostnet::valid_ifname(line) || std::strlen(line) >= dev_size) return -1;
  std::memcpy(dev, line, std::strlen(line) + 1);
  // A gateway we could not use (another family's, too long) counts as none.
  if (hostnet::valid_addr(g, family) && std::strlen(g) < gw_size) std::memcpy(gw, g, std::strlen(g) + 1);
  return 0;
}

}  // namespace

int get_default_route4(char *dev, std::size_t dev_size, char *gw, std::size_t gw_size) {
  return default_route(4, dev, dev_size, gw, gw_size);
}

int get_default_route6(char *dev, std::size_t dev_size, char *gw, std::size_t gw_size) {
  return default_route(6, dev, dev_size, gw, gw_size);
}

int get_default_dev4(char *out, std::size_t out_size) {
  return read_command_line(QUERY_DEV4, out, out_size);
}

int get_default_gw4(char *out, std::size_t out_size) {
  return read_command_line(QUERY_GW4, out, out_size);
}

int get_default_dev6(char *out, std::size_t out_size) {
  return read_command_line(QUERY_DEV6, out, out_size);
}

int get_default_gw6(char *out, std::size_t out_size) {
  return read_command_line(QUERY_GW6, out, out_size);
}

}  // namespace vpn
