// The TUN interface: creating and deleting it with ip, and packet I/O on its device.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "hostnet/args.h"
#include "hostnet/hostnet.h"

namespace vpn {

namespace {

// Fills ifr_name; false for a name the 16-byte field cannot hold whole, so that a
// long name is never confused with the interface its first 15 bytes name.
bool fill_ifreq(ifreq &ifr, const char *ifname) {
  std::memset(&ifr, 0, sizeof ifr);
  const std::size_t n = strnlen(ifname, IFNAMSIZ);
  if (n == 0 || n >= IFNAMSIZ) return false;
  std::memcpy(ifr.ifr_name, ifname, n);
  return true;
}

}  // namespace

int iface_exists(const char *ifname) {
  if (ifname == nullptr || ifname[0] == '\0') return -1;
  ifreq ifr;
  if (!fill_ifreq(ifr, ifname)) return 0;
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return -1;
  return ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) == 0 ? 1 : 0;
}

int iface_is_up(const char *ifname) {
  if (ifname == nullptr || ifname[0] == '\0') return -1;
  ifreq ifr;
  if (!fill_ifreq(ifr, ifname)) return 0;
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return -1;
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return 0;
  return (ifr.ifr_flags & IFF_UP) != 0 ? 1 : 0;
}

int iface_is_tun(const char *ifname) {
  if (ifname == nullptr || ifname[0] == '\0') return -1;
  ifreq ifr;
  if (!fill_ifreq(ifr, ifname)) return -1;
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return -1;
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return -1;
  // The tun driver names itself "tun" and reports its mode as the bus: "tun" or "tap".
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifr.ifr_data = reinterpret_cast<char *>(&info);
  if (::ioctl(s.get(), SIOCETHTOOL, &ifr) != 0) return 0;
  return std::strncmp(info.driver, "tun", sizeof info.driver) == 0 &&
                 std::strncmp(info.bus_info, "tun", sizeof info.bus_info) == 0
             ? 1
             : 0;
}

int tun_create(const char *ifname) {
  if (!hostnet::valid_ifname(ifname)) return -1;
  if (iface_exists(ifname) == 1) return 0;
  const int rc = run_command("ip tuntap add dev %s mode tun 2>/dev/null", ifname);
  if (rc == 0) return 0;
  std::fprintf(stderr, "[net] failed to create TUN '%s' (rc=%d)\n", ifname, rc);
  return -1;
}

int tun_delete(const char *ifname) {
  if (!hostnet::valid_ifname(ifname)) return -1;
  // Teardown: try it unless the interface is known to be gone, and ignore the result.
  if (iface_exists(ifname) != 0) (void)run_command("ip tuntap del dev %s mode tun 2>/dev/null", ifname);
  return 0;
}

int tun_remove_stale(const char *ifname) {
  if (!hostnet::valid_ifname(ifname)) return -1;
  (void)iface_set_link(ifname, false);
  (void)tun_delete(ifname);
  return iface_exists(ifname) == 0 ? 0 : -1;
}

int tun_open(const char *ifname) {
  if (ifname == nullptr || ifname[0] == '\0') return -1;
  ifreq ifr;
  if (!fill_ifreq(ifr, ifname)) return -1;
  // Close-on-exec: the commands we run must not hold the device open.
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return -1;
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return -1;
  return fd.release();
}

int tun_read(int fd, std::span<std::uint8_t> buf, std::size_t *out_len) {
  if (fd < 0 || buf.data() == nullptr || buf.empty() || out_len == nullptr) return -1;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      *out_len = static_cast<std::size_t>(n);
      return 0;
    }
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
  }
}

int tun_write(int fd, std::span<const std::uint8_t> pkt) {
  if (fd < 0) return -1;
  if (pkt.empty()) return 0;
  if (pkt.data() == nullptr) return -1;
  for (;;) {
    const ssize_t n = ::write(fd, pkt.data(), pkt.size());
    if (n >= 0) return static_cast<std::size_t>(n) == pkt.size() ? 0 : -1;
    if (errno != EINTR) return -1;
  }
}

}  // namespace vpn
