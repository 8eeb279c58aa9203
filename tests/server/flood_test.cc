// The accept path under load, driven in-process: bursts of real clients, floods from one
// loopback address (127.0.0.2) beside clients from others (127.0.0.3, ...), the bounds on
// waiting handshakes and descriptors, and a log that refusals cannot flood or stall.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/limits.h"
#include "server/loop_fixture.h"
#include "server/peer.h"
#include "server/pending.h"

namespace vpn::test {
namespace {

const std::string CONF = "server=127.0.0.1\n";

// A blocking connection from `source` (any 127/8 address is on loopback).
UniqueFd connect_from(const char *source, std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  EXPECT_EQ(inet_pton(AF_INET, source, &a.sin_addr), 1);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  a.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, "127.0.0.1", &a.sin_addr), 1);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  (void)net_set_recv_timeout(fd.get(), 5000);
  return fd;
}

// True once the server's kernel has acknowledged everything sent on fd: it waits in the
// server's socket, accepted or not. The bound only limits a failing test.
bool acked(int fd) {
  for (int i = 0; i < 5000; ++i) {
    int unacked = 0;
    if (ioctl(fd, SIOCOUTQ, &unacked) != 0) return false;
    if (unacked == 0) return true;
    usleep(1000);
  }
  return false;
}

void send_bytes(int fd, const std::string &bytes) {
  if (bytes.empty()) return;
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(acked(fd));
}

// The server has closed fd; nothing is waited for.
bool gone(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::size_t count_gone(const std::vector<UniqueFd> &fds) {
  std::size_t n = 0;
  for (const UniqueFd &fd : fds) n += gone(fd.get()) ? 1 : 0;
  return n;
}

int somaxconn() {
  std::FILE *f = std::fopen("/proc/sys/net/core/somaxconn", "r");
  int n = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%d", &n) != 1) n = 0;
    std::fclose(f);
  }
  return n;
}

// A pipe whose buffer is full: a blocking write to its write end waits until the read end
// is read.
struct FullPipe {
  UniqueFd rd, wr;
  std::size_t filled = 0;

  FullPipe() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    rd.reset(p[0]);
    wr.reset(p[1]);
    const int flags = fcntl(wr.get(), F_GETFL);
    EXPECT_EQ(fcntl(wr.get(), F_SETFL, flags | O_NONBLOCK), 0);
    char block[4096] = {};
    for (;;) {
      ssize_t n = write(wr.get(), block, sizeof block);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(fcntl(wr.get(), F_SETFL, flags), 0);
  }

  // Reads the filling back, so what is written from now on fits.
  void drain_filling() {
    char block[4096];
    while (filled > 0) {
      ssize_t n = read(rd.get(), block, std::min(sizeof block, filled));
      if (n <= 0) return;
      filled -= static_cast<std::size_t>(n);
    }
  }

  // What has been written after the filling, without waiting.
  std::string rest() {
    std::string out;
    char block[4096];
    for (;;) {
      struct pollfd p = {rd.get(), POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return out;
      ssize_t n = read(rd.get(), block, sizeof block);
      if (n <= 0) return out;
      out.append(block, static_cast<std::size_t>(n));
    }
  }
};

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

class ServerFlood : public ServerLoop {
 protected:
  // A connection from `source` the server has taken and keeps waiting.
  UniqueFd waiting_from(const char *source) {
    const std::size_t before = server->pending_handshakes();
    UniqueFd fd = connect_from(source, port);
    EXPECT_TRUE(pump_until([&] { return server->pending_handshakes() > before; }));
    return fd;
  }

  std::string why;
};

TEST_F(ServerFlood, TwoHundredFiftyClientsConnectingAtOnceAreAllAnswered) {
  if (somaxconn() < 250) GTEST_SKIP() << "net.core.somaxconn is below 250";
  cfg.max_clients = 300;
  start();
  server->set_connection_budget(270);  // 16 waiting handshakes at most, 8 from one address
  ASSERT_EQ(server->pending_bounds().per_source, 8u);
  // Every connection and its request wait behind the listening socket before the server
  // takes the first: what a restart finds.
  std::vector<UniqueFd> fds;
  std::vector<std::unique_ptr<TestSession>> sessions;
  for (int i = 0; i < 250; ++i) {
    fds.push_back(connect_from("127.0.0.2", port));
    sessions.push_back(std::make_unique<TestSession>());
    ASSERT_EQ(test_client_send_request(fds.back().get(), key, CONF, sessions.back().get(), &why), 0) << why;
  }
  for (const UniqueFd &fd : fds) ASSERT_TRUE(acked(fd.get()));
  ASSERT_EQ(backlog(), 250u);
  ASSERT_TRUE(pump_until([&] { return backlog() == 0 && server->pending_handshakes() == 0; }));
  EXPECT_EQ(server->clients(), 250u);
  for (std::size_t i = 0; i < fds.size(); ++i)
    EXPECT_EQ(test_client_read_response(fds[i].get(), key, sessions[i].get(), &why), 0) << i << ": " << why;
  EXPECT_EQ(logged_starting("err: handshake refused"), 0u);
}

TEST_F(ServerFlood, AFloodFromOneAddressPushesOutOnlyItsOwnWaitingHandshakes) {
  struct Case {
    const char *what;
    std::string sends;  // never a whole request, so every flood connection keeps waiting
  } cases[] = {
      {"silent", ""},
      {"half a frame header", std::string("\0\0", 2)},
      {"a frame cut short", std::string("\0\0\0\x21\x01" "partial", 12)},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    start();
    server->set_connection_budget(40);  // 38 waiting handshakes, 19 from one address
    ASSERT_EQ(server->pending_bounds().per_source, 19u);
    UniqueFd real = connect_from("127.0.0.3", port);
    ASSERT_TRUE(pump_until([&] { return server->pending_handshakes() == 1; }));

    std::vector<UniqueFd> flood;
    for (int i = 0; i < 60; ++i) {
      flood.push_back(connect_from("127.0.0.2", port));
      send_bytes(flood.back().get(), k.sends);
    }
    ASSERT_TRUE(pump_until([&] { return backlog() == 0 && count_gone(flood) == 41; }));
    EXPECT_EQ(server->pending_handshakes(), 20u);
    for (std::size_t i = 0; i < flood.size(); ++i) EXPECT_EQ(gone(flood[i].get()), i < 41) << i;
    EXPECT_TRUE(logged("err: handshake refused from " + local_text(flood[0].get()) +
                       ": too many pending handshakes from 127.0.0.2"));

    TestSession s;
    EXPECT_EQ(handshake(real.get(), &s), 0);
    EXPECT_EQ(server->clients(), 1u);
    EXPECT_EQ(logged_starting("err: handshake refused from 127.0.0.3"), 0u);
  }
}

TEST_F(ServerFlood, AFullTableReadsTheOldestWaitingHandshakeBeforeItPushesItOut) {
  start();
  server->set_connection_budget(40);  // 38 waiting handshakes, 19 from one address
  UniqueFd first = connect_from("127.0.0.4", port);
  ASSERT_TRUE(pump_until([&] { return server->pending_handshakes() == 1; }));
  // 38 more from two addresses: one too many, and the first is the oldest. Its request
  // arrives after them, before the server takes them.
  std::vector<UniqueFd> others;
  for (int i = 0; i < 38; ++i) others.push_back(connect_from(i < 19 ? "127.0.0.2" : "127.0.0.3", port));
  ASSERT_EQ(backlog(), 38u);
  TestSession s;
  ASSERT_EQ(test_client_send_request(first.get(), key, CONF, &s, &why), 0) << why;
  ASSERT_TRUE(acked(first.get()));
  ASSERT_TRUE(pump_until([&] { return backlog() == 0 && server->clients() == 1; }));
  EXPECT_EQ(test_client_read_response(first.get(), key, &s, &why), 0) << why;
  EXPECT_EQ(server->pending_handshakes(), 38u);
  EXPECT_EQ(count_gone(others), 0u);

  // Now the oldest waiting one has sent nothing: it goes.
  UniqueFd last = connect_from("127.0.0.5", port);
  ASSERT_TRUE(pump_until([&] { return backlog() == 0 && gone(others[0].get()); }));
  EXPECT_TRUE(logged("err: handshake refused from " + local_text(others[0].get()) + ": too many pending handshakes"));
  EXPECT_EQ(count_gone(others), 1u);
  EXPECT_EQ(server->pending_handshakes(), 38u);
}

TEST_F(ServerFlood, AtTheDescriptorBudgetTheNextClientWaitsUntilOneLeaves) {
  cfg.max_clients = 5;
  start();
  server->set_connection_budget(3);
  UniqueFd a = waiting_from("127.0.0.2"), b = waiting_from("127.0.0.3"), c = waiting_from("127.0.0.4");
  TestSession sa, sb, sc, sd;
  ASSERT_EQ(handshake(a.get(), &sa), 0);
  ASSERT_EQ(handshake(b.get(), &sb), 0);
  ASSERT_EQ(handshake(c.get(), &sc), 0);

  UniqueFd d = connect_from("127.0.0.5", port);
  ASSERT_EQ(test_client_send_request(d.get(), key, CONF, &sd, &why), 0) << why;
  ASSERT_TRUE(acked(d.get()));
  ASSERT_TRUE(pump_until([&] {
    return logged("err: cannot accept: 3 clients hold every descriptor left; not accepting for 1000 ms");
  }));
  EXPECT_EQ(backlog(), 1u);  // waiting there, neither taken nor refused

  a.close();
  ASSERT_TRUE(pump_until([&] { return server->clients() == 2; }));
  step_at(999);
  EXPECT_EQ(backlog(), 1u);
  step_at(1000);
  ASSERT_TRUE(pump_until([&] { return server->clients() == 3; }));
  EXPECT_EQ(test_client_read_response(d.get(), key, &sd, &why), 0) << why;
}

TEST_F(ServerFlood, AtTheDescriptorBudgetANewConnectionPushesOutTheOldestWaitingOne) {
  cfg.max_clients = 5;
  start();
  server->set_connection_budget(3);
  UniqueFd a = waiting_from("127.0.0.2"), b = waiting_from("127.0.0.3");
  TestSession sa, sb, se;
  ASSERT_EQ(handshake(a.get(), &sa), 0);
  ASSERT_EQ(handshake(b.get(), &sb), 0);
  UniqueFd waiting = waiting_from("127.0.0.4");  // the third descriptor
  const std::string waiting_text = local_text(waiting.get());

  UniqueFd e = connect_from("127.0.0.5", port);
  ASSERT_EQ(test_client_send_request(e.get(), key, CONF, &se, &why), 0) << why;
  ASSERT_TRUE(acked(e.get()));
  ASSERT_TRUE(pump_until([&] { return server->clients() == 3; }));
  EXPECT_EQ(test_client_read_response(e.get(), key, &se, &why), 0) << why;
  EXPECT_TRUE(closed_by_peer(waiting.get()));
  EXPECT_TRUE(logged("err: handshake refused from " + waiting_text + ": too many pending handshakes"));
}

TEST_F(ServerFlood, RefusalsBeyondTenAWindowAreSummedUpOnce) {
  start();
  // Connections whose first frame is bad, refused as soon as they are read.
  auto refuse = [&](int n) {
    std::vector<UniqueFd> fds;
    for (int i = 0; i < n; ++i) {
      fds.push_back(connect_from("127.0.0.2", port));
      send_bytes(fds.back().get(), std::string(5, '\0'));
    }
    ASSERT_TRUE(pump_until([&] { return backlog() == 0 && count_gone(fds) == fds.size(); }));
  };
  auto summaries = [&] {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string &l) { return l.find("more refused") != std::string::npos; });
  };
  refuse(25);
  EXPECT_EQ(logged_starting("err: handshake refused from 127.0.0.2:"), 10u);
  step_at(SERVER_REFUSAL_WINDOW_MS - 1);
  EXPECT_EQ(summaries(), 0);
  step_at(SERVER_REFUSAL_WINDOW_MS);
  EXPECT_TRUE(logged("err: 15 more refused in the last 10 s"));
  step_at(SERVER_REFUSAL_WINDOW_MS + 1);
  EXPECT_EQ(summaries(), 1);

  // The next window starts with lines of their own again; what it counted beyond them is
  // summed up when the server stops.
  clock.ms = T0_MS + 12000;
  refuse(12);
  EXPECT_EQ(logged_starting("err: handshake refused from 127.0.0.2:"), 20u);
  clock.ms = T0_MS + 13500;
  server.reset();
  EXPECT_TRUE(logged("err: 2 more refused in the last 1 s"));
  EXPECT_EQ(summaries(), 2);
}

TEST_F(ServerFlood, AStuckLogOutputDoesNotStallTheLoop) {
  FullPipe out;
  // A stalled loop would wait in write() forever: past a generous bound, the watchdog
  // reads the pipe to let it go, and the test fails.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::atomic<bool> stalled{false};
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished; })) return;
    stalled = true;
    lock.unlock();
    out.drain_filling();
    (void)out.rest();
  });
  {
    ServerLogWriter writer(out.wr.get(), out.wr.get(), 256);
    cfg.max_clients = 3;
    start(writer.sink());
    for (int i = 0; i < 3; ++i) {
      UniqueFd fd = connect_client();
      TestSession s;
      EXPECT_EQ(handshake(fd.get(), &s), 0);
    }
    for (int i = 0; i < 20; ++i) {
      UniqueFd fd = connect_client();
      fd.close();
      ASSERT_TRUE(pump_until([&] { return server->pending_handshakes() == 0; }));
    }
    EXPECT_GT(writer.dropped(), 0u);
    server.reset();
    out.drain_filling();  // the writer is done with the pipe before it closes
    EXPECT_TRUE(writer.finish(5000));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    finished = true;
  }
  cv.notify_one();
  watchdog.join();
  EXPECT_FALSE(stalled);
}

TEST(ServerLogWriter, DropsWhatDoesNotFitAndSaysHowMuchBeforeTheNextLine) {
  FullPipe out;
  ServerLogWriter writer(out.wr.get(), out.wr.get(), 1000);
  auto text = [](std::uint64_t i) {
    char t[96];
    std::snprintf(t, sizeof t, "line %02llu, and some text to make it longer", static_cast<unsigned long long>(i));
    return std::string(t);
  };
  for (std::uint64_t i = 0; i < 50; ++i) writer.sink().info("%s", text(i).c_str());
  const std::uint64_t dropped = writer.dropped();
  EXPECT_GT(dropped, 0u);
  out.drain_filling();
  ASSERT_TRUE(writer.drain(5000));
  writer.sink().warn("after");
  EXPECT_TRUE(writer.finish(5000));

  // The lines in order; where some are missing, a notice says how many, right there.
  const std::vector<std::string> got = split_lines(out.rest());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "[server] after");
  std::uint64_t next = 0, said = 0;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    unsigned long long n = 0;
    char tail[64] = "";
    if (std::sscanf(got[i].c_str(), "[server] %llu log lines dropped %63[^\n]", &n, tail) == 2) {
      EXPECT_STREQ(tail, "(output too slow)");
      EXPECT_GT(n, 0u);
      next += n;
      said += n;
      continue;
    }
    EXPECT_EQ(got[i], "[server] " + text(next)) << i;
    ++next;
  }
  EXPECT_EQ(next, 50u);
  EXPECT_EQ(said, dropped);
}

TEST(ServerLogWriter, FinishGivesUpOnAStuckOutputInItsTime) {
  FullPipe out;
  ServerLogWriter writer(out.wr.get(), out.wr.get());
  writer.sink().info("stuck");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer.finish(200));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  writer.sink().info("not taken after finish");
  out.drain_filling();  // the thread writes what it holds and ends, before the pipe closes
  EXPECT_TRUE(writer.drain(5000));
  EXPECT_EQ(split_lines(out.rest()), std::vector<std::string>{"[server] stuck"});
}

TEST(PendingHandshakes, OldestOverallAndPerSourceWithRemovalsAnywhere) {
  PendingHandshakes p;
  p.add(1, "a");
  p.add(2, "b");
  p.add(3, "a");
  p.add(4, "b");
  p.add(3, "b");  // already waiting: stays where it is
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(p.count("a"), 2u);
  EXPECT_EQ(p.oldest(), 1u);
  EXPECT_EQ(p.oldest_of("b"), 2u);
  p.remove(1);
  EXPECT_EQ(p.oldest(), 2u);
  EXPECT_EQ(p.oldest_of("a"), 3u);
  p.remove(4);  // the newest
  p.remove(2);
  p.remove(9);  // unknown
  EXPECT_EQ(p.oldest_of("b"), 0u);
  EXPECT_EQ(p.count("b"), 0u);
  EXPECT_EQ(p.oldest(), 3u);
  p.remove(3);
  EXPECT_EQ(p.size(), 0u);
  EXPECT_EQ(p.oldest(), 0u);
}

TEST(ServerLimits, PendingBoundsFromTheDescriptorBudget) {
  struct Case {
    std::size_t budget, max_clients, total, per_source;
  } cases[] = {
      {100000, 256, SERVER_PENDING_MAX, SERVER_PENDING_MAX / 2},  // plenty: the ceiling
      {1000, 256, 744, 372},                                      // what the clients leave
      {270, 256, SERVER_PENDING_MIN, SERVER_PENDING_MIN / 2},     // too little left: the floor
      {10, 256, 10, 5},                                           // never beyond the budget
      {1, 256, 1, 1},
  };
  for (const Case &k : cases) {
    PendingBounds b = server_pending_bounds(k.budget, k.max_clients);
    EXPECT_EQ(b.total, k.total) << k.budget;
    EXPECT_EQ(b.per_source, k.per_source) << k.budget;
  }
}

TEST(ServerLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 256) GTEST_SKIP() << "hard descriptor limit below 256";
  struct rlimit low = was;
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::size_t low_budget = server_connection_budget();
  EXPECT_EQ(server_raise_fd_limit(), was.rlim_max);
  struct rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, was.rlim_max);
  EXPECT_EQ(server_connection_budget() - low_budget, was.rlim_max - 128);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
}

TEST(ServerSource, AnAddressOrTheSlash64OfAnIpv6One) {
  struct Case {
    int family;
    const char *address;
    const char *source;
  } cases[] = {
      {AF_INET, "198.18.0.2", "198.18.0.2"},
      {AF_INET6, "::ffff:198.18.0.2", "198.18.0.2"},
      {AF_INET6, "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {AF_INET6, "2001:db8:1:2::7", "2001:db8:1:2::/64"},
  };
  for (const Case &k : cases) {
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_family = static_cast<sa_family_t>(k.family);
    void *at = k.family == AF_INET ? static_cast<void *>(&reinterpret_cast<struct sockaddr_in *>(&ss)->sin_addr)
                                   : static_cast<void *>(&reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_addr);
    ASSERT_EQ(inet_pton(k.family, k.address, at), 1) << k.address;
    EXPECT_EQ(server_source_of(ss), k.source) << k.address;
  }
}

}  // namespace
}  // namespace vpn::test
