// The TUN offload against the kernel itself. What the kernel makes of a super-packet for
// a plain TUN must be what our segmenter makes of it; what the kernel makes of our
// coalesced super-packets must be the segments that went in; and a real TCP transfer
// through two offload TUNs, with segments reordered and sent twice on the way, arrives
// whole, without one bad checksum.
//
//   [ test namespace ]  ip forwarding on; this process pinned to one CPU while it
//     ofk0 198.18.40.1/24 fd00:198:18:40::1/64   TUN with offload: we write here
//        | the kernel forwards 198.18.40.0/24 -> 198.18.41.0/24
//     ofp0 198.18.41.1/24 fd00:198:18:41::1/64   plain TUN: we read what it gives
//
//   [ test namespace ]                              [ of_relay_<pid> ]
//     ofa0 198.18.42.1/24 fd00:198:18:42::1/64 ...... ofb0 198.18.42.2/24 fd00:198:18:42::2/64
//     TCP client          both TUNs with offload; this process relays     TCP server
//                         between them: cut, reorder, duplicate, coalesce
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/common.h"
#include "hostnet/hostnet.h"
#include "hostnet/tun_offload.h"
#include "hostnet_test_util.h"
#include "netns/netns_test.h"
#include "offload_cases.h"
#include "packet_craft.h"

namespace {

using namespace offload_test;
using hostnet_test::sh;
using hostnet_test::sh_out;

constexpr std::uint16_t MARK_PORT = 9;

// The library's offload whatever VPN_TUN_OFFLOAD says: the suite also runs with it at 0
// to take the programs down the plain path.
int open_offload(const char *dev) {
  const char *v = std::getenv("VPN_TUN_OFFLOAD");
  const std::string saved = v != nullptr ? v : "";
  ::unsetenv("VPN_TUN_OFFLOAD");
  const int fd = vpn::tun_open_offload(dev);
  if (v != nullptr) ::setenv("VPN_TUN_OFFLOAD", saved.c_str(), 1);
  return fd;
}

// Keeps this thread on the CPU it runs on: packets written to a TUN then reach the
// stack in the order they were written.
class PinnedCpu {
 public:
  PinnedCpu() {
    (void)sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    (void)sched_setaffinity(0, sizeof one, &one);
  }
  ~PinnedCpu() { (void)sched_setaffinity(0, sizeof old_, &old_); }
  PinnedCpu(const PinnedCpu &) = delete;
  PinnedCpu &operator=(const PinnedCpu &) = delete;

 private:
  cpu_set_t old_{};
};

// The carrier comes with the descriptor, but until the kernel's link watcher has seen
// it (up to a second later) the interface drops what it is given to send.
bool wait_up(const std::string &dev, const std::string &ns = "") {
  const std::string cmd = (ns.empty() ? "" : "ip netns exec " + ns + " ") + "ip -o link show dev " + dev;
  for (int i = 0; i < 250; ++i) {
    if (sh_out(cmd).find("state UP") != std::string::npos) return true;
    ::usleep(20000);
  }
  return false;
}

// The two TUNs of the first picture, ready when ok().
class Pair {
 public:
  Pair() {
    ok_ = sh("sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 "
             "net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0") == 0 &&
          make("ofk0", "40") && make("ofp0", "41");
    if (!ok_) return;
    k_.reset(open_offload("ofk0"));
    p_.reset(vpn::tun_open("ofp0"));
    ok_ = k_ && p_ && wait_up("ofk0") && wait_up("ofp0");
  }
  ~Pair() {
    k_.close();
    p_.close();
    (void)sh("ip link del ofk0 2>/dev/null; ip link del ofp0 2>/dev/null");
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int k() const { return k_.get(); }

  // A packet into ofk0 behind the header given (none: an empty one).
  void write(const Bytes &f) const { ASSERT_EQ(::write(k_.get(), f.data(), f.size()), static_cast<ssize_t>(f.size())); }
  void write_plain(const Bytes &pkt) const { write(frame(Vnet{}, pkt)); }

  // What ofp0 gives up to the marker, written last: only packets from 198.18.40.0/24
  // or fd00:198:18:40::/64, with the hop limit the forwarding took off put back.
  std::vector<Bytes> collect() {
    const Bytes mark = marker();
    write_plain(mark);
    std::vector<Bytes> out;
    Bytes buf(70000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{p_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      std::size_t n = 0;
      if (vpn::tun_read(p_.get(), buf, &n) != 0) continue;
      Bytes pkt(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (!from_ofk(pkt)) continue;
      unforward(pkt);
      if (pkt == mark) return out;
      out.push_back(pkt);
    }
    ADD_FAILURE() << "the marker did not come through";
    return out;
  }

 private:
  static bool make(const char *dev, const char *net) {
    const std::string d = dev;
    return vpn::tun_create(dev) == 0 && sh("ip link set " + d + " mtu 1500 txqueuelen 4000 up") == 0 &&
           sh("ip addr add 198.18." + std::string(net) + ".1/24 dev " + d) == 0 &&
           sh("ip -6 addr add fd00:198:18:" + std::string(net) + "::1/64 dev " + d + " nodad") == 0;
  }
  static bool from_ofk(const Bytes &p) {
    if (p.size() >= 20 && (p[0] >> 4) == 4) return p[12] == 198 && p[13] == 18 && p[14] == 40;
    return p.size() >= 40 && (p[0] >> 4) == 6 && p[8] == 0xfd && p[15] == 0x40;
  }
  // Hop limit back up by one, and the IPv4 header checksum made again.
  static void unforward(Bytes &p) {
    if (is_v6(p)) {
      ++p[7];
      return;
    }
    ++p[8];
    set16(p, 10, 0);
    set16(p, 10, static_cast<std::uint16_t>(~ref_fold(ref_add(p.data(), l4_of(p), 0))));
  }
  Bytes marker() {
    PacketShape m;
    m.udp = true;
    m.src = 9;
    m.dport = MARK_PORT;
    m.sport = static_cast<std::uint16_t>(++marks_);
    return make_packet(m, pattern(16, marks_));
  }

  bool ok_ = false;
  vpn::UniqueFd k_, p_;
  std::uint32_t marks_ = 0;
};

#define REQUIRE_OFFLOAD(pair)                                                          \
  do {                                                                                 \
    VPN_REQUIRE_NETNS();                                                               \
    ASSERT_TRUE((pair).ok());                                                          \
    if (vpn::tun_vnet_enabled((pair).k()) != 1) GTEST_SKIP() << "the kernel refuses TUN offload"; \
  } while (0)

// Super-packets of every kind, the kernel's segmentation beside ours.
TEST(TunOffloadNetns, KernelCutsAsWeDo) {
  Pair pair;
  REQUIRE_OFFLOAD(pair);
  PinnedCpu pin;
  struct Case {
    std::string name;
    Bytes frame;
  };
  std::vector<Case> cases;
  for (const SplitCase &c : SPLIT_CASES) cases.push_back({c.name, super_frame(c.shape, pattern(c.payload, 11), c.gso)});
  for (bool udp : {false, true}) {
    PacketShape s;
    s.udp = udp;
    cases.push_back({udp ? "udp zero sum" : "tcp zero sum", super_frame(s, zero_sum_payload(s), 1000)});
    // No segmentation, checksum left to the device, and the same summing to 0xffff.
    for (bool zero : {false, true}) {
      Bytes pay = pattern(700, 5);
      if (zero) make_sum_ffff(s, &pay, 20);
      const Bytes p = make_packet(s, pay, true);
      Vnet v;
      v.flags = 1;
      v.csum_start = 20;
      v.csum_offset = udp ? 6 : 16;
      cases.push_back({std::string(udp ? "udp" : "tcp") + " checksum to complete" + (zero ? ", zero sum" : ""),
                       frame(v, p)});
    }
  }
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    pair.write(c.frame);
    const auto kernel = pair.collect();
    vpn::TunSplit s;
    ASSERT_EQ(vpn::tun_split_begin(&s, c.frame.data(), c.frame.size()), 0);
    std::vector<std::uint8_t> out(70000);
    const std::uint8_t *p = nullptr;
    std::size_t n = 0;
    std::vector<Bytes> ours;
    while (vpn::tun_split_next(&s, out, &p, &n) == 1) {
      ours.emplace_back(p, p + n);
      pair.write_plain(ours.back());
    }
    EXPECT_EQ(kernel, ours);
    // And what we wrote came through as it was.
    EXPECT_EQ(pair.collect(), ours);
  }
}

// A flow key for comparing what came through: addresses, protocol and ports.
std::string flow_of(const Bytes &p) {
  const std::size_t l4 = l4_of(p);
  const std::size_t a = is_v6(p) ? 8 : 12;
  const std::size_t an = is_v6(p) ? 32 : 8;
  std::string k(p.begin() + static_cast<std::ptrdiff_t>(a), p.begin() + static_cast<std::ptrdiff_t>(a + an));
  k.push_back(static_cast<char>(proto_of(p)));
  if (p.size() >= l4 + 4) k.append(p.begin() + static_cast<std::ptrdiff_t>(l4), p.begin() + static_cast<std::ptrdiff_t>(l4 + 4));
  return k;
}
std::map<std::string, std::vector<Bytes>> by_flow(const std::vector<Bytes> &v) {
  std::map<std::string, std::vector<Bytes>> m;
  for (const Bytes &p : v) m[flow_of(p)].push_back(p);
  return m;
}

// Runs of segments, plain and coalesced: the kernel gives the same packets both ways,
// each flow in its order.
TEST(TunOffloadNetns, KernelCutsOurSuperPacketsBack) {
  Pair pair;
  REQUIRE_OFFLOAD(pair);
  PinnedCpu pin;
  vpn::TunCoalescer co;
  for (const CoalesceCase &c : COALESCE_CASES) {
    SCOPED_TRACE(c.name);
    const auto pk = c.packets();
    for (const Pkt &p : pk) pair.write_plain(p.bytes);
    const auto plain = pair.collect();
    EXPECT_GE(plain.size() + 1, pk.size());  // all came through, but for a damaged one
    ASSERT_EQ(vpn::tun_coalescer_init(&co, pair.k(), c.room), 0);
    ASSERT_TRUE(co.vnet);
    for (const Pkt &p : pk) vpn::tun_coalescer_add(&co, p.bytes);
    vpn::tun_coalescer_flush(&co);
    EXPECT_EQ(co.failed, 0u);
    std::size_t joined = 0;
    for (const auto &g : c.groups) joined += g.size() > 1 ? g.size() : 0;
    EXPECT_EQ(co.coalesced, joined);
    vpn::tun_coalescer_free(&co);
    const auto merged = pair.collect();
    EXPECT_EQ(by_flow(merged), by_flow(plain));
    EXPECT_EQ(merged.size(), plain.size());
  }
}

TEST(TunOffloadNetns, PlainWhenForcedOff) {
  VPN_REQUIRE_NETNS();
  ASSERT_EQ(vpn::tun_create("ofk0"), 0);
  ASSERT_EQ(sh("ip link set ofk0 up"), 0);
  const auto tso = [] { return sh_out("ethtool -k ofk0 2>/dev/null | grep '^tcp-segmentation-offload:'"); };
  {
    vpn::UniqueFd fd(open_offload("ofk0"));
    ASSERT_TRUE(fd);
    if (vpn::tun_vnet_enabled(fd.get()) != 1) GTEST_SKIP() << "the kernel refuses TUN offload";
    EXPECT_NE(tso().find(": on"), std::string::npos) << tso();
  }
  ::setenv("VPN_TUN_OFFLOAD", "0", 1);
  {
    vpn::UniqueFd fd(vpn::tun_open_offload("ofk0"));
    ::unsetenv("VPN_TUN_OFFLOAD");
    ASSERT_TRUE(fd);
    EXPECT_EQ(vpn::tun_vnet_enabled(fd.get()), 0);
    // The offloads of the last holder are gone with it.
    EXPECT_NE(tso().find(": off"), std::string::npos) << tso();
  }
  EXPECT_EQ(vpn::tun_open_offload(nullptr), -1);
  EXPECT_EQ(vpn::tun_open_offload(""), -1);
  EXPECT_EQ(vpn::tun_open_offload("abcdefghijklmnop"), -1);
  (void)sh("ip link del ofk0");
}

// --- a real transfer through two offload TUNs

// Runs f on a thread inside the named namespace (sockets and TUNs made there stay there).
template <class F>
void in_ns(const std::string &ns, F f) {
  std::thread t([&] {
    vpn::UniqueFd nsfd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsfd || ::setns(nsfd.get(), CLONE_NEWNET) != 0) return;
    f();
  });
  t.join();
}

// Moves packets between the two TUNs until stopped: every 13th packet held back until
// after the next one, every 17th sent twice.
struct Relay {
  int a, b;
  std::atomic<bool> stop{false};
  std::uint64_t super_reads = 0;  // reads that gave more than one packet
  std::uint64_t coalesced = 0;
  std::uint64_t failed = 0;

  void run() {
    std::vector<std::uint8_t> bufa(vpn::TUN_OFFLOAD_READ_MAX + 512 * 1024), bufb(bufa.size());
    vpn::TunReader ra, rb;
    vpn::tun_reader_init(&ra, a, bufa);
    vpn::tun_reader_init(&rb, b, bufb);
    vpn::TunCoalescer to_a, to_b;
    if (vpn::tun_coalescer_init(&to_a, a) != 0 || vpn::tun_coalescer_init(&to_b, b) != 0) return;
    Bytes held[2];
    std::uint64_t count[2] = {0, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(pfd, 2, 100) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if ((pfd[side].revents & POLLIN) == 0) continue;
        vpn::TunReader &r = side == 0 ? ra : rb;
        vpn::TunCoalescer &out = side == 0 ? to_b : to_a;
        for (int i = 0; i < 64 && vpn::tun_reader_read(&r) == 0; ++i) {
          const std::uint8_t *p = nullptr;
          std::size_t n = 0;
          int got = 0;
          while (vpn::tun_reader_next(&r, &p, &n) == 1) {
            ++got;
            const std::uint64_t k = ++count[side];
            if (k % 13 == 0 && held[side].empty()) {
              held[side].assign(p, p + n);
              continue;
            }
            vpn::tun_coalescer_add(&out, std::span<const std::uint8_t>(p, n));
            if (k % 17 == 0) vpn::tun_coalescer_add(&out, std::span<const std::uint8_t>(p, n));
            if (!held[side].empty()) {
              vpn::tun_coalescer_add(&out, held[side]);
              held[side].clear();
            }
          }
          if (got > 1) ++super_reads;
        }
        vpn::tun_coalescer_flush(&out);
      }
    }
    coalesced = to_a.coalesced + to_b.coalesced;
    failed = to_a.failed + to_b.failed;
    vpn::tun_coalescer_free(&to_a);
    vpn::tun_coalescer_free(&to_b);
  }
};

std::uint64_t tcp_csum_errors(const std::string &ns) {
  const std::string snmp = sh_out(ns.empty() ? "cat /proc/net/snmp" : "ip netns exec " + ns + " cat /proc/net/snmp");
  // "Tcp: <names>\nTcp: <values>": InCsumErrors is the last column.
  const std::size_t names = snmp.find("Tcp: ");
  const std::size_t values = snmp.find("Tcp: ", names + 1);
  if (names == std::string::npos || values == std::string::npos) return ~0ull;
  const std::size_t end = snmp.find('\n', values);
  const std::string line = snmp.substr(values, end - values);
  return std::strtoull(line.substr(line.rfind(' ') + 1).c_str(), nullptr, 10);
}

// Sends `bytes` of a pattern and reads as many back, both at once, on a connected socket.
bool exchange(int fd, std::size_t bytes, std::uint32_t seed_out, std::uint32_t seed_in) {
  const Bytes out = pattern(bytes, seed_out);
  const Bytes want = pattern(bytes, seed_in);
  Bytes in(bytes);
  std::size_t sent = 0, got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while ((sent < bytes || got < bytes) && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, static_cast<short>(POLLIN | (sent < bytes ? POLLOUT : 0)), 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    if ((pfd.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, out.data() + sent, std::min<std::size_t>(bytes - sent, 256 * 1024), MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if ((pfd.revents & POLLIN) != 0) {
      const ssize_t n = ::recv(fd, in.data() + got, bytes - got, MSG_DONTWAIT);
      if (n == 0) break;
      if (n > 0) got += static_cast<std::size_t>(n);
    }
  }
  return sent == bytes && got == bytes && in == want;
}

TEST(TunOffloadNetns, TcpThroughOffloadRelayArrivesWhole) {
  VPN_REQUIRE_NETNS();
  const std::string ns = "of_relay_" + std::to_string(::getpid());
  vpn_test::guard_netns(ns);
  ASSERT_EQ(sh("ip netns add " + ns), 0);
  struct Cleanup {
    std::string ns;
    ~Cleanup() {
      (void)sh("ip link del ofa0 2>/dev/null");
      (void)sh("ip netns del " + ns + " 2>/dev/null");
    }
  } cleanup{ns};
  const std::string in = "ip netns exec " + ns + " ";
  ASSERT_EQ(sh(in + "ip link set lo up"), 0);
  ASSERT_EQ(vpn::tun_create("ofa0"), 0);
  ASSERT_EQ(sh("ip link set ofa0 up && ip addr add 198.18.42.1/24 dev ofa0 && "
               "ip -6 addr add fd00:198:18:42::1/64 dev ofa0 nodad"),
            0);
  ASSERT_EQ(sh(in + "ip tuntap add dev ofb0 mode tun && " + in + "ip link set ofb0 up && " + in +
               "ip addr add 198.18.42.2/24 dev ofb0 && " + in + "ip -6 addr add fd00:198:18:42::2/64 dev ofb0 nodad"),
            0);
  vpn::UniqueFd a(open_offload("ofa0"));
  vpn::UniqueFd b;
  in_ns(ns, [&] { b.reset(open_offload("ofb0")); });
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  if (vpn::tun_vnet_enabled(a.get()) != 1 || vpn::tun_vnet_enabled(b.get()) != 1)
    GTEST_SKIP() << "the kernel refuses TUN offload";
  ASSERT_TRUE(wait_up("ofa0"));
  ASSERT_TRUE(wait_up("ofb0", ns));
  const std::uint64_t errors_here = tcp_csum_errors(""), errors_there = tcp_csum_errors(ns);

  Relay relay{a.get(), b.get()};
  std::thread rt([&] { relay.run(); });
  constexpr std::size_t BYTES = 8 << 20;
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    sockaddr_storage ss{};
    socklen_t sl;
    if (family == AF_INET) {
      auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(5201);
      ASSERT_EQ(inet_pton(AF_INET, "198.18.42.2", &s4->sin_addr), 1);
      sl = sizeof *s4;
    } else {
      auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(5201);
      ASSERT_EQ(inet_pton(AF_INET6, "fd00:198:18:42::2", &s6->sin6_addr), 1);
      sl = sizeof *s6;
    }
    vpn::UniqueFd listener;
    in_ns(ns, [&] {
      listener.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&ss), sl) != 0 || ::listen(listener.get(), 1) != 0)
        listener.close();
    });
    ASSERT_TRUE(listener);
    bool server_ok = false;
    std::thread server([&] {
      vpn::UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      server_ok = c && exchange(c.get(), BYTES, 2, 1);
    });
    vpn::UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const bool connected = ::connect(client.get(), reinterpret_cast<sockaddr *>(&ss), sl) == 0;
    EXPECT_TRUE(connected);
    const bool client_ok = connected && exchange(client.get(), BYTES, 1, 2);
    if (!connected) ::shutdown(listener.get(), SHUT_RDWR);
    client.close();
    server.join();
    EXPECT_TRUE(client_ok);
    EXPECT_TRUE(server_ok);
  }
  relay.stop = true;
  rt.join();
  EXPECT_GT(relay.super_reads, 0u);  // the kernel handed over super-packets
  EXPECT_GT(relay.coalesced, 0u);    // and took ours
  EXPECT_EQ(relay.failed, 0u);
  EXPECT_EQ(tcp_csum_errors(""), errors_here);
  EXPECT_EQ(tcp_csum_errors(ns), errors_there);
}

}  // namespace
