// The time rules, run after every pass of the loop on the server's clock: the accept
// pause, the handshake deadline, the idle rule and the keep-alives.
#include <string>
#include <utility>
#include <vector>

#include "server/loop.h"

namespace vpn {

void Server::timers() {
  std::uint64_t ms = now_ms();
  if (accept_paused_until_ms_ != 0 && ms >= accept_paused_until_ms_) {
    accept_paused_until_ms_ = 0;
    watch_listener(true);
  }
  std::uint64_t now = ms / 1000;
  std::vector<std::pair<std::uint64_t, std::string>> doomed;
  std::vector<std::uint64_t> due;  // sent after the walk: a failed send drops (erases) the client
  const std::uint64_t limit = std::uint64_t{cfg_.keepalive_interval} + cfg_.keepalive_timeout;
  for (auto &kv : conns_) {
    Conn &c = *kv.second;
    if (!c.established) {
      if (ms >= c.deadline_ms) doomed.emplace_back(c.id, "no handshake within 5 s");
      continue;
    }
    // Whole seconds, as the client counts its own silence.
    std::uint64_t last = sessions_.last_rx(c.slot);
    if (now > last + limit) {
      doomed.emplace_back(c.id, "silent for " + std::to_string(now - last) + " s");
      continue;
    }
    if (now >= c.next_keepalive) {
      c.next_keepalive = now + cfg_.keepalive_interval;
      due.push_back(c.id);
    }
  }
  for (auto &d : doomed) drop(d.first, d.second);
  for (std::uint64_t id : due) {
    auto it = conns_.find(id);
    // An empty message: the client's idle rule counts it as traffic.
    if (it != conns_.end()) send_to_client(*it->second, nullptr, 0);
  }
  sessions_.tick(now);
}

}  // namespace vpn
