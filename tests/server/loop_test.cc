// The loop's own rules at their boundaries: the max_clients refusal, the handshake
// deadline, silent and unproven clients, the packet filter and the keep-alives.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datachannel/datachannel.h"
#include "server/limits.h"
#include "server/liveness.h"
#include "server/loop_fixture.h"
#include "server/packets.h"
#include "transport/transport.h"

namespace vpn::test {
namespace {

TEST_F(ServerLoop, AFullServerRefusesTheNextClientAndTakesOneWhenASlotFrees) {
  start();
  UniqueFd a = connect_client();
  UniqueFd b = connect_client();
  TestSession sa, sb, sc, sd;
  ASSERT_EQ(handshake(a.get(), &sa), 0);
  ASSERT_EQ(handshake(b.get(), &sb), 0);
  ASSERT_EQ(server->clients(), 2u);

  UniqueFd c = connect_client();
  const std::string c_text = local_text(c.get());
  EXPECT_EQ(handshake(c.get(), &sc), 2);
  EXPECT_TRUE(logged("err: handshake refused from " + c_text + ": server full (max_clients=2)"));
  EXPECT_EQ(server->clients(), 2u);

  const std::string a_text = local_text(a.get());
  a.close();
  ASSERT_TRUE(pump_until([&] { return server->clients() == 1; }));
  EXPECT_TRUE(logged("out: dropped client " + a_text + " (198.18.100.2): connection closed"));
  UniqueFd d = connect_client();
  EXPECT_EQ(handshake(d.get(), &sd), 0);
  EXPECT_EQ(server->clients(), 2u);
}

TEST_F(ServerLoop, HandshakeDeadlineKeepsASilentConnectionUntilFiveSeconds) {
  start();
  UniqueFd late = connect_client();   // sends its request just before the deadline
  UniqueFd mute = connect_client();   // never says anything
  const std::string mute_text = local_text(mute.get());

  step_at(SERVER_HANDSHAKE_DEADLINE_MS - 1);
  EXPECT_EQ(server->pending_handshakes(), 2u);
  EXPECT_TRUE(open_and_quiet(mute.get()));
  TestSession s;
  ASSERT_EQ(handshake(late.get(), &s), 0);

  step_at(SERVER_HANDSHAKE_DEADLINE_MS);
  EXPECT_EQ(server->pending_handshakes(), 0u);
  EXPECT_TRUE(closed_by_peer(mute.get()));
  EXPECT_TRUE(logged("err: handshake refused from " + mute_text + ": no handshake within 5 s"));
  EXPECT_EQ(server->clients(), 1u);  // an established client has no deadline
  EXPECT_TRUE(still_open(late.get()));
}

// An IPv4 header and an empty UDP header from src to 198.18.100.1 (the server), as
// long as its total length field says.
std::vector<std::uint8_t> ip4_from(const char *src) {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 17;
  EXPECT_EQ(inet_pton(AF_INET, src, p.data() + 12), 1);
  EXPECT_EQ(inet_pton(AF_INET, "198.18.100.1", p.data() + 16), 1);
  return p;
}

// The same for IPv6: a 40-byte header and 8 bytes of UDP to fd00:198:18::1.
std::vector<std::uint8_t> ip6_from(const char *src) {
  std::vector<std::uint8_t> p(48, 0);
  p[0] = 0x60;
  p[5] = 8;
  p[6] = 17;
  p[7] = 64;
  EXPECT_EQ(inet_pton(AF_INET6, src, p.data() + 8), 1);
  EXPECT_EQ(inet_pton(AF_INET6, "fd00:198:18::1", p.data() + 24), 1);
  return p;
}

int send_message(int fd, const TestSession &s, const std::vector<std::uint8_t> &msg) {
  return dc_send_message(s.c2s.data(), msg.data(), msg.size(), to_socket, &fd);
}

bool tun_readable(int tun_fd) {
  struct pollfd p = {tun_fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// The server's own descriptor of the connection whose client end is fd.
int server_end_of(int fd) {
  struct sockaddr_in mine, theirs;
  socklen_t len = sizeof mine;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&mine), &len) != 0) return -1;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (struct dirent *e = readdir(d)) {
    int cand = std::atoi(e->d_name);
    if (cand <= 2 || cand == fd) continue;
    len = sizeof theirs;
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    if (getsockname(cand, reinterpret_cast<struct sockaddr *>(&theirs), &len) != 0 || len != sizeof theirs ||
        theirs.sin_family != AF_INET || getpeername(cand, reinterpret_cast<struct sockaddr *>(&peer), &plen) != 0)
      continue;
    if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) found = cand;
  }
  closedir(d);
  return found;
}

TEST_F(ServerLoop, ASilentClientIsKeptLongPastIntervalPlusTimeout) {
  // keepalive 1,3: the client sends only when it has traffic, so a client that has
  // shown its keys once stays however long it is silent.
  start();
  UniqueFd fd = connect_client();
  TestSession s;
  ASSERT_EQ(handshake(fd.get(), &s), 0);
  ASSERT_EQ(send_message(fd.get(), s, ip4_from("198.18.100.2")), 0);
  ASSERT_TRUE(pump_until([&] { return tun_readable(tun.get()); }));
  for (std::uint64_t second = 1; second <= 400; ++second) {
    step_at(second * 1000);
    ASSERT_EQ(server->clients(), 1u) << "at " << second << " s";
    ASSERT_TRUE(still_open(fd.get())) << "at " << second << " s";  // reads the keep-alives
  }
}

TEST_F(ServerLoop, AnIdleClientShowsItsKeysByAnsweringTheProbe) {
  // Until the client has sent a packet under its key, the keep-alive is an echo request
  // to its address, which the client's kernel answers through the tunnel.
  start();
  UniqueFd fd = connect_client();
  TestSession s;
  ASSERT_EQ(handshake(fd.get(), &s), 0);
  Inbox in(s);
  std::vector<std::uint8_t> m;
  step_at(999);
  EXPECT_TRUE(open_and_quiet(fd.get()));
  step_at(1000);
  ASSERT_TRUE(in.next(fd.get(), &m));
  ASSERT_EQ(m.size(), SERVER_PROBE_LEN);
  char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
  ASSERT_NE(inet_ntop(AF_INET, m.data() + 12, src, sizeof src), nullptr);
  ASSERT_NE(inet_ntop(AF_INET, m.data() + 16, dst, sizeof dst), nullptr);
  EXPECT_EQ(m[0], 0x45);
  EXPECT_EQ(m[9], 1);   // ICMP
  EXPECT_EQ(m[20], 8);  // echo request
  EXPECT_STREQ(src, "198.18.100.1");
  EXPECT_STREQ(dst, "198.18.100.2");
  EXPECT_EQ(server_inet_checksum(m.data(), 20), 0);  // a checksum that holds sums to zero
  EXPECT_EQ(server_inet_checksum(m.data() + 20, m.size() - 20), 0);

  // The answer a kernel gives: addresses swapped, type 0, the rest as it came.
  std::vector<std::uint8_t> answer = m;
  std::copy(m.begin() + 12, m.begin() + 16, answer.begin() + 16);
  std::copy(m.begin() + 16, m.begin() + 20, answer.begin() + 12);
  answer[20] = 0;
  answer[22] = answer[23] = 0;
  std::uint16_t sum = server_inet_checksum(answer.data() + 20, answer.size() - 20);
  answer[22] = static_cast<std::uint8_t>(sum >> 8);
  answer[23] = static_cast<std::uint8_t>(sum);
  ASSERT_EQ(send_message(fd.get(), s, answer), 0);
  ASSERT_TRUE(pump_until([&] { return unacked(fd.get()) == 0; }));  // in the server's socket

  step_at(2000);  // the answer is read before the timers run
  ASSERT_TRUE(in.next(fd.get(), &m));
  EXPECT_TRUE(m.empty()) << "shown its keys: a plain keep-alive now";
  EXPECT_TRUE(tun_packets(tun.get()).empty()) << "the answer is the server's, not its host's";
  for (std::uint64_t second = 3; second <= 60; ++second) step_at(second * 1000);
  EXPECT_EQ(server->clients(), 1u);
  EXPECT_TRUE(still_open(fd.get()));
}

TEST_F(ServerLoop, ASessionThatNeverShowsItsKeysLosesItsAddressAndMovesNoOnesMemory) {
  // A real client X with a fixed session id, and R, a request for the same session id
  // whose sender never uses the session (as a recorded request sent again would).
  cfg.max_clients = 4;
  start();
  const std::string conf = "server=127.0.0.1\nsession_id=alice\n";
  UniqueFd x = connect_client();
  UniqueFd r = connect_client();
  TestSession sx, sr;
  ASSERT_EQ(handshake(x.get(), &sx, conf), 0);
  ASSERT_STREQ(sx.assigned_ip, "198.18.100.2");
  ASSERT_EQ(send_message(x.get(), sx, ip4_from("198.18.100.2")), 0);
  ASSERT_TRUE(pump_until([&] { return tun_readable(tun.get()); }));
  ASSERT_EQ(handshake(r.get(), &sr, conf), 0);
  ASSERT_STREQ(sr.assigned_ip, "198.18.100.3");
  const std::string r_text = local_text(r.get());

  x.close();  // X leaves first: its address is remembered for it
  ASSERT_TRUE(pump_until([&] { return server->clients() == 1; }));
  step_at(3999);  // probes at 1, 2 and 3 s go unanswered
  EXPECT_EQ(server->clients(), 1u);
  step_at(4000);  // interval + timeout after the handshake
  EXPECT_EQ(server->clients(), 0u);
  EXPECT_TRUE(logged("out: dropped client " + r_text + " (198.18.100.3): no authenticated packet within 4 s"));
  EXPECT_TRUE(closed_by_peer(r.get()));

  // X comes back to its own address, and R's is free again.
  struct Case {
    const char *conf;
    const char *expected;
  } cases[] = {{"server=127.0.0.1\nsession_id=alice\n", "198.18.100.2"},
               {"server=127.0.0.1\ndesired_ip=198.18.100.3\n", "198.18.100.3"}};
  std::vector<UniqueFd> keep;
  for (const Case &k : cases) {
    keep.push_back(connect_client());
    TestSession again;
    ASSERT_EQ(handshake(keep.back().get(), &again, k.conf), 0);
    EXPECT_STREQ(again.assigned_ip, k.expected) << k.conf;
  }
}

TEST_F(ServerLoop, AClientWhoseSocketIsDeadIsDroppedWhenASendFails) {
  start();
  UniqueFd fd = connect_client();
  const std::string text = local_text(fd.get());
  TestSession s;
  ASSERT_EQ(handshake(fd.get(), &s), 0);
  ASSERT_EQ(send_message(fd.get(), s, ip4_from("198.18.100.2")), 0);
  ASSERT_TRUE(pump_until([&] { return tun_readable(tun.get()); }));
  int server_fd = server_end_of(fd.get());
  ASSERT_GE(server_fd, 0);

  // The transport finds a peer that stops answering, within interval + timeout.
  auto opt = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(server_fd, level, name, &v, &len), 0);
    return v;
  };
  const ServerLiveness want = server_liveness(cfg.keepalive_interval, cfg.keepalive_timeout);
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), want.idle_s);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), want.probe_interval_s);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), want.probes);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), static_cast<int>(want.user_timeout_ms));

  // What the kernel does to a connection whose peer is gone: sends fail from now on.
  ASSERT_EQ(shutdown(server_fd, SHUT_WR), 0);
  step_at(999);
  EXPECT_EQ(server->clients(), 1u);
  step_at(1000);  // the keep-alive
  EXPECT_EQ(server->clients(), 0u);
  EXPECT_TRUE(logged("out: dropped client " + text + " (198.18.100.2): send failed"));
}

TEST_F(ServerLoop, OnlyWholePacketsFromTheClientsOwnAddressesReachTheTun) {
  cfg.has_subnet6 = true;
  ASSERT_EQ(inet_pton(AF_INET6, "fd00:198:18::", cfg.subnet6), 1);
  start();
  UniqueFd fd = connect_client();
  TestSession s;
  ASSERT_EQ(handshake(fd.get(), &s), 0);
  ASSERT_STREQ(s.assigned_ip6, "fd00:198:18::2");

  auto with = [](std::vector<std::uint8_t> p, std::size_t at, std::uint8_t value) {
    p[at] = value;
    return p;
  };
  auto grown = [](std::vector<std::uint8_t> p, std::size_t n) {
    p.resize(n, 0);
    return p;
  };
  const std::vector<std::uint8_t> v4 = ip4_from("198.18.100.2");
  const std::vector<std::uint8_t> v6 = ip6_from("fd00:198:18::2");
  // A client answering a ping of the server's host: the host gets it.
  std::vector<std::uint8_t> not_probe_answer(SERVER_PROBE_LEN);
  server_echo_probe(0xC6126402, 0xC6126401, not_probe_answer.data());  // .2 to .1
  not_probe_answer[20] = 0;                                             // echo reply
  not_probe_answer[SERVER_PROBE_LEN - 1] ^= 1;                          // another payload
  struct Case {
    const char *what;
    std::vector<std::uint8_t> msg;
    ClientPacketVerdict verdict;
  } cases[] = {
      {"IPv4 from its address", v4, CLIENT_PACKET_OK},
      {"IPv6 from its address", v6, CLIENT_PACKET_OK},
      {"IPv4 from another client's address", ip4_from("198.18.100.3"), CLIENT_PACKET_FOREIGN},
      {"IPv4 from the server's address", ip4_from("198.18.100.1"), CLIENT_PACKET_FOREIGN},
      {"IPv6 from its link-local address", ip6_from("fe80::1"), CLIENT_PACKET_FOREIGN},
      {"an echo reply to the server that is not the probe's", not_probe_answer, CLIENT_PACKET_OK},
      {"one byte", {0x45}, CLIENT_PACKET_MALFORMED},
      {"version 5", with(v4, 0, 0x55), CLIENT_PACKET_MALFORMED},
      {"header length 16 bytes", with(v4, 0, 0x44), CLIENT_PACKET_MALFORMED},
      {"header length 60 bytes in 28", with(v4, 0, 0x4f), CLIENT_PACKET_MALFORMED},
      {"IPv4 total length above the message", with(v4, 3, 29), CLIENT_PACKET_MALFORMED},
      {"IPv4 total length below the message", grown(v4, 29), CLIENT_PACKET_MALFORMED},
      {"IPv6 payload length below the message", grown(v6, 49), CLIENT_PACKET_MALFORMED},
      {"IPv6 shorter than its header", grown(v6, 39), CLIENT_PACKET_MALFORMED},
      {"65536 bytes", grown(v4, 65536), CLIENT_PACKET_OVERSIZE},
      {"IPv6 of 70000 bytes", grown(v6, 70000), CLIENT_PACKET_OVERSIZE},
  };
  std::uint64_t expected[CLIENT_PACKET_VERDICTS] = {};
  std::vector<std::vector<std::uint8_t>> delivered;
  for (const Case &k : cases) {
    ASSERT_EQ(send_message(fd.get(), s, k.msg), 0) << k.what;
    ++expected[k.verdict];
    if (k.verdict == CLIENT_PACKET_OK) delivered.push_back(k.msg);
  }
  // An empty message is the data channel's keep-alive: it delivers nothing to count.
  ASSERT_EQ(send_message(fd.get(), s, {}), 0);
  // Frames are read in order: once the last packet is on the TUN, all before it are done.
  ASSERT_EQ(send_message(fd.get(), s, v4), 0);
  delivered.push_back(v4);
  std::vector<std::vector<std::uint8_t>> got;
  ASSERT_TRUE(pump_until([&] {
    for (auto &p : tun_packets(tun.get())) got.push_back(std::move(p));
    return got.size() >= delivered.size() && got.back() == v4;
  }));
  EXPECT_EQ(got, delivered);
  for (int v = CLIENT_PACKET_MALFORMED; v < CLIENT_PACKET_VERDICTS; ++v)
    EXPECT_EQ(server->dropped(static_cast<ClientPacketVerdict>(v)), expected[v]) << "verdict " << v;
  EXPECT_EQ(server->clients(), 1u);  // dropped messages, not a dropped client

  step_at(60000);
  EXPECT_TRUE(logged("out: messages from clients dropped since the start: 8 malformed, 2 oversize, "
                     "3 from a foreign address"));
}

TEST_F(ServerLoop, KeepAliveGoesOutAtTheInterval) {
  start();
  UniqueFd fd = connect_client();
  TestSession s;
  ASSERT_EQ(handshake(fd.get(), &s), 0);
  ASSERT_EQ(send_message(fd.get(), s, ip4_from("198.18.100.2")), 0);  // shows its keys
  ASSERT_TRUE(pump_until([&] { return tun_readable(tun.get()); }));
  step_at(999);
  EXPECT_TRUE(open_and_quiet(fd.get()));
  step_at(1000);
  std::uint8_t type = 0;
  std::uint8_t payload[FRAME_MAX_PAYLOAD];
  std::size_t len = 0;
  ASSERT_EQ(net_recv_frame(fd.get(), &type, payload, sizeof payload, &len), 0);
  EXPECT_EQ(type, FRAME_TYPE_DATA);
  dc_endpoint ep;
  std::memset(&ep, 0, sizeof ep);
  ASSERT_EQ(dc_endpoint_init(&ep, s.s2c.data()), 0);
  int delivered = 0;
  auto count = [](std::size_t, const std::uint8_t *, std::size_t, void *arg) {
    ++*static_cast<int *>(arg);
    return 0;
  };
  EXPECT_EQ(dc_endpoint_receive(&ep, payload, len, T0_MS / 1000 + 1, count, &delivered), 0);
  EXPECT_EQ(delivered, 0);  // an empty message
  dc_endpoint_free(&ep);
  EXPECT_TRUE(open_and_quiet(fd.get()));  // one, not two
}

}  // namespace
}  // namespace vpn::test

namespace vpn::test {
namespace {

// A packet from the server's side to dst, numbered in its payload.
std::vector<std::uint8_t> ip4_to(const char *dst, std::size_t len, std::uint32_t seq) {
  std::vector<std::uint8_t> p(len, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  p[8] = 64;
  p[9] = 17;
  EXPECT_EQ(inet_pton(AF_INET, "198.18.100.1", p.data() + 12), 1);
  EXPECT_EQ(inet_pton(AF_INET, dst, p.data() + 16), 1);
  std::memcpy(p.data() + 28, &seq, sizeof seq);
  return p;
}

long queue_limit_now(int server_fd) {
  struct tcp_info ti {};
  socklen_t len = sizeof ti;
  EXPECT_EQ(getsockopt(server_fd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
  int sb = 0;
  socklen_t sl = sizeof sb;
  EXPECT_EQ(getsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &sb, &sl), 0);
  return server_send_queue_limit(true, ti.tcpi_snd_cwnd, ti.tcpi_snd_mss, sb);
}

TEST_F(ServerLoop, BatchesForTwoClientsArriveWholeAndInOrderWhileOneThatDoesNotReadIsHeldAtItsLimit) {
  start();
  UniqueFd a = connect_client(), b = connect_client();
  TestSession sa, sb;
  ASSERT_EQ(handshake(a.get(), &sa), 0);
  ASSERT_EQ(handshake(b.get(), &sb), 0);
  ASSERT_STREQ(sa.assigned_ip, "198.18.100.2");
  ASSERT_STREQ(sb.assigned_ip, "198.18.100.3");
  const int server_a = server_end_of(a.get());
  ASSERT_GE(server_a, 0);
  // a never reads; b gets one packet in every 30, the two mixed in the same TUN batches.
  const std::uint32_t total = 4000;
  std::uint32_t for_b = 0;
  // The window only grows while a sends; the largest limit seen after each step bounds
  // whatever limit the server took at the start of a batch.
  long limit = 0;
  auto step = [&] {
    ASSERT_EQ(server->step(0), 0);
    limit = std::max(limit, queue_limit_now(server_a));
  };
  for (std::uint32_t i = 0; i < total;) {
    const bool to_b = i % 30 == 0;
    const std::vector<std::uint8_t> p = ip4_to(to_b ? "198.18.100.3" : "198.18.100.2", 1200, to_b ? for_b : i);
    if (send(tun.get(), p.data(), p.size(), MSG_DONTWAIT) < 0) {
      step();  // the TUN queue is full: let the server read it
      continue;
    }
    for_b += to_b ? 1 : 0;
    ++i;
  }
  for (int i = 0; i < 50; ++i) step();  // what is left in the TUN
  EXPECT_EQ(server->clients(), 2u);

  // The queue of a stopped at its limit from its own TCP state (one frame past it at most),
  // far below the 4 MB sent to it and below the old quarter of the buffer.
  int outq = -1;
  ASSERT_EQ(ioctl(server_a, SIOCOUTQ, &outq), 0);
  EXPECT_LE(outq, limit + static_cast<long>(FRAME_HEADER_LEN + DC_MAX_PACKET));
  EXPECT_GT(outq, 0);

  Inbox in(sb);
  std::vector<std::uint8_t> m;
  for (std::uint32_t k = 0; k < for_b; ++k) {
    ASSERT_TRUE(in.next(b.get(), &m)) << k;
    ASSERT_EQ(m.size(), 1200u);
    std::uint32_t seq = 0;
    std::memcpy(&seq, m.data() + 28, sizeof seq);
    ASSERT_EQ(seq, k);
  }
  EXPECT_TRUE(open_and_quiet(b.get()));
}

TEST(ServerSendQueue, LimitFollowsTheCongestionWindowWithinFloorAndCeiling) {
  struct Case {
    const char *name;
    bool have;
    std::uint32_t cwnd, mss;
    long sndbuf, limit;
  };
  const long MiB = 1048576;
  const Case cases[] = {
      {"no window: a quarter of the buffer", false, 0, 0, 8 * MiB, 2 * MiB},
      {"fresh connection: the floor", true, 10, 1448, 8 * MiB, SERVER_SEND_QUEUE_FLOOR},
      {"twice the window", true, 500, 1448, 8 * MiB, 2 * 500 * 1448},
      {"long link: half the buffer", true, 5000, 1448, 8 * MiB, 4 * MiB},
      {"huge window", true, 0xffffffffu, 65535, 8 * MiB, 4 * MiB},
      {"small buffer beats the floor", true, 10, 1448, 425984, 212992},
  };
  for (const Case &c : cases)
    EXPECT_EQ(server_send_queue_limit(c.have, c.cwnd, c.mss, c.sndbuf), c.limit) << c.name;
}

}  // namespace
}  // namespace vpn::test
