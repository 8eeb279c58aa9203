// After a channel is up: its messages and, once per process, the addresses the server
// assigned, the full-tunnel routes and the routing lists' own routes.
#include <cstdio>
#include <cstring>

#include "client/run.h"
#include "hostnet/hostnet.h"
#include "profiler/profiler.h"

namespace vpn {

namespace {

constexpr int TUN_PREFIX4 = 24;
constexpr int TUN_PREFIX6 = 64;

// The two halves of one family's address space and what is said about adding them.
struct FullTunnel {
  int family;
  const char *halves[2];
  const char *none_added;
  const char *one_added;
  const char *added;  // %s: the TUN name
  int *flag;
};

const FullTunnel FULL4 = {
    4, {"0.0.0.0/1", "128.0.0.0/1"},
    "[client] warning: failed to add full-tunnel routes. Only VPN subnet will be reachable.\n",
    "[client] warning: only part of full-tunnel routes was added.\n",
    "[client] full-tunnel routes added: 0.0.0.0/1 and 128.0.0.0/1 via %s\n", &client_net.full_tunnel_added};
const FullTunnel FULL6 = {
    6, {"::/1", "8000::/1"},
    "[client] warning: failed to add IPv6 full-tunnel routes. Only VPN subnet will be reachable.\n",
    "[client] warning: only part of IPv6 full-tunnel routes was added.\n",
    "[client] IPv6 full-tunnel routes added: ::/1 and 8000::/1 via %s\n", &client_net.full_tunnel6_added};

void add_full_tunnel(const FullTunnel &t) {
  int added = 0;
  for (const char *p : t.halves)
    if (route_add_text(t.family, p, nullptr, client_net.tun_name) == 0) ++added;
  if (added == 0) {
    std::fputs(t.none_added, stderr);
    return;
  }
  *t.flag = 1;
  if (added == 1)
    std::fputs(t.one_added, stderr);
  else
    std::printf(t.added, client_net.tun_name);
}

void full_tunnel6(const client_session *s) {
  std::printf("[client] TUN '%s' IPv6 configured: %s/%d\n", client_net.tun_name, s->assigned_ip6, TUN_PREFIX6);
  add_full_tunnel(FULL6);
}

// A full tunnel that carries no IPv6 must not let IPv6 take the old default route:
// unreachable halves make applications fall back to IPv4 at once.
void block_ipv6() {
  int added = 0;
  for (const char *p : FULL6.halves)
    if (route_unreachable_text(ROUTE_MSG_NEW, 6, p) == 0) ++added;
  if (added == 0) {
    std::fputs("[client] warning: failed to block IPv6; IPv6 traffic may bypass the tunnel.\n", stderr);
    return;
  }
  client_net.ipv6_blocked = 1;
  if (added == 1)
    std::fputs("[client] warning: only part of the IPv6 unreachable routes was added.\n", stderr);
  else
    std::printf("[client] no IPv6 from the server: IPv6 blocked with unreachable ::/1 and 8000::/1\n");
}

void full_tunnel4() {
  // Without the old default route the server itself would fall into the tunnel.
  if (client_net.ext_if[0] == '\0' || client_net.ext_gw[0] == '\0') return;
  add_full_tunnel(FULL4);
}

// 1 when at least one family got its address.
int configure_addresses_and_routes(const client_session *s, const RoutingLists *lists) {
  PROF_SCOPE("client.configure_tun_after_handshake");
  const char *tun = client_net.tun_name;
  const bool v6 = s->assigned_ip6[0] != '\0' && iface_set_ipv6(tun, s->assigned_ip6, TUN_PREFIX6) == 0;
  const bool v4 = s->assigned_ip[0] != '\0' && iface_set_ipv4(tun, s->assigned_ip, TUN_PREFIX4) == 0;
  if (!v4 && !v6) {
    std::fprintf(stderr, "[client] warning: failed to configure TUN IP. Packets will be sent, but kernel won't "
                         "route them.\n");
    return 0;
  }
  tun_ipv4_configured = v4 ? 1 : 0;
  tun_ipv6_configured = v6 ? 1 : 0;
  client_net.tun_up = 1;
  const bool whitelist = lists_whitelist_active(lists) != 0;
  const route_ctx ctx = client_route_ctx();
  static_routes_add(lists, &ctx, tun_ipv4_configured, tun_ipv6_configured);
  (void)resolver_start(lists, &ctx);
  if (v4) {
    std::printf("[client] TUN '%s' configured: %s/%d\n", tun, s->assigned_ip, TUN_PREFIX4);
    if (whitelist) {
      std::printf("[lists] whitelist: IPv4 full-tunnel disabled\n");
      if (v6) {
        std::printf("[client] TUN '%s' IPv6 configured: %s/%d\n", tun, s->assigned_ip6, TUN_PREFIX6);
        std::printf("[lists] whitelist: IPv6 full-tunnel disabled\n");
      }
      return 1;
    }
    full_tunnel4();
    if (v6)
      full_tunnel6(s);
    else if (client_net.full_tunnel_added != 0)
      block_ipv6();
    return 1;
  }
  if (whitelist) {
    std::printf("[client] TUN '%s' IPv6 configured: %s/%d\n", tun, s->assigned_ip6, TUN_PREFIX6);
    std::printf("[lists] whitelist: IPv6 full-tunnel disabled\n");
  } else {
    full_tunnel6(s);
  }
  return 1;
}

// The DNS servers go in once the routes they need are there.
int configure_tun(const client_session *s, const RoutingLists *lists) {
  if (configure_addresses_and_routes(s, lists) == 0) return 0;
  client_dns_apply(s->dns);
  return 1;
}

}  // namespace

void client_after_established(client_session *s, const RoutingLists *lists, int *tun_configured) {
  std::printf("[client] channel established.\n");
  if (s->assigned_ip[0] != '\0') std::printf("[client] assigned_ip=%s\n", s->assigned_ip);
  if (s->assigned_ip6[0] != '\0') std::printf("[client] assigned_ip6=%s\n", s->assigned_ip6);
  std::printf("[client] keepalive_interval=%u keepalive_timeout=%u\n", s->keepalive_interval, s->keepalive_timeout);
  if (std::strcmp(s->assigned_ip, "0.0.0.0") == 0) s->assigned_ip[0] = '\0';
  if (std::strcmp(s->assigned_ip6, "::") == 0) s->assigned_ip6[0] = '\0';
  if (*tun_configured != 0 || (s->assigned_ip[0] == '\0' && s->assigned_ip6[0] == '\0')) return;
  if (configure_tun(s, lists) != 0) *tun_configured = 1;
}

}  // namespace vpn
