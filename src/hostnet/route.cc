// Host routes through ip: the route to the VPN server and its removal at exit.
#include <cstdio>

#include "hostnet/args.h"
#include "hostnet/hostnet.h"

namespace vpn {

namespace {

using hostnet::valid_addr;
using hostnet::valid_ifname;
using hostnet::valid_prefixed;

// ip exits with 2 when the route is already there, which is what we wanted, but also
// for every other refusal of the kernel (unreachable gateway, bad device state). Exit 2
// is taken as success only when a route to that destination is indeed in place.
bool route_added(int rc, int family, const char *dst) {
  if (rc == 0) return true;
  if (rc != 2) return false;
  char cmd[HOSTNET_CMD_MAX];
  const int n = std::snprintf(cmd, sizeof cmd, "ip %sroute show %s 2>/dev/null",
                              family == 4 ? "" : "-6 ", dst);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof cmd) return false;
  char line[HOSTNET_LINE_MAX + 1];
  return read_command_line(cmd, line, sizeof line) == 0;
}

int add_via(int family, const char *dst, const char *gw, const char *ifname) {
  if (!valid_prefixed(dst, family) || !valid_addr(gw, family) || !valid_ifname(ifname)) return -1;
  const int rc = family == 4
                     ? run_command("ip route add %s via %s dev %s 2>/dev/null", dst, gw, ifname)
                     : run_command("ip -6 route add %s via %s dev %s 2>/dev/null", dst, gw, ifname);
  if (route_added(rc, family, dst)) return 0;
  std::fprintf(stderr, "[net] failed to add %sroute %s via %s dev %s (rc=%d)\n",
               family == 4 ? "" : "IPv6 ", dst, gw, ifname, rc);
  return -1;
}

int add_dev(int family, const char *dst, const char *ifname) {
  if (!valid_prefixed(dst, family) || !valid_ifname(ifname)) return -1;
  const int rc = family == 4 ? run_command("ip route add %s dev %s 2>/dev/null", dst, ifname)
                             : run_command("ip -6 route add %s dev %s 2>/dev/null", dst, ifname);
  if (route_added(rc, family, dst)) return 0;
  std::fprintf(stderr, "[net] failed to add %sroute %s dev %s (rc=%d)\n",
               family == 4 ? "" : "IPv6 ", dst, ifname, rc);
  return -1;
}

// Deletions run during teardown, where a route already gone is no failure.
int del_via(int family, const char *dst, const char *gw, const char *ifname) {
  if (!valid_prefixed(dst, family) || !valid_addr(gw, family) || !valid_ifname(ifname)) return -1;
  if (family == 4)
    (void)run_command("ip route del %s via %s dev %s 2>/dev/null", dst, gw, ifname);
  else
    (void)run_command("ip -6 route del %s via %s dev %s 2>/dev/null", dst, gw, ifname);
  return 0;
}

int del_dev(int family, const char *dst, const char *ifname) {
  if (!valid_prefixed(dst, family) || !valid_ifname(ifname)) return -1;
  if (family == 4)
    (void)run_command("ip route del %s dev %s 2>/dev/null", dst, ifname);
  else
    (void)run_command("ip -6 route del %s dev %s 2>/dev/null", dst, ifname);
  return 0;
}

}  // namespace

int route_add_via(const char *dst, const char *gw, const char *ifname) {
  return add_via(4, dst, gw, ifname);
}
int route_add_dev(const char *dst, const char *ifname) { return add_dev(4, dst, ifname); }
int route_del_dev(const char *dst, const char *ifname) { return del_dev(4, dst, ifname); }
int route_del_via(const char *dst, const char *gw, const char *ifname) {
  return del_via(4, dst, gw, ifname);
}

int route6_add_via(const char *dst, const char *gw, const char *ifname) {
  return add_via(6, dst, gw, ifname);
}
int route6_add_dev(const char *dst, const char *ifname) { return add_dev(6, dst, ifname); }
int route6_del_dev(const char *dst, const char *ifname) { return del_dev(6, dst, ifname); }
int route6_del_via(const char *dst, const char *gw, const char *ifname) {
  return del_via(6, dst, gw, ifname);
}

}  // namespace vpn
