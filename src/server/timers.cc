// The time rules in whole seconds, run once a second of the server's clock: the
// keep-alives, the wait for a session's first authenticated packet and the line that
// counts dropped messages. (The handshake deadline and the accept pause are in accept.cc.)
//
// Silence alone drops no one: the client sends only when it has traffic. A client that
// is gone is found by the transport (keep-alive probes and the user timeout, see
// liveness.h) or by a send that fails.
#include <string>
#include <utility>
#include <vector>

#include "server/loop.h"

namespace vpn {

namespace {

constexpr std::uint64_t DROP_REPORT_EVERY_S = 60;

}  // namespace

void Server::timers() {
  std::uint64_t now = now_s();
  std::vector<std::pair<std::uint64_t, std::string>> doomed;
  std::vector<std::uint64_t> due;  // sent after the walk: a failed send drops (erases) the client
  // As long as a client waits on a silent server: a real one has answered a probe by then.
  const std::uint64_t proof_limit = std::uint64_t{cfg_.keepalive_interval} + cfg_.keepalive_timeout;
  for (auto &kv : conns_) {
    Conn &c = *kv.second;
    if (!c.established) continue;
    if (!sessions_.authenticated(c.slot) && now >= sessions_.since(c.slot) + proof_limit) {
      doomed.emplace_back(c.id, "no authenticated packet within " + std::to_string(proof_limit) + " s");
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
    if (it != conns_.end()) send_keepalive(*it->second);
  }
  report_drops(now);
  sessions_.tick(now);
}

void Server::send_keepalive(Conn &c) {
  if (sessions_.authenticated(c.slot)) {
    // An empty message: the client's idle rule counts it as traffic.
    send_to_client(c, nullptr, 0);
    return;
  }
  // A client with nothing to send stays silent, but its kernel answers an echo request
  // through the tunnel, which shows it holds the session keys. It counts as traffic too.
  std::uint8_t probe[SERVER_PROBE_LEN];
  server_echo_probe(pool_.server_ip4(), pool_.ip4(static_cast<std::size_t>(c.pool_index)), probe);
  send_to_client(c, probe, sizeof probe);
}

void Server::report_drops(std::uint64_t now) {
  // The counts are every loop's: loop 0 reports them.
  if (index_ != 0 || now < next_drop_report_) return;
  std::uint64_t total = sh_.inbox_dropped;
  for (std::uint64_t n : dropped_) total += n;
  if (total == drops_reported_) return;
  drops_reported_ = total;
  next_drop_report_ = now + DROP_REPORT_EVERY_S;
  log_.info("messages from clients dropped since the start: %llu malformed, %llu oversize, %llu from a foreign "
            "address",
            static_cast<unsigned long long>(dropped_[CLIENT_PACKET_MALFORMED]),
            static_cast<unsigned long long>(dropped_[CLIENT_PACKET_OVERSIZE]),
            static_cast<unsigned long long>(dropped_[CLIENT_PACKET_FOREIGN]));
  if (workers_ > 1)
    log_.info("packets for clients of another loop dropped since the start, its inbox full: %llu",
              static_cast<unsigned long long>(sh_.inbox_dropped.load()));
}

}  // namespace vpn
