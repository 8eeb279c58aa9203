// Bringing the server up before the loop runs, and its whole run.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "datachannel/datachannel.h"
#include "handshake/handshake.h"
#include "server/loop.h"
#include "server/peer.h"

namespace vpn {

// The order matters: crypto before the key, sockets before host changes, loops before the budget
// is divided. The first failed step returns -1.
int Server::start() {
  if (hs_init() != 0 || dc_init() != 0) {
    log_.warn("cannot initialise the crypto library");
    return -1;
  }
  SecretArray<HS_KEY_LEN> key;
  int rc = hs_load_key_file(cfg_.key_path.c_str(), key.data());
  if (rc != 0) {
    log_.warn("failed to load key: %s (rc=%d); make one with: vpn_tool keygen %s", cfg_.key_path.c_str(), rc,
              cfg_.key_path.c_str());
    return -1;
  }
  // From here SIGINT sets the stop flag instead of killing the process, so an interrupted start
  // cannot leave host changes behind that way.
  if (signals_.install() != 0) return -1;
  const std::uint64_t fd_limit = server_raise_fd_limit();
  const bool shared = cfg_.workers > 1;
  std::vector<UniqueFd> listen_fds;
  // Each worker listens on the same port through its own socket. All are opened before
  // server_host_start, so a port already in use fails while the host is still untouched.
  for (std::uint32_t i = 0; i < cfg_.workers; ++i) {
    listen_fds.emplace_back(server_listen_socket(cfg_.listen_host.c_str(), cfg_.listen_port, shared));
    if (!listen_fds.back()) {
      log_.warn("cannot listen on %s port %u: %s", cfg_.listen_host.c_str(), cfg_.listen_port, std::strerror(errno));
      return -1;
    }
  }
  UniqueFd tun;
  if (server_host_start(cfg_, &host_, &tun) != 0) return -1;
  // The first socket and the TUN go to this server itself; the loop below starts at 1 and gives
  // each further loop its own socket and TUN queue.
  if (attach(key.data(), std::move(listen_fds[0]), std::move(tun)) != 0) return -1;
  for (std::uint32_t i = 1; i < cfg_.workers; ++i) {
    UniqueFd queue(server_tun_queue(cfg_));
    if (!queue || add_loop(std::move(listen_fds[i]), std::move(queue)) != 0) {
      log_.warn("cannot start event loop %u of %u: %s", i + 1, cfg_.workers, std::strerror(errno));
      return -1;
    }
  }
  if (shared) {
    // What the descriptor limit leaves is shared out: each loop bounds its own connections.
    const std::size_t each = server_connection_budget() / cfg_.workers;
    // The division rounds down: 1003 connections over 4 workers give 250 to each loop.
    for (std::size_t k = 0; k < loops(); ++k) loop(k).set_connection_budget(each);
  }
  if (conn_budget_ < 2) {
    log_.warn("descriptor limit %llu leaves no room for connections", static_cast<unsigned long long>(fd_limit));
    return -1;
  }
  // The budget and the handshake bound count per loop, max_clients for the whole server. With 4
  // workers, 250 connections and 64 waiting handshakes each and max_clients 900, 1000 is less than
  // 900 + 256, so this warns; the start still goes on.
  if (conn_budget_ * cfg_.workers < cfg_.max_clients + bounds_.total * cfg_.workers)
    log_.warn("descriptor limit %llu leaves room for %zu connections: fewer than max_clients %u beside %zu "
              "waiting handshakes (raise it with ulimit -n, or lower max_clients)",
              static_cast<unsigned long long>(fd_limit), conn_budget_ * cfg_.workers, cfg_.max_clients,
              bounds_.total * cfg_.workers);

  std::string six = cfg_.has_subnet6 ? ", subnet6 " + server_ipv6_text(cfg_.subnet6) + "/64" : "";
  std::string dns;
  for (const std::string &d : cfg_.dns) {
    // Entries a and b come out as ", dns a,b"; with none the text stays empty.
    dns += dns.empty() ? ", dns " : ",";
    dns += d;
  }
  std::string loops_text = shared ? ", workers " + std::to_string(cfg_.workers) : "";
  log_.info("listening on %s (tun %s, subnet %s/%d%s, keepalive %u,%u, max_clients %u%s%s%s%s)",
            server_endpoint_text(cfg_.listen_host, cfg_.listen_port).c_str(), cfg_.tun.c_str(),
            server_ipv4_text(cfg_.subnet).c_str(), cfg_.subnet_prefix, six.c_str(), cfg_.keepalive_interval,
            cfg_.keepalive_timeout, cfg_.max_clients, cfg_.nat_if.empty() ? "" : ", nat via ", cfg_.nat_if.c_str(),
            dns.c_str(), loops_text.c_str());
  return 0;
}

int server_main(const ServerConfig &cfg) {
  // Lines leave through a thread: a full pipe or a stalled terminal must not stop the loop.
  ServerLogWriter writer(STDOUT_FILENO, STDERR_FILENO);
  // Declared after writer, so on the early return below the server is destroyed first and can
  // still log.
  auto server = std::make_unique<Server>(cfg, server_monotonic_clock(), writer.sink());
  if (server->start() != 0) return 1;
  int rc = server->run();
  // Done by hand rather than at the end of scope so that "stopped" is logged after the clean-up.
  server.reset();  // connections closed, sessions wiped, host state undone
  writer.sink().info("stopped");
  return rc;  // the writer gets SERVER_LOG_DRAIN_MS to write what is queued
}

}  // namespace vpn
