// Several event loops in one server: connections spread over their listening sockets,
// packets handed from the loop that read them to the loop of their client, in order and
// within the inbox's bound, and what stays one across the loops (max_clients, the replay
// filter). Most tests step the loops by hand on the test's thread, so each outcome is
// decided by the code, not by the scheduler; the last runs them on their own threads.
#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/loop_fixture.h"

namespace vpn::test {
namespace {

constexpr std::uint32_t POOL_FIRST = 0xC6126402;  // 198.18.100.2

// An IPv4 header with 8 bytes of UDP-less payload from src to dst (host order), the
// payload's first four bytes a sequence number: the tests' packets.
std::vector<std::uint8_t> ip4_packet(std::uint32_t src, std::uint32_t dst, std::uint32_t seq) {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
    p[20 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  }
  return p;
}

std::uint32_t address_of(const TestSession &s) {
  struct in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, s.assigned_ip, &a), 1);
  return ntohl(a.s_addr);
}

bool readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

class ServerLoops : public ServerLoop {
 protected:
  // n loops on one port, each with a TUN queue of its own (a datagram socket pair).
  void start_loops(std::size_t n) {
    server.reset();
    lines.clear();
    clock.ms = T0_MS;
    server = std::make_unique<Server>(cfg, ServerClock{fake_now, &clock}, ServerLog{locked_line, this});
    tuns.clear();
    for (std::size_t k = 0; k < n; ++k) {
      UniqueFd listen_fd(server_listen_socket("127.0.0.1", k == 0 ? 0 : port, true));
      ASSERT_TRUE(listen_fd);
      if (k == 0) port = port_of(listen_fd.get());
      tuns.emplace_back();
      UniqueFd queue = tun_pair(&tuns.back());
      if (k == 0) {
        ASSERT_EQ(server->attach(key, std::move(listen_fd), std::move(queue)), 0);
      } else {
        ASSERT_EQ(server->add_loop(std::move(listen_fd), std::move(queue)), 0);
      }
    }
    ASSERT_EQ(server->loops(), n);
  }

  // Two loops, client a on loop 0 and client b on loop 1, both through their handshakes.
  void two_clients_on_two_loops(UniqueFd *a, UniqueFd *b, TestSession *sa, TestSession *sb) {
    cfg.max_clients = 8;
    start_loops(2);
    *a = connect_to_loop(0);
    *b = connect_to_loop(1);
    ASSERT_EQ(handshake_any(a->get(), sa), 0);
    ASSERT_EQ(handshake_any(b->get(), sb), 0);
    ASSERT_EQ(server->loop_of(address_of(*sa)), 0);
    ASSERT_EQ(server->loop_of(address_of(*sb)), 1);
  }

  template <class Done>
  bool pump_all_until(Done done) {
    for (int i = 0; i < 500 && !done(); ++i)
      for (std::size_t k = 0; k < server->loops(); ++k)
        if (server->loop(k).step(2) != 0) return false;
    return done();
  }

  [[nodiscard]] std::size_t pending_total() {
    std::size_t n = 0;
    for (std::size_t k = 0; k < server->loops(); ++k) n += server->loop(k).pending_handshakes();
    return n;
  }

  // Connects and serves the loops until one has taken the connection: its index.
  int connect_any(UniqueFd *out) {
    std::vector<std::size_t> before;
    for (std::size_t k = 0; k < server->loops(); ++k) before.push_back(server->loop(k).pending_handshakes());
    UniqueFd fd(net_connect("127.0.0.1", port));
    EXPECT_TRUE(fd);
    int at = -1;
    EXPECT_TRUE(pump_all_until([&] {
      for (std::size_t k = 0; k < server->loops(); ++k)
        if (server->loop(k).pending_handshakes() > before[k]) at = static_cast<int>(k);
      return at >= 0;
    }));
    (void)net_set_recv_timeout(fd.get(), 5000);
    *out = std::move(fd);
    return at;
  }

  // A connection the kernel gave loop k: others are closed until one lands there.
  UniqueFd connect_to_loop(std::size_t k) {
    for (int tries = 0; tries < 200; ++tries) {
      UniqueFd fd;
      int at = connect_any(&fd);
      if (at == static_cast<int>(k)) return fd;
      const std::size_t waiting = pending_total();
      fd.close();
      EXPECT_TRUE(pump_all_until([&] { return pending_total() < waiting; }));
    }
    ADD_FAILURE() << "no connection landed on loop " << k;
    return UniqueFd();
  }

  int handshake_any(int fd, TestSession *s) {
    std::string why;
    const std::size_t before = pending_total();
    EXPECT_EQ(test_client_send_request(fd, key, "server=127.0.0.1\n", s, &why), 0) << why;
    EXPECT_TRUE(pump_all_until([&] { return pending_total() < before; }));
    return test_client_read_response(fd, key, s, &why);
  }

  // The loops may log from their threads.
  static void locked_line(ServerLogStream stream, const char *line, void *arg) {
    auto *self = static_cast<ServerLoops *>(arg);
    std::lock_guard<std::mutex> lock(self->lines_mu);
    keep_line(stream, line, &self->lines);
  }

  std::vector<UniqueFd> tuns;  // the far end of each loop's TUN queue
  std::mutex lines_mu;
};

class ServerLoopsByCount : public ServerLoops, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ServerLoopsByCount, ClientsSpreadOverTheLoopsAndEachIsServedByItsOwn) {
  const std::size_t n = GetParam();
  cfg.max_clients = 200;
  start_loops(n);
  std::vector<UniqueFd> fds;
  std::vector<TestSession> sessions(200);
  std::vector<std::size_t> per_loop(n, 0);
  // The kernel hashes each connection to a listening socket: 64 clients leave a loop
  // without one with a chance below 1e-7.
  for (std::size_t i = 0; i < 64; ++i) {
    UniqueFd fd;
    int at = connect_any(&fd);
    ASSERT_GE(at, 0);
    ASSERT_EQ(handshake_any(fd.get(), &sessions[i]), 0);
    // Its address belongs to the loop that accepted it.
    EXPECT_EQ(server->loop_of(address_of(sessions[i])), at);
    ++per_loop[static_cast<std::size_t>(at)];
    fds.push_back(std::move(fd));
  }
  for (std::size_t k = 0; k < n; ++k) EXPECT_GT(per_loop[k], 0u) << "loop " << k;
  EXPECT_EQ(server->clients(), 64u);
  EXPECT_EQ(server->loop_of(POOL_FIRST + 64), -1);  // nobody's
}

INSTANTIATE_TEST_SUITE_P(Loops, ServerLoopsByCount, ::testing::Values(2, 4));

TEST_F(ServerLoops, PacketsForAnotherLoopsClientAreHandedOverInOrder) {
  UniqueFd a, b;
  TestSession sa, sb;
  ASSERT_NO_FATAL_FAILURE(two_clients_on_two_loops(&a, &b, &sa, &sb));

  // A's packets to B reach loop 0's TUN queue; the kernel routes them back in through the
  // same queue (the flow's), so loop 0 reads packets whose client is loop 1's.
  constexpr std::uint32_t COUNT = 600;
  Inbox at_b(sb);
  std::vector<std::vector<std::uint8_t>> sent, got;
  for (std::uint32_t chunk = 0; chunk < COUNT; chunk += 50) {
    std::vector<std::vector<std::uint8_t>> on_tun;
    for (std::uint32_t i = chunk; i < chunk + 50; ++i) {
      sent.push_back(ip4_packet(address_of(sa), address_of(sb), i));
      ASSERT_EQ(dc_send_message(sa.c2s.data(), sent.back().data(), sent.back().size(), to_socket, &a), 0);
    }
    ASSERT_TRUE(pump_all_until([&] {
      for (auto &p : tun_packets(tuns[0].get())) on_tun.push_back(std::move(p));
      return on_tun.size() >= 50;
    }));
    for (auto &p : on_tun) ASSERT_EQ(send(tuns[0].get(), p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    ASSERT_TRUE(pump_all_until([&] {
      std::vector<std::uint8_t> msg;
      while (readable(b.get()) && at_b.next(b.get(), &msg)) got.push_back(msg);
      return got.size() >= chunk + 50;
    }));
  }
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(tun_packets(tuns[1].get()).empty());
  EXPECT_EQ(server->inbox_dropped(), 0u);
}

// What fills the inbox while its loop is busy is dropped and counted, and what it held
// arrives whole and in order.
TEST_F(ServerLoops, AFullInboxDropsTheRestAndCountsIt) {
  UniqueFd a, b;
  TestSession sa, sb;
  ASSERT_NO_FATAL_FAILURE(two_clients_on_two_loops(&a, &b, &sa, &sb));
  constexpr std::uint32_t OVER = 100;
  const std::uint32_t count = static_cast<std::uint32_t>(ServerInbox::MAX_PACKETS) + OVER;
  for (std::uint32_t chunk = 0; chunk < count; chunk += 50) {
    for (std::uint32_t i = chunk; i < chunk + 50 && i < count; ++i) {
      auto p = ip4_packet(address_of(sa), address_of(sb), i);
      ASSERT_EQ(send(tuns[0].get(), p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    }
    for (int i = 0; i < 100 && unacked(tuns[0].get()) != 0; ++i) ASSERT_EQ(server->loop(0).step(2), 0);
    ASSERT_EQ(unacked(tuns[0].get()), 0);  // loop 1 is never stepped meanwhile
  }
  EXPECT_EQ(server->inbox_dropped(), OVER);
  EXPECT_TRUE(open_and_quiet(b.get()));

  Inbox at_b(sb);
  std::vector<std::uint32_t> seqs;
  ASSERT_EQ(server->loop(1).step(2), 0);
  for (std::uint32_t i = 0; i < ServerInbox::MAX_PACKETS; ++i) {
    std::vector<std::uint8_t> msg;
    ASSERT_TRUE(at_b.next(b.get(), &msg)) << i;
    ASSERT_EQ(msg.size(), 28u);
    seqs.push_back(static_cast<std::uint32_t>(msg[20]) << 24 | static_cast<std::uint32_t>(msg[21]) << 16 |
                   static_cast<std::uint32_t>(msg[22]) << 8 | msg[23]);
  }
  for (std::uint32_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i);
  EXPECT_TRUE(open_and_quiet(b.get()));

  clock.ms = T0_MS + 60000;
  ASSERT_EQ(server->loop(0).step(0), 0);
  EXPECT_TRUE(logged("out: packets for clients of another loop dropped since the start, its inbox full: 100"));
}

TEST_F(ServerLoops, MaxClientsHoldsAcrossTheLoops) {
  cfg.max_clients = 2;
  start_loops(2);
  UniqueFd a = connect_to_loop(0);
  UniqueFd b = connect_to_loop(0);
  TestSession sa, sb, sc, sd;
  ASSERT_EQ(handshake_any(a.get(), &sa), 0);
  ASSERT_EQ(handshake_any(b.get(), &sb), 0);

  UniqueFd c = connect_to_loop(1);  // a loop without a client of its own
  const std::string c_text = local_text(c.get());
  EXPECT_EQ(handshake_any(c.get(), &sc), 2);
  EXPECT_TRUE(logged("err: handshake refused from " + c_text + ": server full (max_clients=2)"));
  EXPECT_EQ(server->clients(), 2u);

  a.close();  // loop 0's seat is loop 1's to take
  ASSERT_TRUE(pump_all_until([&] { return server->clients() == 1; }));
  UniqueFd d = connect_to_loop(1);
  EXPECT_EQ(handshake_any(d.get(), &sd), 0);
  EXPECT_EQ(server->clients(), 2u);
  EXPECT_EQ(server->loop_of(address_of(sd)), 1);
}

TEST_F(ServerLoops, ARequestReplayedOnAnotherLoopIsRefused) {
  cfg.max_clients = 8;
  start_loops(2);
  UniqueFd a = connect_to_loop(0);
  TestSession sa;
  ASSERT_EQ(handshake_any(a.get(), &sa), 0);

  UniqueFd r = connect_to_loop(1);
  const std::string r_text = local_text(r.get());
  const std::size_t before = pending_total();
  ASSERT_EQ(net_send_frame(r.get(), FRAME_TYPE_HANDSHAKE, sa.request.data(), sa.request.size()), 0);
  ASSERT_TRUE(pump_all_until([&] { return pending_total() < before; }));
  EXPECT_TRUE(closed_by_peer(r.get()));
  EXPECT_TRUE(logged("err: handshake refused from " + r_text + ": eph_pub_c seen before (a replayed request)"));
  EXPECT_EQ(server->clients(), 1u);
}

// The loops on their own threads: clients connecting at once are held to max_clients, each
// client's packets reach the next client through whichever queue the kernel would pick,
// and a stop ends every loop. (Run under ThreadSanitizer too.)
TEST_F(ServerLoops, OnTheirOwnThreadsTheLoopsShareSeatsCarryTrafficAndStopTogether) {
  constexpr std::size_t LOOPS = 4, CLIENTS = 12, SEATS = 8;
  constexpr std::uint32_t PER_CLIENT = 200;
  cfg.max_clients = SEATS;
  start_loops(LOOPS);
  int rc = -1;
  std::thread loops([&] { rc = server->run(); });

  std::vector<UniqueFd> fds(CLIENTS);
  std::vector<TestSession> sessions(CLIENTS);
  std::vector<int> results(CLIENTS, -1);
  {
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < CLIENTS; ++i)
      clients.emplace_back([&, i] {
        fds[i].reset(net_connect("127.0.0.1", port));
        if (!fds[i]) return;
        (void)net_set_recv_timeout(fds[i].get(), 5000);
        std::string why;
        if (test_client_send_request(fds[i].get(), key, "server=127.0.0.1\n", &sessions[i], &why) == 0)
          results[i] = test_client_read_response(fds[i].get(), key, &sessions[i], &why);
      });
    for (auto &t : clients) t.join();
  }
  std::vector<std::size_t> in;  // the clients that got a seat
  for (std::size_t i = 0; i < CLIENTS; ++i)
    if (results[i] == 0) in.push_back(i);
  ASSERT_EQ(in.size(), SEATS);
  EXPECT_EQ(server->clients(), SEATS);

  // The kernel's part: every packet the loops write to a TUN queue comes back in through
  // the queue after it, so most are handed from loop to loop.
  std::atomic<bool> done{false};
  std::thread kernel([&] {
    std::vector<std::uint8_t> buf(70000);
    while (!done) {
      std::vector<struct pollfd> p;
      for (auto &t : tuns) p.push_back({t.get(), POLLIN, 0});
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (std::size_t k = 0; k < LOOPS; ++k) {
        for (;;) {
          ssize_t n = recv(tuns[k].get(), buf.data(), buf.size(), MSG_DONTWAIT);
          if (n <= 0) break;
          while (send(tuns[(k + 1) % LOOPS].get(), buf.data(), static_cast<std::size_t>(n), 0) < 0 && errno == EAGAIN)
            std::this_thread::yield();
        }
      }
    }
  });
  // Each client sends to the next; at most WINDOW packets of a flow are on their way, so
  // no socket between here and there ever fills and drops one.
  constexpr std::uint32_t WINDOW = 10;
  std::vector<std::vector<std::uint32_t>> received(SEATS);
  std::vector<std::atomic<std::uint32_t>> count(SEATS);
  std::vector<std::thread> flows;
  for (std::size_t j = 0; j < SEATS; ++j) {
    flows.emplace_back([&, j] {  // client j's receiving end
      Inbox at(sessions[in[j]]);
      std::vector<std::uint8_t> msg;
      while (received[j].size() < PER_CLIENT && at.next(fds[in[j]].get(), &msg)) {
        if (msg.size() != 28) continue;  // a keep-alive
        received[j].push_back(static_cast<std::uint32_t>(msg[20]) << 24 | static_cast<std::uint32_t>(msg[21]) << 16 |
                              static_cast<std::uint32_t>(msg[22]) << 8 | msg[23]);
        ++count[j];
      }
    });
    flows.emplace_back([&, j] {  // its sending end, to client j + 1
      const TestSession &from = sessions[in[j]];
      const std::size_t to = (j + 1) % SEATS;
      int fd = fds[in[j]].get();
      for (std::uint32_t i = 0; i < PER_CLIENT; ++i) {
        for (int wait = 0; wait < 5000 && i >= count[to] + WINDOW; ++wait)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto p = ip4_packet(address_of(from), address_of(sessions[in[to]]), i);
        if (dc_send_message(from.c2s.data(), p.data(), p.size(), to_socket, &fd) != 0) return;
      }
    });
  }
  for (auto &t : flows) t.join();
  for (std::size_t j = 0; j < SEATS; ++j) {
    ASSERT_EQ(received[j].size(), PER_CLIENT) << "client " << j;
    for (std::uint32_t i = 0; i < PER_CLIENT; ++i) ASSERT_EQ(received[j][i], i) << "client " << j;
  }

  server->request_stop();
  loops.join();
  done = true;
  kernel.join();
  EXPECT_EQ(rc, 0);
  {
    std::lock_guard<std::mutex> lock(lines_mu);
    EXPECT_EQ(logged_starting("out: stopping: "), 1u);
    EXPECT_TRUE(logged("out: stopping: 8 client(s) connected"));
    EXPECT_EQ(logged_starting("err: handshake refused from "), CLIENTS - SEATS);
  }
  server.reset();
  EXPECT_EQ(logged_starting("out: dropped client "), SEATS);
  for (std::size_t j : in) EXPECT_TRUE(closed_by_peer(fds[j].get()));
}

}  // namespace
}  // namespace vpn::test
