// Connect tests that need addresses of their own: run inside a throw-away namespace.
#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/common.h"
#include "netns/netns_test.h"
#include "transport/transport.h"

namespace vpn {
namespace {

std::vector<std::string> resolve(const char *name) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(name, "1", &hints, &list) != 0) return out;
  for (auto *ai = list; ai; ai = ai->ai_next) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, text, sizeof text);
    out.emplace_back(text);
  }
  freeaddrinfo(list);
  return out;
}

//   [ this test's namespace ]  lo: 127.0.0.1, 198.18.7.1, 198.18.7.2, 198.18.7.3
//   /etc/hosts (private mount): multi.test -> all three; the first refuses, the second
//   and the third listen on one port, so the connection must land on the second.
TEST(ConnectNetns, TriesEveryResolvedAddressInOrder) {
  VPN_REQUIRE_NETNS();
  ASSERT_EQ(std::system("ip addr add 198.18.7.1/32 dev lo && ip addr add 198.18.7.2/32 dev lo && "
                        "ip addr add 198.18.7.3/32 dev lo"),
            0);
  char path[] = "/tmp/vpn_hosts_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char hosts[] = "198.18.7.1 multi.test\n198.18.7.2 multi.test\n198.18.7.3 multi.test\n";
  ASSERT_EQ(write(fd, hosts, sizeof hosts - 1), static_cast<ssize_t>(sizeof hosts - 1));
  close(fd);
  // A mount namespace of our own, so the hosts file is replaced for this process only.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  std::vector<std::string> addrs = resolve("multi.test");
  umount("/etc/hosts");
  ASSERT_EQ(addrs.size(), 3u);
  ASSERT_EQ(mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr), 0);

  UniqueFd l(net_listen(addrs[2].c_str(), 0));
  ASSERT_TRUE(l.valid());
  sockaddr_in a{};
  socklen_t al = sizeof a;
  ASSERT_EQ(getsockname(l.get(), reinterpret_cast<sockaddr *>(&a), &al), 0);
  UniqueFd l2(net_listen(addrs[1].c_str(), ntohs(a.sin_port)));
  ASSERT_TRUE(l2.valid());
  // Which listener took the connection: the peer address seen from the client side.
  auto peer = [](int sock) {
    sockaddr_in p{};
    socklen_t pl = sizeof p;
    char text[INET_ADDRSTRLEN] = "";
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&p), &pl) == 0)
      inet_ntop(AF_INET, &p.sin_addr, text, sizeof text);
    return std::string(text);
  };
  UniqueFd c(net_connect("multi.test", ntohs(a.sin_port)));
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(peer(c.get()), addrs[1]);
  UniqueFd c2(net_connect_ex("multi.test", ntohs(a.sin_port), 1000, nullptr));
  ASSERT_TRUE(c2.valid());
  EXPECT_EQ(peer(c2.get()), addrs[1]);
  umount("/etc/hosts");
  unlink(path);
}

}  // namespace
}  // namespace vpn
