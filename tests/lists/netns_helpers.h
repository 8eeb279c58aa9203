// Kernel fixtures for the netns tests of the routing lists. Every command runs inside
// the test's own network namespace (tests/netns/in_netns), never in the root one.
//
//   va 198.18.1.1/24 2001:2:0:1::1/64 <--veth--> vb      gateways 198.18.1.254, 2001:2:0:1::fe
//   vt0 (TUN) 198.18.2.1/30
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "netns/netns_test.h"

namespace lists_test {

inline int sh(const std::string &cmd) { return std::system(cmd.c_str()); }

inline std::string output(const std::string &cmd) {
  std::string out;
  std::FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string routes(int family, const std::string &what) {
  return output("ip -" + std::to_string(family) + " route show " + what + " 2>&1");
}

// Holding the TUN device open gives it a carrier, as the client does.
inline void attach_tun(const char *name) {
  static int fd = -1;
  if (fd >= 0) close(fd);
  fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
  ASSERT_EQ(ioctl(fd, TUNSETIFF, &ifr), 0);
}

inline void make_topology() {
  ASSERT_EQ(sh("ip link add va type veth peer name vb && ip link set vb up && ip link set va up"), 0);
  ASSERT_EQ(sh("ip addr add 198.18.1.1/24 dev va && ip addr add 2001:2:0:1::1/64 dev va nodad"), 0);
  ASSERT_EQ(sh("ip tuntap add dev vt0 mode tun && ip addr add 198.18.2.1/30 dev vt0 && ip link set vt0 up"), 0);
  attach_tun("vt0");
}

}  // namespace lists_test
