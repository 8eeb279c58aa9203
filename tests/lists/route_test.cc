// Route requests that must fail before touching the kernel, prefix texts and the
// choice of next hop.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "lists/lists.h"
#include "lists_helpers.h"

using namespace vpn;

TEST(ListsRoute, ParsePrefixTable) {
  struct Case {
    int family;
    const char *text;
    int rc;
    const char *addr;
    unsigned prefix;
  } cases[] = {
      {4, "10.1.2.3/8", 0, "10.0.0.0", 8},
      {4, "198.18.0.1", 0, "198.18.0.1", 32},
      {4, "0.0.0.0/0", 0, "0.0.0.0", 0},
      {4, "172.31.255.255/12", 0, "172.16.0.0", 12},
      {4, "198.18.3.7/31", 0, "198.18.3.6", 31},
      {6, "2001:db8:ffff::1/33", 0, "2001:db8:8000::", 33},
      {6, "::/1", 0, "::", 1},
      {6, "8000::/1", 0, "8000::", 1},
      {6, "2001:db8::1", 0, "2001:db8::1", 128},
      {4, "10.0.0.0/33", -EINVAL, nullptr, 0},
      {4, "10.0.0.0/", -EINVAL, nullptr, 0},
      {4, "10.0.0.0/x", -EINVAL, nullptr, 0},
      {4, "10.0.0.0/+8", -EINVAL, nullptr, 0},
      {4, "10.0.0.0/8x", -EINVAL, nullptr, 0},
      {4, "10.0.0.0/99999999999999999999", -EINVAL, nullptr, 0},
      {4, "/8", -EINVAL, nullptr, 0},
      {4, "", -EINVAL, nullptr, 0},
      {4, "2001:db8::/32", -EINVAL, nullptr, 0},
      {6, "10.0.0.0/8", -EINVAL, nullptr, 0},
      {6, "2001:db8::/129", -EINVAL, nullptr, 0},
      {5, "10.0.0.0/8", -EINVAL, nullptr, 0},
  };
  for (const auto &c : cases) {
    std::uint8_t a[16];
    // The filler shows up in the 16-byte compare below if the parser leaves the bytes after an
    // IPv4 address unwritten.
    std::memset(a, 0xAA, sizeof(a));
    unsigned p = 99;
    EXPECT_EQ(route_parse_prefix(c.family, c.text, a, &p), c.rc) << c.text;
    // After a refusal the address and length are not looked at, so callers should rely on the
    // return code alone.
    if (c.rc != 0) continue;
    auto want = lists_test::addr(c.addr);
    EXPECT_EQ(std::memcmp(a, want.data(), 16), 0) << c.text;
    EXPECT_EQ(p, c.prefix) << c.text;
  }
  std::uint8_t a[16];
  unsigned p;
  EXPECT_EQ(route_parse_prefix(4, nullptr, a, &p), -EINVAL);
  // 64 characters are more than any textual IPv4 or IPv6 address can have.
  const std::string long_text(64, '1');
  EXPECT_EQ(route_parse_prefix(4, long_text.c_str(), a, &p), -EINVAL);
}

TEST(ListsRoute, ContextSelect) {
  route_ctx ctx{"tun0", "eth0", "198.18.1.254", "eth1", "", 1, 0};
  // The outputs start as "x" to show that they are overwritten, also on failure: dev is null after
  // the -ENODEV below.
  const char *gw = "x", *dev = "x";
  EXPECT_EQ(route_context_select(&ctx, 4, LISTS_VIA_TUNNEL, &gw, &dev), 0);
  EXPECT_STREQ(dev, "tun0");
  EXPECT_EQ(gw, nullptr);
  EXPECT_EQ(route_context_select(&ctx, 6, LISTS_VIA_TUNNEL, &gw, &dev), -ENODEV);  // no IPv6 on the tunnel
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(route_context_select(&ctx, 4, LISTS_DIRECT, &gw, &dev), 0);
  EXPECT_STREQ(dev, "eth0");
  EXPECT_STREQ(gw, "198.18.1.254");
  // The last context flag is 0, yet IPv6 works here: the flags limit the tunnel only, not the
  // direct way.
  EXPECT_EQ(route_context_select(&ctx, 6, LISTS_DIRECT, &gw, &dev), 0);
  EXPECT_STREQ(dev, "eth1");
  EXPECT_EQ(gw, nullptr);  // empty gateway: none
  EXPECT_EQ(route_context_select(&ctx, 4, 7, &gw, &dev), -EINVAL);
  // Empty and null device names both count as missing. The family flags are on, so it is the lack
  // of a device that gives -ENODEV.
  route_ctx none{"", nullptr, nullptr, "", "", 1, 1};
  EXPECT_EQ(route_context_select(&none, 4, LISTS_VIA_TUNNEL, &gw, &dev), -ENODEV);
  EXPECT_EQ(route_context_select(&none, 4, LISTS_DIRECT, &gw, &dev), -ENODEV);
  EXPECT_EQ(route_context_select(&none, 6, LISTS_DIRECT, &gw, &dev), -ENODEV);
}
