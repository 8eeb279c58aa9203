#include "server/limits.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace vpn {

namespace {

// 0 when /proc is not there to count them.
std::size_t open_descriptors() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n > 0 ? n - 1 : 0;  // less the one reading the directory
}

}  // namespace

std::uint64_t server_raise_fd_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur;
}

std::size_t server_connection_budget() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  const std::size_t limit = static_cast<std::size_t>(std::min<rlim_t>(rl.rlim_cur, 1u << 30));
  const std::size_t used = open_descriptors() + SERVER_FD_RESERVE;
  return limit > used ? limit - used : 0;
}

PendingBounds server_pending_bounds(std::size_t budget, std::size_t max_clients) {
  std::size_t total = budget > max_clients ? budget - max_clients : 0;
  total = std::min(std::max(total, SERVER_PENDING_MIN), SERVER_PENDING_MAX);
  total = std::max<std::size_t>(std::min(total, budget), 1);
  return PendingBounds{total, std::max<std::size_t>(total / 2, 1)};
}

}  // namespace vpn
