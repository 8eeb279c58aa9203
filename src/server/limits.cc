/*
 * Turns the process's descriptor limit and a socket's TCP state into the bounds the server works
 * within. The connection figures go in steps: raising the soft limit first gives the budget more
 * to count, and the budget then feeds the split between clients and waiting handshakes. The send
 * queue room is worked out afresh at each call. Nothing is kept between calls.
 */
#include "server/limits.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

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
  // An unlimited soft limit is a huge number; the cap at 2^30 keeps it a workable count.
  const std::size_t limit = static_cast<std::size_t>(std::min<rlim_t>(rl.rlim_cur, 1u << 30));
  const std::size_t used = open_descriptors() + SERVER_FD_RESERVE;
  return limit > used ? limit - used : 0;
}

PendingBounds server_pending_bounds(std::size_t budget, std::size_t max_clients) {
  std::size_t total = budget > max_clients ? budget - max_clients : 0;
  total = std::min(std::max(total, SERVER_PENDING_MIN), SERVER_PENDING_MAX);
  // The budget wins over the minimum: budget 10 with 100 clients gives 0, raised to 16, cut to 10,
  // so 5 per source. A budget of 0 still gives 1 and 1.
  total = std::max<std::size_t>(std::min(total, budget), 1);
  return PendingBounds{total, std::max<std::size_t>(total / 2, 1)};
}

long server_send_queue_limit(bool have_window, std::uint32_t cwnd, std::uint32_t mss, long sndbuf) {
  if (!have_window) return sndbuf / 4;
  const long ceiling = sndbuf / 2;
  // A window of 10 segments of 1448 bytes gives 28960, which the floor lifts to 1048576; with a
  // send buffer of 1000000 the ceiling then cuts it to 500000.
  const unsigned long long bdp2 = 2ull * cwnd * mss;
  const long want = bdp2 > static_cast<unsigned long long>(LONG_MAX) ? LONG_MAX : static_cast<long>(bdp2);
  return std::min(std::max(want, SERVER_SEND_QUEUE_FLOOR), ceiling);
}

long server_send_queue_room(int fd, long sndbuf) {
  int outq = 0;
  if (sndbuf <= 0 || ioctl(fd, SIOCOUTQ, &outq) != 0) return LONG_MAX;
  struct tcp_info ti {};
  socklen_t len = sizeof ti;
  const bool have = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
                    len >= offsetof(struct tcp_info, tcpi_snd_cwnd) + sizeof ti.tcpi_snd_cwnd && ti.tcpi_snd_mss > 0;
  return server_send_queue_limit(have, ti.tcpi_snd_cwnd, ti.tcpi_snd_mss, sndbuf) - outq;
}

}  // namespace vpn
