// rtnetlink route requests against the real kernel, checked with `ip route show`.
#include <gtest/gtest.h>

#include <cerrno>

#include "lists/lists.h"
#include "lists_helpers.h"
#include "netns_helpers.h"

using namespace vpn;
using lists_test::addr;
using lists_test::routes;

class ListsNetnsRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    VPN_REQUIRE_NETNS();
    lists_test::make_topology();
  }
};

// route_add is exclusive, so the same route a second time gives -EEXIST, while route_add_replace
// takes it.
TEST_F(ListsNetnsRoute, ExclusiveAddReplaceAndDelete) {
  auto d = addr("198.18.50.0");
  EXPECT_EQ(route_add(4, d.data(), 24, "198.18.1.254", "va"), 0);
  // The space before the newline is part of what ip prints.
  EXPECT_EQ(routes(4, "198.18.50.0/24"), "198.18.50.0/24 via 198.18.1.254 dev va proto static \n");
  EXPECT_EQ(route_add(4, d.data(), 24, "198.18.1.254", "va"), -EEXIST);
  EXPECT_EQ(route_add_replace(4, d.data(), 24, "198.18.1.254", "va"), 0);
  EXPECT_EQ(route_del(4, d.data(), 24, "198.18.1.254", "va"), 0);
  EXPECT_EQ(routes(4, "198.18.50.0/24"), "");
  EXPECT_EQ(route_del(4, d.data(), 24, "198.18.1.254", "va"), 0);  // missing: still success
}

TEST_F(ListsNetnsRoute, NoGatewayMeansLinkScope) {
  auto d = addr("198.18.60.0");
  EXPECT_EQ(route_add(4, d.data(), 24, nullptr, "vt0"), 0);
  EXPECT_EQ(routes(4, "198.18.60.0/24"), "198.18.60.0/24 dev vt0 proto static scope link \n");
  // The route was added with a null gateway and is deleted with an empty one: both mean no
  // gateway.
  EXPECT_EQ(route_del(4, d.data(), 24, "", "vt0"), 0);
  EXPECT_EQ(routes(4, "198.18.60.0/24"), "");
}

// With prefix length 0 the route is the one ip calls default, so it is looked up by that name.
TEST_F(ListsNetnsRoute, PrefixZeroIsTheDefaultRoute) {
  auto any = addr("0.0.0.0");
  EXPECT_EQ(route_add(4, any.data(), 0, "198.18.1.254", "va"), 0);
  EXPECT_EQ(routes(4, "default"), "default via 198.18.1.254 dev va proto static \n");
  EXPECT_EQ(route_del(4, any.data(), 0, "198.18.1.254", "va"), 0);
  EXPECT_EQ(routes(4, "default"), "");
}

TEST_F(ListsNetnsRoute, TextFormsAndIpv6) {
  // The two /1 prefixes together cover all of IPv4: 0 to 127 and 128 to 255 in the first byte.
  // Being longer than /0, they win over a default route without replacing it.
  EXPECT_EQ(route_add_text(4, "0.0.0.0/1", nullptr, "vt0"), 0);
  EXPECT_EQ(route_add_text(4, "128.0.0.0/1", nullptr, "vt0"), 0);
  EXPECT_EQ(route_add_text(4, "128.0.0.0/1", nullptr, "vt0"), 0);  // replace: no error
  // The host part ::5 does not survive: the route is found, and later deleted, as
  // 2001:2:0:70::/64.
  EXPECT_EQ(route_add_text(6, "2001:2:0:70::5/64", "2001:2:0:1::fe", "va"), 0);
  EXPECT_EQ(routes(4, "0.0.0.0/1"), "0.0.0.0/1 dev vt0 proto static scope link \n");
  // A substring is enough here, because ip adds further fields such as the metric to IPv6 routes.
  const std::string r6 = routes(6, "2001:2:0:70::/64");
  EXPECT_NE(r6.find("2001:2:0:70::/64 via 2001:2:0:1::fe dev va proto static"), std::string::npos) << r6;
  EXPECT_EQ(route_del_text(4, "0.0.0.0/1", nullptr, "vt0"), 0);
  EXPECT_EQ(route_del_text(4, "128.0.0.0/1", nullptr, "vt0"), 0);
  EXPECT_EQ(route_del_text(6, "2001:2:0:70::/64", "2001:2:0:1::fe", "va"), 0);
  EXPECT_EQ(routes(4, "0.0.0.0/1") + routes(6, "2001:2:0:70::/64"), "");
  // The IPv6 host route follows the same rules as IPv4: a second add is refused, a second delete
  // succeeds.
  auto h = addr("2001:2:0:71::9");
  EXPECT_EQ(route_add(6, h.data(), 128, nullptr, "va"), 0);
  EXPECT_EQ(route_add(6, h.data(), 128, nullptr, "va"), -EEXIST);
  EXPECT_EQ(route_del(6, h.data(), 128, nullptr, "va"), 0);
  EXPECT_EQ(route_del(6, h.data(), 128, nullptr, "va"), 0);
}

TEST_F(ListsNetnsRoute, KernelRefusalsComeBackAsErrno) {
  auto d = addr("198.18.61.0");
  // The gateway is not on any link of ours.
  EXPECT_EQ(route_add(4, d.data(), 24, "198.18.99.1", "va"), -ENETUNREACH);
  // An unknown name has no interface index to put in a request, so this error does not depend on
  // the gateway or the prefix.
  EXPECT_EQ(route_add(4, d.data(), 24, nullptr, "no-such-dev"), -ENODEV);
  EXPECT_EQ(routes(4, "198.18.61.0/24"), "");
}
