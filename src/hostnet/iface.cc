// Addresses, MTU, queue length and link state of an interface, set with ip.
#include <cstdio>

#include "hostnet/args.h"
#include "hostnet/hostnet.h"

namespace vpn {

using hostnet::valid_addr;
using hostnet::valid_ifname;
using hostnet::valid_prefix_len;

// Turns interface settings into ip commands and runs them through run_command. Arguments are
// checked before they go into the command text, and a rejected one gives -1 with nothing run and
// nothing printed. A setting command that fails is reported on stderr with its rc and also gives
// -1, while the results of the flushes are dropped. No state is kept here and the functions do not
// call each other, so the caller picks the order.
int iface_set_ipv4(const char *ifname, const char *addr, int prefix) {
  if (!valid_ifname(ifname) || !valid_addr(addr, 4) || !valid_prefix_len(prefix, 4)) return -1;
  // Only one IPv4 address at a time; a failing add below still leaves it flushed.
  (void)run_command("ip -4 addr flush dev %s 2>/dev/null", ifname);
  const int rc = run_command("ip addr add %s/%d dev %s 2>/dev/null", addr, prefix, ifname);
  if (rc == 0) return 0;
  std::fprintf(stderr, "[net] failed to set IP %s/%d on '%s' (rc=%d)\n", addr, prefix, ifname, rc);
  return -1;
}

// Unlike the IPv4 setter this flushes nothing, so addresses already on the interface stay beside
// the new one.
int iface_set_ipv6(const char *ifname, const char *addr, int prefix) {
  if (!valid_ifname(ifname) || !valid_addr(addr, 6) || !valid_prefix_len(prefix, 6)) return -1;
  const int rc = run_command("ip -6 addr add %s/%d dev %s 2>/dev/null", addr, prefix, ifname);
  if (rc == 0) return 0;
  std::fprintf(stderr, "[net] failed to set IPv6 %s/%d on '%s' (rc=%d)\n", addr, prefix, ifname,
               rc);
  return -1;
}

// Scope global leaves link-local addresses in place. Once the name is valid the result is 0, even
// when the ip command fails.
int iface_flush_ipv6(const char *ifname) {
  if (!valid_ifname(ifname)) return -1;
  (void)run_command("ip -6 addr flush dev %s scope global 2>/dev/null", ifname);
  return 0;
}

int iface_set_mtu(const char *ifname, int mtu) {
  if (!valid_ifname(ifname) || !hostnet::valid_mtu(mtu)) return -1;
  const int rc = run_command("ip link set %s mtu %d 2>/dev/null", ifname, mtu);
  if (rc == 0) return 0;
  std::fprintf(stderr, "[net] failed to set MTU %d on '%s' (rc=%d)\n", mtu, ifname, rc);
  return -1;
}

// Zero and negative lengths are refused before the command runs; no upper bound is checked here.
int iface_set_txqueuelen(const char *ifname, int len) {
  if (!valid_ifname(ifname) || len <= 0) return -1;
  const int rc = run_command("ip link set %s txqueuelen %d 2>/dev/null", ifname, len);
  if (rc == 0) return 0;
  std::fprintf(stderr, "[net] failed to set txqueuelen %d on '%s' (rc=%d)\n", len, ifname, rc);
  return -1;
}

int iface_set_link(const char *ifname, bool up) {
  if (!valid_ifname(ifname)) return -1;
  const char *state = up ? "up" : "down";
  const int rc = run_command("ip link set %s %s 2>/dev/null", ifname, state);
  if (rc == 0) return 0;
  std::fprintf(stderr, "[net] failed to set %s on '%s' (rc=%d)\n", state, ifname, rc);
  return -1;
}

// The address is fixed, so ip refuses a second call while it is still there, and that comes back
// as -1.
int iface_add_ipv6_link_local(const char *ifname) {
  if (!valid_ifname(ifname)) return -1;
  const int rc = run_command("ip -6 addr add fe80::1/64 dev %s 2>/dev/null", ifname);
  if (rc == 0) return 0;
  std::fprintf(stderr, "[net] failed to add IPv6 link-local on '%s' (rc=%d)\n", ifname, rc);
  return -1;
}

}  // namespace vpn
