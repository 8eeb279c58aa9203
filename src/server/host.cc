#include "server/host.h"

#include <cstdio>
#include <string>

#include "hostnet/hostnet.h"

namespace vpn {

namespace {

// TCP segments that fit the tunnel MTU: 1280 less the IPv4 (20) or IPv6 (40) header
// and the TCP header (20).
constexpr int MSS4 = SERVER_TUN_MTU - 40;
constexpr int MSS6 = SERVER_TUN_MTU - 60;

// "1" when the sysctl file says forwarding is on; unreadable counts as off.
bool sysctl_on(const char *path) {
  std::FILE *f = std::fopen(path, "r");
  if (f == nullptr) return false;
  int c = std::fgetc(f);
  std::fclose(f);
  return c == '1';
}

std::string subnet4_text(const ServerConfig &cfg) {
  return server_ipv4_text(cfg.subnet) + "/" + std::to_string(cfg.subnet_prefix);
}

std::string subnet6_text(const ServerConfig &cfg) { return server_ipv6_text(cfg.subnet6) + "/64"; }

std::string server_ip6_text(const ServerConfig &cfg) {
  std::uint8_t a[16];
  for (int i = 0; i < 16; ++i) a[i] = cfg.subnet6[i];
  a[15] = 1;
  return server_ipv6_text(a);
}

int setup_nat(const ServerConfig &cfg, ServerHostState *st) {
  const char *tun = cfg.tun.c_str();
  const char *ext = cfg.nat_if.c_str();
  if (!sysctl_on("/proc/sys/net/ipv4/ip_forward")) {
    if (enable_ipv4_forwarding() != 0) return -1;
    st->forward4_enabled = true;
  }
  // Flags go up before the call: a setup that stops half-way leaves rules to remove.
  st->nat4 = true;
  if (nat_setup(tun, ext, subnet4_text(cfg).c_str()) != 0) return -1;
  st->mss4 = true;
  if (mss_clamp_setup(tun, MSS4) != 0 || mss_clamp_setup(ext, MSS4) != 0) return -1;
  if (!cfg.has_subnet6) return 0;
  if (!sysctl_on("/proc/sys/net/ipv6/conf/all/forwarding")) {
    if (enable_ipv6_forwarding() != 0) return -1;
    st->forward6_enabled = true;
  }
  st->nat6 = true;
  if (nat6_setup(tun, ext, subnet6_text(cfg).c_str()) != 0) return -1;
  st->mss6 = true;
  if (mss6_clamp_setup(tun, MSS6) != 0 || mss6_clamp_setup(ext, MSS6) != 0) return -1;
  return 0;
}

}  // namespace

int server_host_setup(const ServerConfig &cfg, ServerHostState *st) {
  const char *tun = cfg.tun.c_str();
  int exists = iface_exists(tun);
  if (exists < 0) {
    std::fprintf(stderr, "[server] cannot query interface '%s'\n", tun);
    return -1;
  }
  if (exists == 0) {
    if (tun_create(tun) != 0) {
      std::fprintf(stderr, "[server] cannot create TUN '%s' (root or CAP_NET_ADMIN needed)\n", tun);
      return -1;
    }
    st->tun_created = true;
  }
  std::string ip4 = server_ipv4_text(cfg.subnet + 1);
  bool ok = iface_set_mtu(tun, SERVER_TUN_MTU) == 0 && iface_set_link(tun, true) == 0 &&
            iface_set_ipv4(tun, ip4.c_str(), cfg.subnet_prefix) == 0;
  if (ok && cfg.has_subnet6) ok = iface_set_ipv6(tun, server_ip6_text(cfg).c_str(), 64) == 0;
  if (!ok) {
    std::fprintf(stderr, "[server] cannot configure TUN '%s'\n", tun);
    server_host_teardown(cfg, st);
    return -1;
  }
  if (!cfg.nat_if.empty() && setup_nat(cfg, st) != 0) {
    std::fprintf(stderr, "[server] cannot set up forwarding and NAT through '%s'\n", cfg.nat_if.c_str());
    server_host_teardown(cfg, st);
    return -1;
  }
  return 0;
}

int server_host_start(const ServerConfig &cfg, ServerHostState *st, UniqueFd *tun) {
  if (server_host_setup(cfg, st) != 0) return -1;
  tun->reset(tun_open(cfg.tun.c_str()));
  if (!*tun) {
    std::fprintf(stderr, "[server] cannot open TUN '%s' (is another server using it?)\n", cfg.tun.c_str());
    return -1;
  }
  return 0;
}

void server_host_teardown(const ServerConfig &cfg, ServerHostState *st) {
  const char *tun = cfg.tun.c_str();
  const char *ext = cfg.nat_if.c_str();
  if (st->mss6) {
    (void)mss6_clamp_teardown(tun, MSS6);
    (void)mss6_clamp_teardown(ext, MSS6);
  }
  if (st->nat6) (void)nat6_teardown(tun, ext, subnet6_text(cfg).c_str());
  if (st->mss4) {
    (void)mss_clamp_teardown(tun, MSS4);
    (void)mss_clamp_teardown(ext, MSS4);
  }
  if (st->nat4) (void)nat_teardown(tun, ext, subnet4_text(cfg).c_str());
  if (st->forward6_enabled) (void)run_command("sysctl -q -w net.ipv6.conf.all.forwarding=0 2>/dev/null");
  if (st->forward4_enabled) (void)run_command("sysctl -q -w net.ipv4.ip_forward=0 2>/dev/null");
  if (st->tun_created) {
    (void)iface_set_link(tun, false);
    (void)tun_delete(tun);
  }
  *st = ServerHostState{};
}

}  // namespace vpn
