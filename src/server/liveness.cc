#include "server/liveness.h"

#include <algorithm>
#include <climits>

#include "transport/transport.h"

namespace vpn {

namespace {

// The kernel's ranges for the keep-alive options.
constexpr std::uint32_t KEEPALIVE_SECONDS_MAX = 32767;
constexpr std::uint32_t KEEPALIVE_PROBES_MAX = 127;
// Several probes, so that one lost on the way does not end a live connection.
constexpr std::uint32_t PROBES_PER_TIMEOUT = 3;

}  // namespace

ServerLiveness server_liveness(std::uint32_t interval, std::uint32_t timeout) {
  interval = std::max<std::uint32_t>(interval, 1);
  timeout = std::max<std::uint32_t>(timeout, 1);
  const std::uint32_t idle = std::min(interval, KEEPALIVE_SECONDS_MAX);
  const std::uint32_t every =
      std::clamp<std::uint32_t>(std::min(interval, timeout) / PROBES_PER_TIMEOUT, 1, KEEPALIVE_SECONDS_MAX);
  const std::uint32_t probes = std::clamp<std::uint32_t>(timeout / every, 1, KEEPALIVE_PROBES_MAX);
  // The kernel takes the user timeout as a signed int of milliseconds.
  const auto user_ms = std::min<std::uint64_t>(std::uint64_t{timeout} * 1000u, INT_MAX);
  return ServerLiveness{static_cast<int>(idle), static_cast<int>(every), static_cast<int>(probes),
                        static_cast<unsigned>(user_ms)};
}

int server_watch_liveness(int fd, std::uint32_t interval, std::uint32_t timeout) {
  const ServerLiveness l = server_liveness(interval, timeout);
  if (net_set_keepalive(fd, l.idle_s, l.probe_interval_s, l.probes) != 0) return -1;
  return net_set_user_timeout(fd, l.user_timeout_ms);
}

}  // namespace vpn
