// Static list routes and the resolver against the real kernel.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "lists/lists.h"
#include "lists/lists_testing.h"
#include "lists_helpers.h"
#include "netns_helpers.h"

using namespace vpn;
using lists_test::routes;
using lists_test::sh;
using lists_test::Store;
using lists_test::wait_for;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class ListsNetnsStatic : public ::testing::Test {
 protected:
  void SetUp() override {
    VPN_REQUIRE_NETNS();
    lists_test::make_topology();
  }
  // Both contexts allow only IPv4 in the tunnel. They differ in the direct IPv6 gateway, which the
  // blacklist test needs for its IPv6 bypass route.
  route_ctx blacklist_ctx_{"vt0", "va", "198.18.1.254", "va", "2001:2:0:1::fe", 1, 0};
  route_ctx whitelist_ctx_{"vt0", "va", "198.18.1.254", "va", "", 1, 0};
};

TEST_F(ListsNetnsStatic, BlacklistBypassRoutesViaTheGateway) {
  // Routed identically before we start: skipped, and left in place at exit.
  ASSERT_EQ(sh("ip route add 198.18.72.0/24 via 198.18.1.254 dev va proto static"), 0);
  // Commas and spaces both separate entries, and a bare address stands for a single host. Only the
  // four addresses are counted, three added and one skipped. The zone gets no static route.
  Store s("bypass_ip=198.18.70.0/24, 198.18.71.5 2001:2:0:70::/64 198.18.72.0/24\nbypass_zone=z.test\n");
  ASSERT_EQ(s.rc, 0);
  CaptureStdout();
  CaptureStderr();
  static_routes_add(s.l, &blacklist_ctx_, 1, 0);  // allow flags do not matter here
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "[lists] static routes: added=3 skipped=1 failed=0\n");
  EXPECT_EQ(routes(4, "198.18.70.0/24"), "198.18.70.0/24 via 198.18.1.254 dev va proto static \n");
  EXPECT_EQ(routes(4, "198.18.71.5"), "198.18.71.5 via 198.18.1.254 dev va proto static \n");
  EXPECT_NE(routes(6, "2001:2:0:70::/64").find("via 2001:2:0:1::fe dev va proto static"), std::string::npos);

  CaptureStdout();
  static_routes_remove(s.l, &blacklist_ctx_);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(routes(4, "198.18.70.0/24") + routes(4, "198.18.71.5") + routes(6, "2001:2:0:70::/64"), "");
  EXPECT_EQ(routes(4, "198.18.72.0/24"), "198.18.72.0/24 via 198.18.1.254 dev va proto static \n");
}

// In whitelist mode the listed prefixes go to vt0 without a gateway, the opposite of the bypass
// routes above.
TEST_F(ListsNetnsStatic, WhitelistVpnRoutesIntoTheTun) {
  Store s("mode=whitelist\nvpn_ip=198.18.80.0/24 2001:2:0:80::/64\nvpn_domain=v.test\n");
  ASSERT_EQ(s.rc, 0);
  CaptureStdout();
  CaptureStderr();
  // IPv4-only tunnel: the IPv6 prefix is skipped quietly, and made unreachable so that it
  // does not leave through the old default route.
  static_routes_add(s.l, &whitelist_ctx_, 1, 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  // The unreachable route is counted as skipped, not as added.
  EXPECT_EQ(GetCapturedStdout(), "[lists] static routes: added=1 skipped=1 failed=0\n");
  EXPECT_EQ(routes(4, "198.18.80.0/24"), "198.18.80.0/24 dev vt0 proto static scope link \n");
  // rfind at position 0 tests for a prefix of the output. What ip prints after it is left open.
  EXPECT_EQ(routes(6, "2001:2:0:80::/64").rfind("unreachable 2001:2:0:80::/64 dev lo proto static", 0), 0u)
      << routes(6, "2001:2:0:80::/64");
  static_routes_remove(s.l, &whitelist_ctx_);
  // The unreachable route is withdrawn along with the others, although the summary did not count
  // it as added.
  EXPECT_EQ(routes(4, "198.18.80.0/24") + routes(6, "2001:2:0:80::/64"), "");
}

// The prefix cannot use the IPv4-only tunnel and is already unreachable. Nothing is added for it,
// so nothing may be removed either, or the route of another owner would be lost.
TEST_F(ListsNetnsStatic, WhitelistLeavesAnUnreachableRouteItDidNotAddInPlace) {
  ASSERT_EQ(sh("ip -6 route add unreachable 2001:2:0:81::/64"), 0);
  Store s("mode=whitelist\nvpn_ip=2001:2:0:81::/64\n");
  ASSERT_EQ(s.rc, 0);
  CaptureStdout();
  static_routes_add(s.l, &whitelist_ctx_, 1, 0);
  EXPECT_EQ(GetCapturedStdout(), "[lists] static routes: added=0 skipped=1 failed=0\n");
  static_routes_remove(s.l, &whitelist_ctx_);
  EXPECT_NE(routes(6, "2001:2:0:81::/64").find("unreachable 2001:2:0:81::/64"), std::string::npos);
}

TEST_F(ListsNetnsStatic, FailuresAreReportedAndCounted) {
  // The two entries end differently: the kernel refuses the IPv4 route, which is a failure, while
  // IPv6 has no interface to use and is skipped.
  route_ctx far{"vt0", "va", "198.18.99.1", "", "", 1, 0};  // gateway off-link; no IPv6 interface
  Store s("bypass_ip=198.18.73.0/24 2001:2:0:73::/64\n");
  CaptureStdout();
  CaptureStderr();
  static_routes_add(s.l, &far, 1, 1);
  // The comparison is exact, so it also shows that the skipped IPv6 entry prints nothing to
  // stderr.
  EXPECT_EQ(GetCapturedStderr(),
            "[lists] не удалось добавить маршрут 198.18.73.0/24 через 198.18.99.1 va: Network is unreachable\n");
  EXPECT_EQ(GetCapturedStdout(), "[lists] static routes: added=0 skipped=1 failed=1\n");
  // Direct call: unknown device, no gateway ("dev"), quiet off.
  CaptureStderr();
  route_ctx bad_dev{"vt0", "nosuchdev0", "", "", "", 1, 0};
  EXPECT_EQ(static_route_apply(s.l, &bad_dev, lists_entry_at(s.l, 3), 1, 1, 1, 0), -ENODEV);
  route_ctx tun_down_gw{"vt0", "vt0", "198.18.99.1", "", "", 1, 0};
  // The last argument asks for quiet. It silences the message but not the return code.
  EXPECT_EQ(static_route_apply(s.l, &tun_down_gw, lists_entry_at(s.l, 3), 1, 1, 1, 1), -ENETUNREACH);
  EXPECT_EQ(GetCapturedStderr(), "");  // -19 and quiet print nothing
  EXPECT_EQ(static_route_apply(nullptr, &far, lists_entry_at(s.l, 3), 1, 1, 1, 0), -EINVAL);
}

// Static routes come from bypass_ip in blacklist mode and from vpn_ip in whitelist mode. With
// domains alone there is no work, and even the summary line is left out.
TEST_F(ListsNetnsStatic, NothingOfTheModesKindPrintsNothing) {
  Store s("bypass_domain=a.test\n");
  CaptureStdout();
  static_routes_add(s.l, &blacklist_ctx_, 1, 1);
  Store w("mode=whitelist\nvpn_domain=a.test\n");
  static_routes_add(w.l, &whitelist_ctx_, 1, 1);
  EXPECT_EQ(GetCapturedStdout(), "");
}

// IPv6 has a direct interface here, but it cannot serve IPv4 entries. A family without an
// interface is a skip, not a failure.
TEST_F(ListsNetnsStatic, BlacklistWithoutIpv4InterfaceSkips) {
  route_ctx no4{"vt0", "", "", "va", "2001:2:0:1::fe", 1, 1};
  Store s("bypass_ip=198.18.74.0/24 198.18.75.0/24\n");
  CaptureStdout();
  static_routes_add(s.l, &no4, 1, 1);
  EXPECT_EQ(GetCapturedStdout(), "[lists] static routes: added=0 skipped=2 failed=0\n");
}

// The namespace gets its own hosts file in /etc/netns/NAME/hosts, bound over /etc/hosts
// in a mount namespace of this process only, as `ip netns exec` would do.
TEST_F(ListsNetnsStatic, ResolverRoutesListedDomains) {
  const std::string dir = std::string("/etc/netns/") + vpn_test::netns_name();
  ASSERT_EQ(sh("mkdir -p " + dir + " && printf '198.18.90.1 alpha.test\\n198.18.90.2 beta.test\\n"
               "198.18.90.3 gamma.test\\n' > " + dir + "/hosts"),
            0);
  // unshare acts on the calling thread, and threads started later inherit its mount namespace. It
  // therefore has to come before resolver_start, or the resolver would read the host's own file.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  // Makes all mounts private first. With shared propagation the bind below would also appear in
  // the parent namespace.
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);

  dyn_routes_reset();
  Store s("mode=whitelist\nvpn_domain=alpha.test beta.test\n");
  ASSERT_EQ(s.rc, 0);
  CaptureStdout();
  ASSERT_EQ(resolver_start(s.l, &whitelist_ctx_), 1);
  // Polls for the second listed name. The checks on alpha.test below count on its route being in
  // place by then.
  const bool learned = wait_for([] { return routes(4, "198.18.90.2") != ""; }, 20);
  // The thread is stopped before the routes are compared, so that no new lookup changes them
  // meanwhile.
  resolver_stop();
  const bool stopped = wait_for([] { return resolver_running() == 0; }, 5);
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(learned);
  EXPECT_TRUE(stopped);
  // A host route: ip leaves out the /32.
  EXPECT_EQ(routes(4, "198.18.90.1"), "198.18.90.1 dev vt0 proto static scope link \n");
  EXPECT_EQ(routes(4, "198.18.90.3"), "");  // not listed
  EXPECT_NE(out.find("[lists] dns: alpha.test -> 198.18.90.1 vpn ttl=660\n"), std::string::npos) << out;
  // The learned routes outlive the thread and are withdrawn only by this call.
  dyn_routes_flush(&whitelist_ctx_);
  EXPECT_EQ(routes(4, "198.18.90.1") + routes(4, "198.18.90.2"), "");
}
