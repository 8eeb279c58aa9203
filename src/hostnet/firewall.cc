// Forwarding, masquerading and MSS clamping for a server host, through sysctl and
// iptables/ip6tables. Set-up rules are added check-then-append, so running a set-up
// twice adds nothing twice.
#include <cstdio>

#include "hostnet/args.h"
#include "hostnet/hostnet.h"

namespace vpn {

namespace {

using hostnet::valid_ifname;

// Ties a family to its tool, so that one body serves both and the subnet is checked against the
// family the tool handles.
struct Firewall {
  int family;
  const char *tool;   // iptables or ip6tables
  const char *label;  // "" or "IPv6 " in messages
};

constexpr Firewall FW4{4, "iptables", ""};
constexpr Firewall FW6{6, "ip6tables", "IPv6 "};

// Must pass before any command is formed, since these texts are pasted into a shell line.
bool nat_args_ok(const Firewall &fw, const char *tun_if, const char *ext_if, const char *subnet) {
  return valid_ifname(tun_if) && valid_ifname(ext_if) && hostnet::valid_prefixed(subnet, fw.family);
}

// Adds three rules: masquerading out of ext_if, then forwarding in from and out to the tunnel. A
// failure returns at once and leaves the earlier rules in place; nat_teardown_on with the same
// arguments removes them, and a repeated set-up finds them and goes on.
int nat_setup_on(const Firewall &fw, const char *tun_if, const char *ext_if, const char *subnet) {
  if (!nat_args_ok(fw, tun_if, ext_if, subnet)) return -1;
  const char *t = fw.tool;
  // -C exits with 0 when the rule exists, so the shell skips the -A and rc is 0. Otherwise rc is
  // the exit code of -A. Only the check's stderr is hidden, so the tool's own message about a
  // failed append still shows.
  int rc = run_command(
      "%s -t nat -C POSTROUTING -s %s -o %s -j MASQUERADE 2>/dev/null || "
      "%s -t nat -A POSTROUTING -s %s -o %s -j MASQUERADE",
      t, subnet, ext_if, t, subnet, ext_if);
  if (rc != 0) {
    std::fprintf(stderr, "[net] failed to configure %sPOSTROUTING NAT (rc=%d)\n", fw.label, rc);
    return -1;
  }
  rc = run_command("%s -C FORWARD -i %s -j ACCEPT 2>/dev/null || %s -A FORWARD -i %s -j ACCEPT", t,
                   tun_if, t, tun_if);
  if (rc != 0) {
    std::fprintf(stderr, "[net] failed to configure %sFORWARD input (rc=%d)\n", fw.label, rc);
    return -1;
  }
  rc = run_command("%s -C FORWARD -o %s -j ACCEPT 2>/dev/null || %s -A FORWARD -o %s -j ACCEPT", t,
                   tun_if, t, tun_if);
  if (rc != 0) {
    std::fprintf(stderr, "[net] failed to configure %sFORWARD output (rc=%d)\n", fw.label, rc);
    return -1;
  }
  return 0;
}

// Each -D must repeat the rule text used by nat_setup_on, or it matches nothing; change the two
// together. Results are dropped so that a missing rule does not keep the later ones from being
// deleted. One call removes one copy of each rule.
int nat_teardown_on(const Firewall &fw, const char *tun_if, const char *ext_if,
                    const char *subnet) {
  if (!nat_args_ok(fw, tun_if, ext_if, subnet)) return -1;
  const char *t = fw.tool;
  (void)run_command("%s -t nat -D POSTROUTING -s %s -o %s -j MASQUERADE 2>/dev/null", t, subnet,
                    ext_if);
  (void)run_command("%s -D FORWARD -i %s -j ACCEPT 2>/dev/null", t, tun_if);
  (void)run_command("%s -D FORWARD -o %s -j ACCEPT 2>/dev/null", t, tun_if);
  return 0;
}

int mss_setup_on(const Firewall &fw, const char *ifname, int mss) {
  if (!valid_ifname(ifname) || !hostnet::valid_mss(mss)) return -1;
  const char *t = fw.tool;
  // "SYN,RST SYN" matches packets with SYN set and RST clear, so both the SYN and the SYN-ACK of a
  // handshake are covered when they leave through ifname. The value is part of the rule: a set-up
  // with 1360 and then 1400 leaves two rules, as the check for 1400 does not match the first.
  const int rc = run_command(
      "%s -t mangle -C FORWARD -o %s -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss %d "
      "2>/dev/null || "
      "%s -t mangle -A FORWARD -o %s -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss %d",
      t, ifname, mss, t, ifname, mss);
  if (rc == 0) return 0;
  std::fprintf(stderr, "[net] failed to configure %sMSS clamp %d on '%s' (rc=%d)\n", fw.label, mss,
               ifname, rc);
  return -1;
}

// Needs the same mss as the set-up, because a rule with another value does not match and stays.
int mss_teardown_on(const Firewall &fw, const char *ifname, int mss) {
  if (!valid_ifname(ifname) || !hostnet::valid_mss(mss)) return -1;
  (void)run_command(
      "%s -t mangle -D FORWARD -o %s -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss %d "
      "2>/dev/null",
      fw.tool, ifname, mss);
  return 0;
}

}  // namespace

// The switch covers the whole host. Its old value is not saved, so nat_teardown leaves forwarding
// on.
int enable_ipv4_forwarding() {
  const int rc = run_command("sysctl -q -w net.ipv4.ip_forward=1 2>/dev/null");
  if (rc == 0) return 0;
  std::fprintf(stderr, "[net] failed to enable ip_forward (rc=%d)\n", rc);
  return -1;
}

// On Linux, interfaces with accept_ra at 1 ignore router advertisements once forwarding is on,
// which can cost the host a default route learned that way.
int enable_ipv6_forwarding() {
  const int rc = run_command("sysctl -q -w net.ipv6.conf.all.forwarding=1 2>/dev/null");
  if (rc == 0) return 0;
  std::fprintf(stderr, "[net] failed to enable IPv6 forwarding (rc=%d)\n", rc);
  return -1;
}

// The public calls only fix the family; an IPv6 subnet given here fails the check and returns -1
// without running iptables.
int nat_setup(const char *tun_if, const char *ext_if, const char *subnet) {
  return nat_setup_on(FW4, tun_if, ext_if, subnet);
}
int nat_teardown(const char *tun_if, const char *ext_if, const char *subnet) {
  return nat_teardown_on(FW4, tun_if, ext_if, subnet);
}
int nat6_setup(const char *tun_if, const char *ext_if, const char *subnet) {
  return nat_setup_on(FW6, tun_if, ext_if, subnet);
}
int nat6_teardown(const char *tun_if, const char *ext_if, const char *subnet) {
  return nat_teardown_on(FW6, tun_if, ext_if, subnet);
}

// IPv4 and IPv6 clamps are separate rules in separate tools, so a dual-stack interface needs both
// set-ups and both teardowns.
int mss_clamp_setup(const char *ifname, int mss) { return mss_setup_on(FW4, ifname, mss); }
int mss_clamp_teardown(const char *ifname, int mss) { return mss_teardown_on(FW4, ifname, mss); }
int mss6_clamp_setup(const char *ifname, int mss) { return mss_setup_on(FW6, ifname, mss); }
int mss6_clamp_teardown(const char *ifname, int mss) { return mss_teardown_on(FW6, ifname, mss); }

}  // namespace vpn
