// What the client changes on the host: the TUN interface, the host route to the server,
// and, through the flags of client_net, taking all of it away again.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "client/run.h"
#include "hostnet/hostnet.h"
#include "hostnet/tun_offload.h"
#include "lists/journal.h"
#include "profiler/profiler.h"
#include "transport/transport.h"

namespace vpn {

// Sets up the client's host networking and takes it down again, with client_net as the record that
// both directions share. client_prepare_host expects tun_name and server_host to be filled in; it
// clears a stale interface, creates the TUN, looks up the default routes, adds the server route
// and returns the descriptor for packet I/O. The TUN, its link and the server route each set a
// flag once they are in place. client_teardown reads those flags, undoes the steps they mark and
// clears them, and deletes the journal last.
client_net_state client_net{};
int tun_ipv4_configured = 0;
int tun_ipv6_configured = 0;
RoutingLists *client_lists = nullptr;

namespace {

constexpr const char *FULL4[] = {"0.0.0.0/1", "128.0.0.0/1"};
// Split on the top address bit: 2001:db8::1 matches ::/1, fe80::1 matches 8000::/1.
// client_teardown also uses this pair for the unreachable routes that block IPv6.
constexpr const char *FULL6[] = {"::/1", "8000::/1"};

// Results are ignored because remove_stale calls this without knowing whether an earlier run added
// the routes.
void delete_full_tunnel(int family) {
  for (const char *p : family == 4 ? FULL4 : FULL6) (void)route_del_text(family, p, nullptr, client_net.tun_name);
}

// An interface of our name left by an earlier run is removed; anything that is not a
// TUN device (a profile may name eth0) is never touched.
int remove_stale(const char *tun) {
  // Positive means a TUN, 0 another kind of device. A negative answer counts as success, since the
  // caller only needs the name to be free. This check must stay ahead of the deletions below.
  const int is_tun = iface_is_tun(tun);
  if (is_tun == 0) {
    std::fprintf(stderr, "[client] interface '%s' exists and is not a TUN device; refusing to touch it\n", tun);
    return -1;
  }
  if (is_tun < 0) return 0;  // gone meanwhile
  std::printf("[client] removing stale TUN '%s' from previous run...\n", tun);
  delete_full_tunnel(4);
  delete_full_tunnel(6);
  if (tun_remove_stale(tun) != 0) {
    std::fprintf(stderr, "[client] failed to remove stale TUN '%s'\n", tun);
    return -1;
  }
  return 0;
}

// A failed lookup is not fatal. It empties both buffers of that family, and an empty string is
// what add_server_route and client_teardown test for to skip the route.
void discover_default_routes() {
  if (get_default_route4(client_net.ext_if, sizeof client_net.ext_if, client_net.ext_gw,
                         sizeof client_net.ext_gw) != 0) {
    client_net.ext_if[0] = client_net.ext_gw[0] = '\0';
    std::fprintf(stderr,
                 "[client] warning: cannot detect external interface. Full-tunnel routes will not be added.\n");
  } else {
    std::printf("[client] external interface: %s\n", client_net.ext_if);
    if (client_net.ext_gw[0] == '\0')
      std::fprintf(stderr, "[client] warning: cannot detect default gateway. Full-tunnel routes will not be added.\n");
    else
      std::printf("[client] default gateway: %s\n", client_net.ext_gw);
  }
  if (get_default_route6(client_net.ext6_if, sizeof client_net.ext6_if, client_net.ext6_gw,
                         sizeof client_net.ext6_gw) != 0) {
    client_net.ext6_if[0] = client_net.ext6_gw[0] = '\0';
    std::printf("[client] no IPv6 default route\n");
  } else {
    std::printf("[client] external IPv6 interface: %s\n", client_net.ext6_if);
    if (client_net.ext6_gw[0] == '\0')
      std::printf("[client] IPv6 default route has no gateway (on-link)\n");
    else
      std::printf("[client] IPv6 default gateway: %s\n", client_net.ext6_gw);
  }
}

// The host route to the server in the journal: noted before it is added, retracted when
// the add failed.
void journal_server_route(bool note, int family, const char *host, const char *gw, const char *dev) {
  // Sixteen bytes fit either family; an IPv4 address fills just the first four.
  std::uint8_t dst[16] = {};
  if (inet_pton(family == 4 ? AF_INET : AF_INET6, host, dst) != 1) return;
  // A full-length prefix matches exactly one address, the server's.
  const unsigned prefix = family == 4 ? 32u : 128u;
  (void)(note ? journal_note_route(family, dst, prefix, gw, dev) : journal_retract_route(family, dst, prefix, gw, dev));
}

// Without this route the full-tunnel halves would also catch the client's own packets to the
// server and send them back into the tunnel. A /32 or /128 beats a /1, so they leave by the
// physical gateway. A loopback server needs no such route, and a family without a known gateway
// gets none.
void add_server_route() {
  const char *host = client_net.server_host;
  const int family = net_ip_family(host);
  if (family == 4 && client_net.ext_if[0] != '\0' && client_net.ext_gw[0] != '\0' &&
      std::strcmp(host, "127.0.0.1") != 0) {
    // Noting first means that a crash between the two steps leaves a journal entry without a
    // route, not a route nobody knows of.
    journal_server_route(true, 4, host, client_net.ext_gw, client_net.ext_if);
    if (route_add_via(host, client_net.ext_gw, client_net.ext_if) != 0) {
      // The add may have failed because such a route already existed. It is not ours, so the
      // journal must not claim it.
      journal_server_route(false, 4, host, client_net.ext_gw, client_net.ext_if);
      std::fprintf(stderr, "[client] warning: failed to add route to VPN server. If server is not on localhost, "
                           "tunnel may not work.\n");
    } else {
      client_net.server_route_added = 1;
      std::printf("[client] route to VPN server %s via %s dev %s\n", host, client_net.ext_gw, client_net.ext_if);
    }
  } else if (family == 6 && client_net.ext6_if[0] != '\0' && client_net.ext6_gw[0] != '\0' &&
             std::strcmp(host, "::1") != 0) {
    journal_server_route(true, 6, host, client_net.ext6_gw, client_net.ext6_if);
    if (route6_add_via(host, client_net.ext6_gw, client_net.ext6_if) != 0) {
      journal_server_route(false, 6, host, client_net.ext6_gw, client_net.ext6_if);
      std::fprintf(stderr,
                   "[client] warning: failed to add IPv6 route to VPN server. The existing route will be kept.\n");
    } else {
      // client_teardown deletes the IPv6 route by this copy and skips it when empty, so it is
      // filled along with the flag.
      std::snprintf(client_net.server_host6, sizeof client_net.server_host6, "%s", host);
      client_net.server_route6_added = 1;
      std::printf("[client] IPv6 route to VPN server %s via %s dev %s\n", host, client_net.ext6_gw,
                  client_net.ext6_if);
    }
  }
}

}  // namespace

// Whole seconds on a clock that wall-time changes do not move: 5.9 s reads as 5. Only differences
// between two calls mean anything.
std::uint64_t client_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec);
}

// The external interface and gateway fields are meaningful only after discover_default_routes has
// run.
route_ctx client_route_ctx() {
  return route_ctx{client_net.tun_name, client_net.ext_if, client_net.ext_gw, client_net.ext6_if,
                   client_net.ext6_gw,  tun_ipv4_configured, tun_ipv6_configured};
}

// Returns an open descriptor that the caller then holds, or -1. MTU, link-local and route problems
// only warn.
int client_prepare_host() {
  const char *tun = client_net.tun_name;
  // Before the stale TUN goes: a resolver manager's settings are reverted on its link.
  client_dns_recover(tun);
  const int exists = iface_exists(tun);
  if (exists < 0) {
    std::fprintf(stderr, "failed to query interface '%s'\n", tun);
    return -1;
  }
  if (exists == 1 && remove_stale(tun) != 0) return -1;
  std::printf("[client] interface '%s' does not exist, creating TUN...\n", tun);
  if (tun_create(tun) != 0) {
    std::fprintf(stderr, "failed to create TUN '%s'\n", tun);
    return -1;
  }
  // Set right after creation, so that client_teardown deletes the interface if a later step fails.
  client_net.tun_created = 1;
  if (iface_set_mtu(tun, CLIENT_TUN_MTU) != 0)
    std::fprintf(stderr, "[client] warning: failed to set TUN MTU to %d. IPv6 and large packets may not work.\n",
                 CLIENT_TUN_MTU);
  if (iface_set_link(tun, true) != 0) {
    std::fprintf(stderr, "[client] failed to bring up TUN\n");
    return -1;
  }
  client_net.tun_up = 1;
  if (iface_add_ipv6_link_local(tun) != 0)
    std::fprintf(stderr, "[client] warning: failed to add IPv6 link-local. IPv6 may not work.\n");
  // Must come before add_server_route, which takes the gateway and interface from what this
  // stores.
  discover_default_routes();
  add_server_route();
  int fd;
  {
    PROF_SCOPE("client.open_tun");
    fd = tun_open_offload(tun);
  }
  if (fd < 0) {
    std::fprintf(stderr, "failed to open TUN '%s' for I/O\n", tun);
    // The interface and perhaps the server route exist by now, so they are undone before reporting
    // failure.
    client_teardown();
    return -1;
  }
  return fd;
}

// Works after a partial set-up, since a step whose flag is 0 is skipped.
void client_teardown() {
  // DNS first: while the tunnel's routes stand, no query can leave beside it.
  client_dns_restore();
  if (client_net.full_tunnel_added != 0) {
    std::printf("[client] removing default-via-TUN routes...\n");
    delete_full_tunnel(4);
    client_net.full_tunnel_added = 0;
  }
  if (client_net.full_tunnel6_added != 0) {
    std::printf("[client] removing IPv6 default-via-TUN routes...\n");
    delete_full_tunnel(6);
    client_net.full_tunnel6_added = 0;
  }
  if (client_net.ipv6_blocked != 0) {
    std::printf("[client] removing IPv6 unreachable routes...\n");
    for (const char *p : FULL6) (void)route_unreachable_text(ROUTE_MSG_DEL, 6, p);
    client_net.ipv6_blocked = 0;
  }
  // The deletion names the same host, gateway and interface as the add, so these fields must not
  // change while the flag is set.
  if (client_net.server_route_added != 0 && client_net.server_host[0] != '\0' && client_net.ext_gw[0] != '\0' &&
      client_net.ext_if[0] != '\0') {
    std::printf("[client] removing route to VPN server...\n");
    (void)route_del_via(client_net.server_host, client_net.ext_gw, client_net.ext_if);
    client_net.server_route_added = 0;
  }
  if (client_net.server_route6_added != 0 && client_net.server_host6[0] != '\0' && client_net.ext6_if[0] != '\0') {
    std::printf("[client] removing IPv6 route to VPN server...\n");
    if (client_net.ext6_gw[0] != '\0')
      (void)route6_del_via(client_net.server_host6, client_net.ext6_gw, client_net.ext6_if);
    else
      (void)route6_del_dev(client_net.server_host6, client_net.ext6_if);
    client_net.server_route6_added = 0;
  }
  client_status_remove();
  resolver_stop();
  // Listed routes are removed while the TUN still exists; the link goes down and the device is
  // deleted only afterwards.
  const route_ctx ctx = client_route_ctx();
  dyn_routes_flush(&ctx);
  static_routes_remove(client_lists, &ctx);
  if (client_net.tun_up != 0) {
    (void)iface_set_link(client_net.tun_name, false);
    client_net.tun_up = 0;
  }
  if (client_net.tun_created != 0) {
    std::printf("[client] removing TUN interface '%s'\n", client_net.tun_name);
    (void)tun_delete(client_net.tun_name);
    client_net.tun_created = 0;
  }
  // Everything it lists is undone by now.
  journal_remove();
}

}  // namespace vpn
