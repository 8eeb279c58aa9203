#include "server/host.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hostnet/hostnet.h"
#include "hostnet/tun_offload.h"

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

// Raises the flag and writes it to the state file before the change it stands for.
int mark(const ServerConfig &cfg, ServerHostState *st, bool HostChanges::*flag) {
  st->done.*flag = true;
  if (!st->file.is_open()) return 0;
  std::string why;
  if (st->file.write(ServerStateRecord{st->owner, cfg, st->done}, &why) == 0) return 0;
  std::fprintf(stderr, "[server] cannot write state file %s: %s\n", st->file.path().c_str(), why.c_str());
  return -1;
}

int setup_nat(const ServerConfig &cfg, ServerHostState *st) {
  const char *tun = cfg.tun.c_str();
  const char *ext = cfg.nat_if.c_str();
  if (!sysctl_on("/proc/sys/net/ipv4/ip_forward") &&
      (mark(cfg, st, &HostChanges::forward4) != 0 || enable_ipv4_forwarding() != 0))
    return -1;
  // Flags go up before the call: a setup that stops half-way leaves rules to remove.
  if (mark(cfg, st, &HostChanges::nat4) != 0 || nat_setup(tun, ext, subnet4_text(cfg).c_str()) != 0) return -1;
  if (mark(cfg, st, &HostChanges::mss4) != 0 || mss_clamp_setup(tun, MSS4) != 0 || mss_clamp_setup(ext, MSS4) != 0)
    return -1;
  if (!cfg.has_subnet6) return 0;
  if (!sysctl_on("/proc/sys/net/ipv6/conf/all/forwarding") &&
      (mark(cfg, st, &HostChanges::forward6) != 0 || enable_ipv6_forwarding() != 0))
    return -1;
  if (mark(cfg, st, &HostChanges::nat6) != 0 || nat6_setup(tun, ext, subnet6_text(cfg).c_str()) != 0) return -1;
  if (mark(cfg, st, &HostChanges::mss6) != 0 || mss6_clamp_setup(tun, MSS6) != 0 ||
      mss6_clamp_setup(ext, MSS6) != 0)
    return -1;
  return 0;
}

// Takes the TUN's state file: refuses a live owner and a file it cannot trust, undoes
// what a dead owner left, then writes this run's record, still empty. The directory
// stays locked until then, so two starts cannot both take the file.
int claim_state_file(const ServerConfig &cfg, ServerHostState *st) {
  const char *dir = server_state_dir();
  ServerStateOwner self;
  if (server_state_self(&self) != 0) {
    std::fprintf(stderr, "[server] cannot read this process's start time and boot id from /proc\n");
    return -1;
  }
  ServerStateFile file;
  std::string why;
  if (file.open(dir, cfg.tun, &why) != 0) {
    std::fprintf(stderr, "[server] cannot use state directory %s: %s\n", dir, why.c_str());
    return -1;
  }
  ServerStateRecord old;
  int found = file.read(&old, &why);
  if (found < 0) {
    std::fprintf(stderr, "[server] state file %s is unusable: %s; undo what it lists by hand, then remove it\n",
                 file.path().c_str(), why.c_str());
    return -1;
  }
  if (found == 1 && server_state_owner_alive(old.owner)) {
    std::fprintf(stderr, "[server] another vpn_server (PID %lld) is using TUN '%s' (state file %s)\n",
                 static_cast<long long>(old.owner.pid), cfg.tun.c_str(), file.path().c_str());
    return -1;
  }
  if (found == 1 && old.owner.netns_cookie != self.netns_cookie) {
    // Same inode, another namespace: the one the file speaks of is gone, and its
    // interfaces and rules went with it.
    std::printf("[server] state file %s is from a network namespace that no longer exists; replacing it\n",
                file.path().c_str());
  } else if (found == 1) {
    std::printf("[server] undoing what vpn_server (PID %lld) left on the host: %s\n",
                static_cast<long long>(old.owner.pid), server_state_changes_text(old.done).c_str());
    ServerHostState stale;
    stale.done = old.done;
    server_host_teardown(old.cfg, &stale);
  }
  if (file.write(ServerStateRecord{self, cfg, HostChanges{}}, &why) != 0) {
    std::fprintf(stderr, "[server] cannot write state file %s: %s\n", file.path().c_str(), why.c_str());
    return -1;
  }
  file.unlock();
  st->owner = self;
  st->file = std::move(file);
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
  if (exists == 0 && mark(cfg, st, &HostChanges::tun_created) != 0) {
    server_host_teardown(cfg, st);
    return -1;
  }
  // Loops on several threads each read a queue of their own.
  const int made = exists != 0           ? 0
                   : cfg.workers == 1 ? tun_create(tun)
                                      : run_command("ip tuntap add dev %s mode tun multi_queue 2>/dev/null", tun);
  if (made != 0) {
    std::fprintf(stderr, "[server] cannot create TUN '%s' (root or CAP_NET_ADMIN needed)\n", tun);
    server_host_teardown(cfg, st);
    return -1;
  }
  std::string ip4 = server_ipv4_text(cfg.subnet + 1);
  bool ok = iface_set_mtu(tun, SERVER_TUN_MTU) == 0 && iface_set_link(tun, true) == 0 &&
            iface_set_ipv4(tun, ip4.c_str(), cfg.subnet_prefix) == 0;
  // An interface that was there may hold the address already: replace it, as
  // iface_set_ipv4 does for IPv4.
  if (ok && cfg.has_subnet6)
    ok = (exists == 0 || iface_flush_ipv6(tun) == 0) && iface_set_ipv6(tun, server_ip6_text(cfg).c_str(), 64) == 0;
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
  if (claim_state_file(cfg, st) != 0 || server_host_setup(cfg, st) != 0) return -1;
  // One loop reads the TUN with offload; several share a multi-queue TUN, each queue plain.
  tun->reset(cfg.workers == 1 ? tun_open_offload(cfg.tun.c_str()) : server_tun_queue(cfg));
  if (!*tun) {
    std::fprintf(stderr, "[server] cannot open TUN '%s' (is another server using it?%s)\n", cfg.tun.c_str(),
                 cfg.workers == 1 ? "" : " workers need one made multi-queue");
    return -1;
  }
  return 0;
}

int server_tun_queue(const ServerConfig &cfg) {
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  if (cfg.tun.empty() || cfg.tun.size() >= IFNAMSIZ) return -1;
  std::memcpy(ifr.ifr_name, cfg.tun.data(), cfg.tun.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE;
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return -1;
  return fd.release();
}

void server_host_teardown(const ServerConfig &cfg, ServerHostState *st) {
  const char *tun = cfg.tun.c_str();
  const char *ext = cfg.nat_if.c_str();
  const HostChanges &d = st->done;
  if (d.mss6) {
    (void)mss6_clamp_teardown(tun, MSS6);
    (void)mss6_clamp_teardown(ext, MSS6);
  }
  if (d.nat6) (void)nat6_teardown(tun, ext, subnet6_text(cfg).c_str());
  if (d.mss4) {
    (void)mss_clamp_teardown(tun, MSS4);
    (void)mss_clamp_teardown(ext, MSS4);
  }
  if (d.nat4) (void)nat_teardown(tun, ext, subnet4_text(cfg).c_str());
  if (d.forward6) (void)run_command("sysctl -q -w net.ipv6.conf.all.forwarding=0 2>/dev/null");
  if (d.forward4) (void)run_command("sysctl -q -w net.ipv4.ip_forward=0 2>/dev/null");
  // A flag may stand for a change that never came (a crash right after the file was
  // written): nothing to take down then.
  if (d.tun_created && iface_exists(tun) == 1) {
    (void)iface_set_link(tun, false);
    (void)tun_delete(tun);
    // A multi-queue one (workers) goes only when named so; the state file need not say which.
    if (iface_exists(tun) == 1) (void)run_command("ip tuntap del dev %s mode tun multi_queue 2>/dev/null", tun);
  }
  st->file.remove();
  *st = ServerHostState{};
}

}  // namespace vpn
