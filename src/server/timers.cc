// The time rules in whole seconds, run once a second of the server's clock: the idle rule
// and the keep-alives. (The handshake deadline and the accept pause are in accept.cc.)
#include <string>
#include <utility>
#include <vector>

#include "server/loop.h"

namespace vpn {

void Server::timers() {
  std::uint64_t now = now_s();
  std::vector<std::pair<std::uint64_t, std::string>> doomed;
  std::vector<std::uint64_t> due;  // sent after the walk: a failed send drops (erases) the client
  const std::uint64_t limit = std::uint64_t{cfg_.keepalive_interval} + cfg_.keepalive_timeout;
  for (auto &kv : conns_) {
    Conn &c = *kv.second;
    if (!c.established) continue;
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
