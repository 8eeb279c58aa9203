// How the transport finds a client that is gone. The client sends only when it has
// traffic, so silence proves nothing; a dead peer is one that stops acknowledging.
#pragma once

#include <cstdint>

namespace vpn {

struct ServerLiveness {
  int idle_s;            // keep-alive probes start after this long without a word from the peer
  int probe_interval_s;  // then one every this long
  int probes;            // at most this many
  unsigned user_timeout_ms;  // unacknowledged data or probes for this long fail the connection
};

// The settings for a client's connection under keepalive interval,timeout: from the
// peer's last acknowledgement to the failure takes at most interval + timeout, as long as
// the client itself waits on a silent server. The server sends a keep-alive every
// interval, so data is unacknowledged within interval of the peer's death and the user
// timeout (timeout) fails it. With nothing in flight, probes start after at most interval
// and come at most min(interval, timeout) apart, so the user timeout fails them by
// interval + timeout as well; a kernel counting probes instead stops after
// idle + probes x probe interval, which is no later.
[[nodiscard]] ServerLiveness server_liveness(std::uint32_t interval, std::uint32_t timeout);
// Applies server_liveness to a connection: 0 or -1.
[[nodiscard]] int server_watch_liveness(int fd, std::uint32_t interval, std::uint32_t timeout);

}  // namespace vpn
