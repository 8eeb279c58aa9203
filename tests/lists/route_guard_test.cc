// Requests with bad arguments, an unknown device or a gateway of the other family must
// be refused before a netlink socket is opened. This program counts them by standing in
// for socket(2) itself.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lists/lists.h"

namespace {
std::atomic<int> g_netlink_sockets{0};
}

extern "C" int socket(int domain, int type, int protocol) {
  if (domain == AF_NETLINK) ++g_netlink_sockets;
  return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
}

using namespace vpn;

TEST(ListsRouteGuard, RefusedBeforeAnySocket) {
  g_netlink_sockets = 0;  // counts from here, however often the program repeats the test
  const std::uint8_t dst[16] = {198, 18, 9, 0};
  struct Case {
    const char *what;
    int rc;
    int want;
  } cases[] = {
      {"unknown device", route_add(4, dst, 24, nullptr, "no-such-dev9"), -ENODEV},
      {"IPv6 gateway for IPv4", route_add(4, dst, 24, "2001:db8::1", "lo"), -EINVAL},
      {"IPv4 gateway for IPv6", route_add(6, dst, 64, "198.18.0.1", "lo"), -EINVAL},
      {"gateway not an address", route_del(4, dst, 24, "gw", "lo"), -EINVAL},
      {"prefix 33", route_add(4, dst, 33, nullptr, "lo"), -EINVAL},
      {"prefix 129", route_add(6, dst, 129, nullptr, "lo"), -EINVAL},
      {"family 5", route_add(5, dst, 8, nullptr, "lo"), -EINVAL},
      {"no destination", route_add(4, nullptr, 8, nullptr, "lo"), -EINVAL},
      {"empty device", route_add(4, dst, 8, nullptr, ""), -EINVAL},
      {"null device", route_add(4, dst, 8, nullptr, nullptr), -EINVAL},
      {"message type", route_request(26, 4, dst, 8, nullptr, "lo", 0), -EINVAL},
      {"bad prefix text", route_add_text(4, "10.0.0.0/33", nullptr, "lo"), -EINVAL},
      {"bad delete text", route_del_text(4, "10.0.0.0/x", nullptr, "lo"), -EINVAL},
  };
  for (const auto &c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  EXPECT_EQ(g_netlink_sockets.load(), 0);
  // The stand-in does see a request that gets as far as the kernel.
  (void)route_del(4, dst, 24, nullptr, "lo");
  EXPECT_EQ(g_netlink_sockets.load(), 1);
}
