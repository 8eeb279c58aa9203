// The status file of a running client, beside its lock: written from the first connection
// on, at most once a second and only when something changed, and removed by the teardown.
// The loop only bumps plain counters; everything else happens here, once a second.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "client/run.h"
#include "common/run_file.h"
#include "common/status_file.h"

namespace vpn {

// Running totals, not reset on a reconnect. They are plain integers, so only the main thread may
// touch them.
client_traffic_counters client_traffic{};

namespace {

struct status_state {
  bool active = false;  // a file may stand at path
  bool warned = false;
  char path[STATUS_PATH_MAX] = {};
  std::uint64_t next_write = 0;  // monotonic seconds
  std::uint64_t reconnects = 0;
  std::int64_t connected_since = 0;
  std::int64_t last_handshake = 0;
  ClientStatus written;
};
status_state g_status;

// Cuts to N - 1 characters and turns a null source into an empty string.
template <std::size_t N>
void copy_text(char (&dst)[N], const char *src) {
  std::snprintf(dst, N, "%s", src != nullptr ? src : "");
}

void fill(ClientStatus *s, const client_loop *l, const client_inputs *in) {
  s->pid = static_cast<std::int64_t>(::getpid());
  copy_text(s->tun, in->tun_name);
  copy_text(s->server, in->server_host);
  s->port = in->server_port;
  copy_text(s->assigned_ip, l->session.assigned_ip);
  copy_text(s->assigned_ip6, l->session.assigned_ip6);
  s->connected = l->connected != 0;
  // While disconnected the start time is reported as 0, but last_handshake keeps the time of the
  // last one.
  s->connected_since = s->connected ? g_status.connected_since : 0;
  s->reconnects = g_status.reconnects;
  s->last_handshake = g_status.last_handshake;
  s->tx_packets = client_traffic.tx_packets;
  s->tx_bytes = client_traffic.tx_bytes;
  s->rx_packets = client_traffic.rx_packets;
  s->rx_bytes = client_traffic.rx_bytes;
  const RoutingLists *lists = in->lists;
  copy_text(s->mode, lists_whitelist_active(lists) != 0 ? "whitelist" : lists_active(lists) != 0 ? "blacklist" : "full");
  // Without loaded and enabled lists the counts stay as the caller's new ClientStatus has them.
  if (lists != nullptr && lists->loaded != 0 && lists->enabled != 0) {
    s->zones = lists_count_kind(lists, LIST_ZONE);
    s->bypass_domains = lists_count_kind(lists, LIST_BYPASS_DOMAIN);
    s->bypass_ips = lists_count_kind(lists, LIST_BYPASS_IP);
    s->vpn_domains = lists_count_kind(lists, LIST_VPN_DOMAIN);
    s->vpn_ips = lists_count_kind(lists, LIST_VPN_IP);
  }
}

}  // namespace

void client_status_connected(bool again) {
  // Wall-clock time, for the file's readers; the once-a-second pacing uses the loop's monotonic
  // seconds instead.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  g_status.connected_since = now;
  g_status.last_handshake = now;
  if (again) ++g_status.reconnects;
  // The path is built once. If that fails, active stays false, the ticks do nothing and the next
  // connection tries again.
  if (!g_status.active) {
    g_status.active = run_file_path(client_net.tun_name, "status", g_status.path, sizeof g_status.path) == 0;
    g_status.next_write = 0;
  }
}

void client_status_tick(const client_loop *l, const client_inputs *in, std::uint64_t now) {
  if (!g_status.active || now < g_status.next_write) return;
  // Moved on before the comparison and the write, so an unchanged or failed look also waits: after
  // one at second 100, the next comes at 101 or later.
  g_status.next_write = now + 1;
  ClientStatus s;
  fill(&s, l, in);
  if (s == g_status.written) return;
  if (status_write(g_status.path, s) == 0) {
    // Recorded only after a successful write; after a failure the old snapshot stays, so a later
    // tick tries again.
    g_status.written = s;
    return;
  }
  if (!g_status.warned)
    std::fprintf(stderr, "[client] warning: cannot write status file %s: %s\n", g_status.path, std::strerror(errno));
  // One warning per process; later failures are retried silently.
  g_status.warned = true;
}

void client_status_remove() {
  if (!g_status.active) return;
  (void)::unlink(g_status.path);
  // Clearing active makes a second teardown do nothing. Clearing the snapshot keeps a later file
  // from being skipped as unchanged.
  g_status.active = false;
  g_status.written = ClientStatus{};
}

}  // namespace vpn
