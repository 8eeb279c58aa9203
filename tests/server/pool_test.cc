/*
 * Checks which addresses a pool hands out, in what order, and what it remembers about former
 * holders. Each test builds its own pool, so its state comes only from the acquire and release
 * calls made in that test, and their order matters. An index stands for an address, and the key
 * lists given to both calls tie a client to the index it held before.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "server/server.h"

namespace vpn {
namespace {

// The result is in host byte order, which the pool's constructor and index_of4 take; inet_pton
// alone gives network order.
std::uint32_t ip(const char *text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
  return ntohl(a.s_addr);
}

const std::vector<std::string> NO_KEYS;

TEST(AddressPool, SizeAndAddressesSkipNetworkServerAndBroadcast) {
  AddressPool p(ip("198.18.100.0"), 24);
  // A /24 has 256 addresses; without .0, .1 and .255 there remain 253. The /16 below works the
  // same way: 65536 - 3 = 65533.
  EXPECT_EQ(p.size(), 253u);  // .2 .. .254
  EXPECT_EQ(server_ipv4_text(p.server_ip4()), "198.18.100.1");
  EXPECT_EQ(server_ipv4_text(p.ip4(0)), "198.18.100.2");
  EXPECT_EQ(server_ipv4_text(p.ip4(252)), "198.18.100.254");
  EXPECT_EQ(p.index_of4(ip("198.18.100.1")), -1);
  EXPECT_EQ(p.index_of4(ip("198.18.100.255")), -1);
  EXPECT_EQ(p.index_of4(ip("198.18.101.2")), -1);
  // The index is the offset from the network address minus 2, so .7 gives 5.
  EXPECT_EQ(p.index_of4(ip("198.18.100.7")), 5);
  EXPECT_EQ(AddressPool(ip("198.18.0.0"), 16).size(), 65533u);
}

TEST(AddressPool, ExhaustionAndReuse) {
  AddressPool p(ip("198.18.100.0"), 29);  // .2 .. .6
  ASSERT_EQ(p.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.acquire(-1, NO_KEYS), i);
  EXPECT_EQ(p.acquire(-1, NO_KEYS), -1);
  p.release(3, NO_KEYS);
  EXPECT_FALSE(p.in_use(3));
  // The other four are still held, so index 3 is the only possible answer.
  EXPECT_EQ(p.acquire(-1, NO_KEYS), 3);
  EXPECT_EQ(p.acquire(-1, NO_KEYS), -1);
}

TEST(AddressPool, FreedAddressIsNotHandedOutAgainBeforeTheOthers) {
  AddressPool p(ip("198.18.100.0"), 29);
  EXPECT_EQ(p.acquire(-1, NO_KEYS), 0);
  EXPECT_EQ(p.acquire(-1, NO_KEYS), 1);
  p.release(0, NO_KEYS);
  // Index 0 is free again, but the search goes on from where it stopped and returns to 0 only
  // after 4, the last index.
  EXPECT_EQ(p.acquire(-1, NO_KEYS), 2);
  EXPECT_EQ(p.acquire(-1, NO_KEYS), 3);
  EXPECT_EQ(p.acquire(-1, NO_KEYS), 4);
  EXPECT_EQ(p.acquire(-1, NO_KEYS), 0);  // wrapped around
}

TEST(AddressPool, DesiredAddressWhenFree) {
  AddressPool p(ip("198.18.100.0"), 24);
  int want = p.index_of4(ip("198.18.100.50"));
  EXPECT_EQ(p.acquire(want, NO_KEYS), want);
  EXPECT_NE(p.acquire(want, NO_KEYS), want);  // taken: another one
  // Granting index 48 (.50) did not move the ordinary search on to 49.
  EXPECT_EQ(p.acquire(-1, NO_KEYS), 1);       // outside the pool means no wish
}

TEST(AddressPool, ReconnectingClientGetsItsAddressBackWhileFree) {
  AddressPool p(ip("198.18.100.0"), 24);
  const std::vector<std::string> a = {"sid:aa", "host:198.18.0.2"};
  const std::vector<std::string> b = {"host:198.18.0.3"};
  int first = p.acquire(-1, a);
  int other = p.acquire(-1, b);
  p.release(static_cast<std::size_t>(first), a);
  EXPECT_EQ(p.acquire(-1, a), first);
  // Taken by someone else in between: a free one instead.
  p.release(static_cast<std::size_t>(first), a);
  // An explicit wish wins over the memory that this address last belonged to the keys in a.
  EXPECT_EQ(p.acquire(first, b), first);
  int again = p.acquire(-1, a);
  EXPECT_NE(again, first);
  EXPECT_NE(again, other);
  EXPECT_GE(again, 0);
  // The session id counts before the host: same host, other session.
  AddressPool q(ip("198.18.100.0"), 24);
  int x = q.acquire(-1, {"sid:x", "host:h"});
  int y = q.acquire(-1, {"sid:y", "host:h"});
  q.release(static_cast<std::size_t>(x), {"sid:x", "host:h"});
  q.release(static_cast<std::size_t>(y), {"sid:y", "host:h"});
  // Both sessions share host:h, and y was released last, so a lookup by host first would give y.
  EXPECT_EQ(q.acquire(-1, {"sid:x", "host:h"}), x);
}

TEST(AddressPool, AReleaseThatMayNotReplaceFillsOnlyGaps) {
  AddressPool p(ip("198.18.100.0"), 24);
  const std::vector<std::string> real = {"sid:s", "host:h"};
  const std::vector<std::string> other = {"host:h", "host:g"};
  int mine = p.acquire(-1, real);
  int theirs = p.acquire(-1, other);
  p.release(static_cast<std::size_t>(mine), real);
  // With false, host:h keeps pointing to mine, while host:g, which had no address yet, gets
  // theirs. The address itself is freed either way.
  p.release(static_cast<std::size_t>(theirs), other, false);
  EXPECT_FALSE(p.in_use(static_cast<std::size_t>(theirs)));
  EXPECT_EQ(p.acquire(-1, {"host:h"}), mine);     // kept what it had
  EXPECT_EQ(p.acquire(-1, {"host:g"}), theirs);   // a key without an address takes it
}

TEST(AddressPool, Ipv6IndexFollowsTheIpv4One) {
  AddressPool p(ip("198.18.100.0"), 24);
  std::uint8_t prefix[16], a[16];
  ASSERT_EQ(inet_pton(AF_INET6, "fd00:1::", prefix), 1);
  // 0xfe is 254, so its index is 254 - 2 = 252. The last case ends in 2 but has a bit set higher
  // up, so comparing only the low group would wrongly accept it.
  struct Case {
    const char *addr;
    int index;
  } cases[] = {{"fd00:1::2", 0}, {"fd00:1::fe", 252}, {"fd00:1::1", -1}, {"fd00:1::ff", -1},
               {"fd00:2::2", -1}, {"fd00:1::1:2", -1}};
  for (const Case &k : cases) {
    ASSERT_EQ(inet_pton(AF_INET6, k.addr, a), 1);
    EXPECT_EQ(p.index_of6(prefix, a), k.index) << k.addr;
  }
}

}  // namespace
}  // namespace vpn
