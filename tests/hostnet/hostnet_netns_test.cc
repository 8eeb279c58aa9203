// Host-control operations against the real kernel. Every case runs in a network
// namespace of its own (tests/netns/in_netns); cases that need a far end add a peer
// namespace named after the case and our PID and delete it when they end:
//
//   [ test namespace ]                          [ hn_<case>_<pid> ]
//     hv0 198.18.1.1/24  fd00:198:18:1::1/64 ---- hv1 198.18.1.254/24  fd00:198:18:1::fe/64
//     hntun0 198.18.4.1/24 (TUN, this process holds the device)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "hostnet/hostnet.h"
#include "hostnet_test_util.h"
#include "netns/netns_test.h"

namespace {

using hostnet_test::sh;
using hostnet_test::sh_out;

constexpr const char *TUN = "hntun0";

// Counts matches that do not overlap, since each search resumes behind the last match. needle must
// not be empty: find would return the same position again and the loop would not end.
int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// A veth pair whose far end hv1 lives in a peer namespace that dies with this object.
class Peer {
 public:
  Peer() {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("hn_") + info->name();
    name = name.substr(0, 24) + "_" + std::to_string(::getpid());
    vpn_test::guard_netns(name);
    if (sh("ip netns add " + name) != 0) return;
    ns_ = name;
    ok_ = sh("ip link add hv0 type veth peer name hv1 netns " + ns_) == 0 &&
          sh("ip link set hv0 up") == 0 && peer("ip link set hv1 up") == 0 &&
          sh("ip addr add 198.18.1.1/24 dev hv0") == 0 &&
          peer("ip addr add 198.18.1.254/24 dev hv1") == 0 &&
          sh("ip -6 addr add fd00:198:18:1::1/64 dev hv0 nodad") == 0 &&
          peer("ip -6 addr add fd00:198:18:1::fe/64 dev hv1 nodad") == 0;
  }
  ~Peer() {
    (void)sh("ip link del hv0 2>/dev/null");
    if (!ns_.empty()) (void)sh("ip netns del " + ns_);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  int peer(const std::string &cmd) const { return sh("ip netns exec " + ns_ + " " + cmd); }

 private:
  std::string ns_;
  bool ok_ = false;
};

// Follows one interface from creation to deletion and checks the setters against what the real ip
// prints. The steps build on each other, so their order matters.
TEST(HostnetNetns, TunInterfaceLifecycle) {
  VPN_REQUIRE_NETNS();
  EXPECT_EQ(vpn::iface_exists(TUN), 0);
  ASSERT_EQ(vpn::tun_create(TUN), 0);
  EXPECT_EQ(vpn::iface_exists(TUN), 1);
  {
    // Already there: success, and no command runs.
    hostnet_test::StubTools stub;
    ASSERT_TRUE(stub.ok());
    EXPECT_EQ(vpn::tun_create(TUN), 0);
    EXPECT_EQ(stub.calls(), std::vector<std::string>{});
  }

  // 1280 is the smallest MTU on which Linux keeps IPv6 running, so the IPv6 addresses below can
  // still be added.
  ASSERT_EQ(vpn::iface_set_mtu(TUN, 1280), 0);
  ASSERT_EQ(vpn::iface_set_txqueuelen(TUN, 2000), 0);
  ASSERT_EQ(vpn::iface_set_link(TUN, true), 0);
  ASSERT_EQ(vpn::iface_add_ipv6_link_local(TUN), 0);
  ASSERT_EQ(vpn::iface_set_ipv4(TUN, "198.18.4.1", 24), 0);
  ASSERT_EQ(vpn::iface_set_ipv6(TUN, "fd00:198:18:4::1", 64), 0);
  std::string link = sh_out(std::string("ip -o link show dev ") + TUN);
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_NE(link.find("qlen 2000"), std::string::npos) << link;
  // The comma matters: it matches the UP flag in the bracketed list but neither LOWER_UP nor the
  // words state UP.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  std::string addrs = sh_out(std::string("ip -o addr show dev ") + TUN);
  EXPECT_NE(addrs.find("inet 198.18.4.1/24"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fd00:198:18:4::1/64"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fe80::1/64"), std::string::npos) << addrs;

  // A new IPv4 address replaces the old one; a second identical IPv6 address fails.
  ASSERT_EQ(vpn::iface_set_ipv4(TUN, "198.18.5.1", 24), 0);
  addrs = sh_out(std::string("ip -o -4 addr show dev ") + TUN);
  EXPECT_EQ(count_of(addrs, "inet "), 1) << addrs;
  EXPECT_NE(addrs.find("198.18.5.1/24"), std::string::npos) << addrs;
  testing::internal::CaptureStderr();
  // iface_set_ipv6 does not flush first as the IPv4 setter does, so the kernel sees a duplicate
  // and refuses it, which ip reports with exit 2.
  EXPECT_EQ(vpn::iface_set_ipv6(TUN, "fd00:198:18:4::1", 64), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[net] failed to set IPv6 fd00:198:18:4::1/64 on 'hntun0' (rc=2)\n");
  // After a flush of the global addresses it can be set again; link-local stays.
  ASSERT_EQ(vpn::iface_set_ipv6(TUN, "fd00:198:18:6::1", 64), 0);
  ASSERT_EQ(vpn::iface_flush_ipv6(TUN), 0);
  addrs = sh_out(std::string("ip -o -6 addr show dev ") + TUN);
  EXPECT_EQ(addrs.find("fd00:"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fe80::1/64"), std::string::npos) << addrs;
  ASSERT_EQ(vpn::iface_set_ipv6(TUN, "fd00:198:18:4::1", 64), 0);

  ASSERT_EQ(vpn::iface_set_link(TUN, false), 0);
  link = sh_out(std::string("ip -o link show dev ") + TUN);
  EXPECT_EQ(link.find(",UP"), std::string::npos) << link;

  EXPECT_EQ(vpn::tun_delete(TUN), 0);
  EXPECT_EQ(vpn::iface_exists(TUN), 0);
  EXPECT_EQ(vpn::tun_delete(TUN), 0);

  // Errors of the real ip reach us as its exit status.
  testing::internal::CaptureStderr();
  // Exit 1 comes from ip itself, which finds no such device; the duplicate address above gave 2
  // because there the kernel refused.
  EXPECT_EQ(vpn::iface_set_mtu(TUN, 1280), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[net] failed to set MTU 1280 on 'hntun0' (rc=1)\n");
}

// Linux interface names hold at most 15 bytes. Cutting the 16-byte name to fit would turn it into
// the existing 15-byte one, and tun_open would then attach to the wrong device. The longer name
// must count as missing and fail to open.
TEST(HostnetNetns, LongNameIsNotItsPrefix) {
  VPN_REQUIRE_NETNS();
  ASSERT_EQ(vpn::tun_create("abcdefghijklmno"), 0);
  EXPECT_EQ(vpn::iface_exists("abcdefghijklmno"), 1);
  EXPECT_EQ(vpn::iface_exists("abcdefghijklmnop"), 0);
  EXPECT_EQ(vpn::tun_open("abcdefghijklmnop"), -1);
  EXPECT_EQ(vpn::tun_delete("abcdefghijklmno"), 0);
}

// Runs one default route at a time through the separate device and gateway queries. An on-link
// route has a device but no gateway, so there the device query succeeds while the gateway query
// returns -1.
TEST(HostnetNetns, DefaultRouteDiscovery) {
  VPN_REQUIRE_NETNS();
  Peer peer;
  ASSERT_TRUE(peer.ok());
  char dev[16];
  char gw[64];
  // Nothing yet: both families fail.
  EXPECT_EQ(vpn::get_default_dev4(dev, sizeof dev), -1);
  EXPECT_EQ(vpn::get_default_gw4(gw, sizeof gw), -1);
  EXPECT_EQ(vpn::get_default_dev6(dev, sizeof dev), -1);
  EXPECT_EQ(vpn::get_default_gw6(gw, sizeof gw), -1);

  struct Case {
    const char *route;
    int family;
    const char *gw;  // nullptr: on-link, the gateway query fails
  } cases[] = {
      {"ip route add default via 198.18.1.254 dev hv0", 4, "198.18.1.254"},
      {"ip route add default dev hv0", 4, nullptr},
      {"ip -6 route add default via fd00:198:18:1::fe dev hv0", 6, "fd00:198:18:1::fe"},
      {"ip -6 route add default dev hv0", 6, nullptr},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(sh(c.route), 0) << c.route;
    std::memset(dev, 0, sizeof dev);
    std::memset(gw, 0, sizeof gw);
    const int rdev = c.family == 4 ? vpn::get_default_dev4(dev, sizeof dev)
                                   : vpn::get_default_dev6(dev, sizeof dev);
    const int rgw = c.family == 4 ? vpn::get_default_gw4(gw, sizeof gw)
                                  : vpn::get_default_gw6(gw, sizeof gw);
    EXPECT_EQ(rdev, 0) << c.route;
    EXPECT_STREQ(dev, "hv0") << c.route;
    if (c.gw != nullptr) {
      EXPECT_EQ(rgw, 0) << c.route;
      EXPECT_STREQ(gw, c.gw) << c.route;
    } else {
      EXPECT_EQ(rgw, -1) << c.route;
    }
    ASSERT_EQ(sh(c.family == 4 ? "ip route del default" : "ip -6 route del default"), 0);
  }
}

// Asks for device and gateway in one call, which must take both from the same route. Unlike with
// the separate gateway query, an on-link route is a success here, with an empty gateway string.
TEST(HostnetNetns, DefaultRouteDeviceAndGatewayFromOneRoute) {
  VPN_REQUIRE_NETNS();
  Peer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(sh("ip link add hd1 type veth peer name hd1p && ip link set hd1p up && ip link set hd1 up && ip addr add 198.18.2.1/24 dev hd1 && "
               "ip -6 addr add fd00:198:18:2::1/64 dev hd1 nodad"),
            0);
  char dev[16];
  char gw[64];
  EXPECT_EQ(vpn::get_default_route4(dev, sizeof dev, gw, sizeof gw), -1);
  EXPECT_EQ(vpn::get_default_route6(dev, sizeof dev, gw, sizeof gw), -1);
  struct Case {
    const char *routes;
    int family;
    const char *dev;
    const char *gw;
  } cases[] = {
      {"ip route add default via 198.18.1.254 dev hv0", 4, "hv0", "198.18.1.254"},
      {"ip route add default dev hv0", 4, "hv0", ""},
      // The first route is on-link; the gateway of the second belongs to another device.
      {"ip route add default dev hv0 metric 10 && ip route add default via 198.18.2.254 dev hd1 metric 20", 4,
       "hv0", ""},
      {"ip route add default via 198.18.2.254 dev hd1 metric 10 && ip route add default via 198.18.1.254 dev hv0 "
       "metric 20",
       4, "hd1", "198.18.2.254"},
      {"ip -6 route add default via fd00:198:18:1::fe dev hv0", 6, "hv0", "fd00:198:18:1::fe"},
      {"ip -6 route add default dev hv0 metric 10 && ip -6 route add default via fd00:198:18:2::fe dev hd1 metric 20",
       6, "hv0", ""},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(sh(c.routes), 0) << c.routes;
    // Filled with x rather than zeros, so an empty gateway counts only if the call wrote the
    // terminator itself.
    std::memset(dev, 'x', sizeof dev);
    std::memset(gw, 'x', sizeof gw);
    const int r = c.family == 4 ? vpn::get_default_route4(dev, sizeof dev, gw, sizeof gw)
                                : vpn::get_default_route6(dev, sizeof dev, gw, sizeof gw);
    EXPECT_EQ(r, 0) << c.routes;
    EXPECT_STREQ(dev, c.dev) << c.routes;
    EXPECT_STREQ(gw, c.gw) << c.routes;
    // A device name that does not fit is no device.
    char small[3];
    EXPECT_EQ(c.family == 4 ? vpn::get_default_route4(small, sizeof small, gw, sizeof gw)
                            : vpn::get_default_route6(small, sizeof small, gw, sizeof gw),
              -1)
        << c.routes;
    const char *flush = c.family == 4 ? "ip route flush default" : "ip -6 route flush default";
    // flush rather than del, because some rows add two default routes and del would remove just
    // one. The trailing true discards the exit status of the flush.
    ASSERT_EQ(sh(std::string(flush) + " 2>/dev/null; true"), 0);
  }
}

// Three answers are kept apart: 1 for a TUN, 0 for an existing interface of another kind, and -1
// when there is no such interface or the name cannot be one.
TEST(HostnetNetns, OnlyATunDeviceCountsAsTun) {
  VPN_REQUIRE_NETNS();
  ASSERT_EQ(vpn::tun_create("ht0"), 0);
  ASSERT_EQ(sh("ip tuntap add dev hp0 mode tap && ip link add hw0 type veth peer name hw1"), 0);
  EXPECT_EQ(vpn::iface_is_tun("ht0"), 1);
  EXPECT_EQ(vpn::iface_is_tun("hp0"), 0);
  EXPECT_EQ(vpn::iface_is_tun("hw0"), 0);
  EXPECT_EQ(vpn::iface_is_tun("lo"), 0);
  EXPECT_EQ(vpn::iface_is_tun("nosuch0"), -1);
  EXPECT_EQ(vpn::iface_is_tun(""), -1);
  EXPECT_EQ(vpn::iface_is_tun("abcdefghijklmnop"), -1);
  EXPECT_EQ(vpn::tun_delete("ht0"), 0);
  (void)sh("ip link del hp0; ip link del hw0");
}

TEST(HostnetNetns, HostRoutes) {
  VPN_REQUIRE_NETNS();
  Peer peer;
  ASSERT_TRUE(peer.ok());
  struct Case {
    int family;
    const char *dst;
    const char *gw;
    const char *show;
  } cases[] = {
      {4, "198.18.9.9", "198.18.1.254", "ip route show 198.18.9.9"},
      {6, "fd00:198:18:9::9", "fd00:198:18:1::fe", "ip -6 route show fd00:198:18:9::9"},
  };
  for (const auto &c : cases) {
    auto add = [&] {
      return c.family == 4 ? vpn::route_add_via(c.dst, c.gw, "hv0")
                           : vpn::route6_add_via(c.dst, c.gw, "hv0");
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(add(), 0) << c.dst;
    EXPECT_EQ(add(), 0) << c.dst;  // ip says "already exists" with exit 2
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string shown = sh_out(c.show);
    EXPECT_EQ(count_of(shown, "via "), 1) << shown;
    EXPECT_NE(shown.find(std::string("via ") + c.gw + " dev hv0"), std::string::npos) << shown;

    EXPECT_EQ(c.family == 4 ? vpn::route_del_via(c.dst, c.gw, "hv0")
                            : vpn::route6_del_via(c.dst, c.gw, "hv0"),
              0);
    EXPECT_EQ(sh_out(c.show), "");
    // Gone already: still 0, as teardown wants.
    EXPECT_EQ(c.family == 4 ? vpn::route_del_via(c.dst, c.gw, "hv0")
                            : vpn::route6_del_via(c.dst, c.gw, "hv0"),
              0);
  }

  // Device routes, and a real failure: a gateway no interface reaches.
  EXPECT_EQ(vpn::route_add_dev("198.18.10.0/24", "hv0"), 0);
  EXPECT_EQ(vpn::route_add_dev("198.18.10.0/24", "hv0"), 0);
  EXPECT_NE(sh_out("ip route show 198.18.10.0/24").find("dev hv0"), std::string::npos);
  EXPECT_EQ(vpn::route_del_dev("198.18.10.0/24", "hv0"), 0);
  EXPECT_EQ(sh_out("ip route show 198.18.10.0/24"), "");
  EXPECT_EQ(vpn::route6_add_dev("fd00:198:18:10::/64", "hv0"), 0);
  EXPECT_NE(sh_out("ip -6 route show fd00:198:18:10::/64").find("dev hv0"), std::string::npos);
  EXPECT_EQ(vpn::route6_del_dev("fd00:198:18:10::/64", "hv0"), 0);
  EXPECT_EQ(sh_out("ip -6 route show fd00:198:18:10::/64"), "");
  testing::internal::CaptureStderr();
  const int rc = vpn::route_add_via("198.18.11.1", "198.19.200.1", "hv0");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -1);
  // ip exits with 2 here as for an existing route; but there is no route, so it failed.
  EXPECT_EQ(err, "[net] failed to add route 198.18.11.1 via 198.19.200.1 dev hv0 (rc=2)\n");
  EXPECT_EQ(sh_out("ip route show 198.18.11.1"), "");
  // A route to the destination that was there before, even via another gateway, stands.
  ASSERT_EQ(sh("ip route add 198.18.12.1 via 198.18.1.7 dev hv0"), 0);
  EXPECT_EQ(vpn::route_add_via("198.18.12.1", "198.18.1.254", "hv0"), 0);
}

// The client adds its server route on a host that has default routes. A covering route
// is not "the route already exists": a refused add must still fail in both families.
TEST(HostnetNetns, RefusedRouteFailsBesideDefaultRoutes) {
  VPN_REQUIRE_NETNS();
  Peer peer;
  ASSERT_TRUE(peer.ok());
  // Both defaults cover the destinations in the table, so a check that asked how the kernel would
  // route the address would find a route and turn the failure into a success.
  ASSERT_EQ(sh("ip route add default via 198.18.1.254 dev hv0"), 0);
  ASSERT_EQ(sh("ip -6 route add default via fd00:198:18:1::fe dev hv0"), 0);
  struct Case {
    int family;
    const char *dst;
    const char *gw;  // reached by no interface: ip exits with 2
    const char *show;
    const char *err;
  } cases[] = {
      {4, "198.18.11.1", "198.19.200.1", "ip route show 198.18.11.1",
       "[net] failed to add route 198.18.11.1 via 198.19.200.1 dev hv0 (rc=2)\n"},
      {6, "fd00:198:18:11::1", "fd00:198:19:200::1", "ip -6 route show fd00:198:18:11::1",
       "[net] failed to add IPv6 route fd00:198:18:11::1 via fd00:198:19:200::1 dev hv0 (rc=2)\n"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    const int rc = c.family == 4 ? vpn::route_add_via(c.dst, c.gw, "hv0")
                                 : vpn::route6_add_via(c.dst, c.gw, "hv0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.dst;
    EXPECT_EQ(rc, -1) << c.dst;
    // ip route show with a bare prefix lists exact matches only, so the default route does not
    // appear here.
    EXPECT_EQ(sh_out(c.show), "") << c.dst;
  }
}

// One IPv4/UDP packet with valid checksums (UDP checksum left 0, which IPv4 allows).
std::vector<std::uint8_t> udp4_packet(const char *src, const char *dst, std::uint16_t dport,
                                      const std::string &payload) {
  // 28 is the 20-byte IPv4 header plus the 8-byte UDP header. The zero fill stands for the fields
  // not set below, and the header checksum has to be summed while its own two bytes are still
  // zero.
  std::vector<std::uint8_t> p(28 + payload.size(), 0);
  const auto total = static_cast<std::uint16_t>(p.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  EXPECT_EQ(inet_pton(AF_INET, src, &p[12]), 1);
  EXPECT_EQ(inet_pton(AF_INET, dst, &p[16]), 1);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto csum = static_cast<std::uint16_t>(~sum);
  p[10] = static_cast<std::uint8_t>(csum >> 8);
  p[11] = static_cast<std::uint8_t>(csum);
  p[20] = 0x30;  // source port 12345
  p[21] = 0x39;
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  const auto ulen = static_cast<std::uint16_t>(8 + payload.size());
  p[24] = static_cast<std::uint8_t>(ulen >> 8);
  p[25] = static_cast<std::uint8_t>(ulen);
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

sockaddr_in addr4(const char *ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, ip, &a.sin_addr), 1);
  return a;
}

// True when poll reports an event within ms milliseconds. A timeout gives 0 and an error or
// interrupting signal -1, and both count as not readable.
bool wait_readable(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, ms) == 1;
}

// Sends one packet each way through a real TUN. The descriptor has to be open before traffic
// starts, since a TUN that no process holds has no carrier, and the kernel's own packets are
// drained before the test's datagram is sent.
TEST(HostnetNetns, TunPacketsBothWays) {
  VPN_REQUIRE_NETNS();
  ASSERT_EQ(vpn::tun_create(TUN), 0);
  // No IPv6 on this one: its router solicitations would arrive at any time.
  hostnet_test::write_file(std::string("/proc/sys/net/ipv6/conf/") + TUN + "/disable_ipv6", "1\n");
  ASSERT_EQ(vpn::iface_set_ipv4(TUN, "198.18.4.1", 24), 0);
  ASSERT_EQ(vpn::iface_set_link(TUN, true), 0);
  vpn::UniqueFd tun(vpn::tun_open(TUN));
  ASSERT_TRUE(tun.valid());
  const int fdflags = ::fcntl(tun.get(), F_GETFD);
  EXPECT_TRUE(fdflags >= 0 && (fdflags & FD_CLOEXEC) != 0);
  const int flflags = ::fcntl(tun.get(), F_GETFL);
  EXPECT_TRUE(flflags >= 0 && (flflags & O_NONBLOCK) != 0);

  // The carrier came with tun_open, but until the kernel's link watcher has processed it
  // (up to a second later) the interface drops what it is given to send.
  bool running = false;
  for (int i = 0; i < 250 && !running; ++i) {
    running = sh_out(std::string("ip -o link show dev ") + TUN).find("state UP") != std::string::npos;
    if (!running) ::usleep(20000);
  }
  ASSERT_TRUE(running);

  std::vector<std::uint8_t> buf(65536);
  std::size_t len = 0;
  // Drain whatever the kernel sent on its own when the link came up; then it is empty.
  for (int i = 0; i < 64 && vpn::tun_read(tun.get(), buf, &len) == 0; ++i) {
  }
  // -2 means that no packet is waiting, which also ends the loop above; its limit of 64 keeps a
  // steady stream from holding the test forever.
  EXPECT_EQ(vpn::tun_read(tun.get(), buf, &len), -2);

  // Outbound: the kernel routes a datagram for 198.18.4.2 into the TUN.
  vpn::UniqueFd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(out.valid());
  const sockaddr_in to = addr4("198.18.4.2", 9999);
  const std::string msg = "through the tunnel";
  ASSERT_EQ(::sendto(out.get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to),
            static_cast<ssize_t>(msg.size()));
  bool found = false;
  // Other packets may still arrive first, so up to 64 are looked at, with a wait of up to 2
  // seconds for each. The wanted one is 46 bytes long: 28 of headers and 18 of text.
  for (int i = 0; i < 64 && !found && wait_readable(tun.get(), 2000); ++i) {
    if (vpn::tun_read(tun.get(), buf, &len) != 0) continue;
    // A bare IPv4 packet, no packet-information prefix in front.
    found = len == 28 + msg.size() && buf[0] == 0x45 && buf[9] == IPPROTO_UDP &&
            std::memcmp(&buf[28], msg.data(), msg.size()) == 0;
  }
  EXPECT_TRUE(found);

  // Inbound: a packet written into the TUN is delivered to a local socket.
  vpn::UniqueFd in(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(in.valid());
  // The socket must be bound before the packet is written; with no socket on port 7777 the kernel
  // would discard the datagram.
  const sockaddr_in at = addr4("198.18.4.1", 7777);
  ASSERT_EQ(::bind(in.get(), reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
  const std::string reply = "back from the server";
  ASSERT_EQ(vpn::tun_write(tun.get(), udp4_packet("198.18.4.2", "198.18.4.1", 7777, reply)), 0);
  ASSERT_TRUE(wait_readable(in.get(), 5000));
  char got[256];
  const ssize_t n = ::recv(in.get(), got, sizeof got, MSG_DONTWAIT);
  ASSERT_EQ(n, static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(n)), reply);

  EXPECT_EQ(vpn::tun_write(tun.get(), std::span<const std::uint8_t>()), 0);
  tun.close();
  EXPECT_EQ(vpn::tun_delete(TUN), 0);
  EXPECT_EQ(vpn::iface_exists(TUN), 0);
}

// Reads the switches back from /proc, where the value ends with a newline.
TEST(HostnetNetns, ForwardingSwitches) {
  VPN_REQUIRE_NETNS();
  ASSERT_EQ(vpn::enable_ipv4_forwarding(), 0);
  ASSERT_EQ(vpn::enable_ipv6_forwarding(), 0);
  EXPECT_EQ(hostnet_test::read_file("/proc/sys/net/ipv4/ip_forward"), "1\n");
  EXPECT_EQ(hostnet_test::read_file("/proc/sys/net/ipv6/conf/all/forwarding"), "1\n");
}

// One row per address family, so the rule tests run unchanged over iptables and ip6tables. The NAT
// functions take the tunnel, the outgoing interface and the subnet; the MSS functions take the
// outgoing interface and the segment size.
struct FwFamily {
  const char *tool;
  const char *subnet;
  int (*nat_setup)(const char *, const char *, const char *);
  int (*nat_teardown)(const char *, const char *, const char *);
  int (*mss_setup)(const char *, int);
  int (*mss_teardown)(const char *, int);
};

const FwFamily FAMILIES[] = {
    {"iptables", "198.18.0.0/24", vpn::nat_setup, vpn::nat_teardown, vpn::mss_clamp_setup,
     vpn::mss_clamp_teardown},
    {"ip6tables", "fd00:198:18::/64", vpn::nat6_setup, vpn::nat6_teardown, vpn::mss6_clamp_setup,
     vpn::mss6_clamp_teardown},
};

// Runs teardown on empty chains, setup twice, then teardown twice. The doubled setup must leave
// one copy of each rule, and the first of the two teardowns must remove them all.
TEST(HostnetNetns, NatRulesOnceAndGone) {
  VPN_REQUIRE_NETNS();
  for (const auto &f : FAMILIES) {
    const std::string t = f.tool;
    const std::string masq = std::string("-A POSTROUTING -s ") + f.subnet + " -o hv0 -j MASQUERADE";
    // Teardown with nothing to remove is still a success.
    EXPECT_EQ(f.nat_teardown(TUN, "hv0", f.subnet), 0) << t;
    ASSERT_EQ(f.nat_setup(TUN, "hv0", f.subnet), 0) << t;
    ASSERT_EQ(f.nat_setup(TUN, "hv0", f.subnet), 0) << t;
    const std::string nat = sh_out(t + " -t nat -S POSTROUTING");
    const std::string fwd = sh_out(t + " -S FORWARD");
    EXPECT_EQ(count_of(nat, masq), 1) << nat;
    EXPECT_EQ(count_of(fwd, "-A FORWARD -i hntun0 -j ACCEPT"), 1) << fwd;
    EXPECT_EQ(count_of(fwd, "-A FORWARD -o hntun0 -j ACCEPT"), 1) << fwd;
    EXPECT_EQ(f.nat_teardown(TUN, "hv0", f.subnet), 0) << t;
    // -S also prints chain policies as -P lines, so an empty chain shows up as no -A line rather
    // than as no output.
    EXPECT_EQ(count_of(sh_out(t + " -t nat -S POSTROUTING"), "-A "), 0) << t;
    EXPECT_EQ(count_of(sh_out(t + " -S FORWARD"), "-A "), 0) << t;
    EXPECT_EQ(f.nat_teardown(TUN, "hv0", f.subnet), 0) << t;
  }
}

TEST(HostnetNetns, MssClampOnceAndGone) {
  VPN_REQUIRE_NETNS();
  for (const auto &f : FAMILIES) {
    const std::string t = f.tool;
    ASSERT_EQ(f.mss_setup("hv0", 1360), 0) << t;
    ASSERT_EQ(f.mss_setup("hv0", 1360), 0) << t;
    const std::string rules = sh_out(t + " -t mangle -S FORWARD");
    // The listing contains -m tcp although the rule is added without it: iptables loads the tcp
    // match for --tcp-flags and prints it.
    EXPECT_EQ(count_of(rules, "-A FORWARD -o hv0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS "
                              "--set-mss 1360"),
              1)
        << rules;
    EXPECT_EQ(f.mss_teardown("hv0", 1360), 0) << t;
    EXPECT_EQ(count_of(sh_out(t + " -t mangle -S FORWARD"), "-A "), 0) << t;
    EXPECT_EQ(f.mss_teardown("hv0", 1360), 0) << t;
  }
}

TEST(HostnetNetns, FailingPostroutingLeavesForwardAlone) {
  VPN_REQUIRE_NETNS();
  // An unrelated rule for an interface that need not exist. It gives the chain some content, so a
  // lost rule would show in the comparison as well as a new one.
  ASSERT_EQ(sh("iptables -A FORWARD -i hv9 -j DROP"), 0);
  const std::string before = sh_out("iptables -S FORWARD");
  {
    // The nat table refuses; everything else goes to the real iptables.
    hostnet_test::StubTools stub;
    ASSERT_TRUE(stub.ok());
    // Each line is an exit code, or pass, followed by text to find in the command. Both lines
    // match an iptables command with -t nat, and the first decides, so it ends with 4; the rest
    // run the real iptables.
    stub.set_rules("4 -t nat\npass iptables\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vpn::nat_setup(TUN, "hv0", "198.18.0.0/24"), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // nat_setup first checks for the rule and then appends it. Both fail with 4, but only the
    // append lets its error output through, so the complaint appears once.
    EXPECT_EQ(err, "iptables: stand-in complaint\n[net] failed to configure POSTROUTING NAT (rc=4)\n");
  }
  EXPECT_EQ(sh_out("iptables -S FORWARD"), before);
  EXPECT_EQ(count_of(sh_out("iptables -t nat -S POSTROUTING"), "-A "), 0);
}

}  // namespace
