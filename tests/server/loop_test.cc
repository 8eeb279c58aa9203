// The server's loop driven in-process: clients on loopback TCP, the TUN a datagram
// socket pair, and a clock the test moves by hand, so every timer is checked at its
// boundary without sleeping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datachannel/datachannel.h"
#include "handshake/handshake.h"
#include "server/loop.h"
#include "server/test_client.h"
#include "transport/transport.h"

namespace vpn {
namespace {

// A whole second, so the seconds the idle rule counts start on a boundary.
constexpr std::uint64_t T0_MS = 1000000;

struct FakeClock {
  std::uint64_t ms = T0_MS;
};

std::uint64_t fake_now(void *arg) { return static_cast<FakeClock *>(arg)->ms; }

void keep_line(ServerLogStream stream, const char *line, void *arg) {
  static_cast<std::vector<std::string> *>(arg)->push_back((stream == SERVER_LOG_ERR ? "err: " : "out: ") +
                                                           std::string(line));
}

std::string local_text(int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) return "?";
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// True once the peer has closed fd (end of stream or reset), after whatever it sent
// before; the server closes before the step that decided it returns, so the wait is
// only a bound for a failing test.
bool closed_by_peer(int fd) {
  char buf[4096];
  for (int i = 0; i < 64; ++i) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
  return false;
}

// Open, and nothing has arrived.
bool open_and_quiet(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Open: nothing has arrived, or data but no end of stream before it.
bool still_open(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

int to_socket(const std::uint8_t *packet, std::size_t len, void *arg) {
  return net_send_frame(*static_cast<int *>(arg), FRAME_TYPE_DATA, packet, len);
}

class ServerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hs_init(), 0);
    ASSERT_EQ(dc_init(), 0);
    randombytes_buf(key, sizeof key);
    cfg.subnet = 0xC6126400;  // 198.18.100.0/24
    cfg.subnet_prefix = 24;
    cfg.keepalive_interval = 1;
    cfg.keepalive_timeout = 3;
    cfg.max_clients = 2;
  }

  void start() {
    server.reset();
    lines.clear();
    clock.ms = T0_MS;
    server = std::make_unique<Server>(cfg, ServerClock{fake_now, &clock}, ServerLog{keep_line, &lines});
    UniqueFd listen_fd(server_listen_socket("127.0.0.1", 0));
    ASSERT_TRUE(listen_fd);
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listen_fd.get(), reinterpret_cast<struct sockaddr *>(&a), &len), 0);
    port = ntohs(a.sin_port);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    tun.reset(sv[1]);
    ASSERT_EQ(server->attach(key, std::move(listen_fd), UniqueFd(sv[0])), 0);
  }

  // Serves the loop until done() holds; the bound only limits a failing test.
  template <class Done>
  bool pump_until(Done done) {
    for (int i = 0; i < 500 && !done(); ++i)
      if (server->step(10) != 0) return false;
    return done();
  }

  // Connects and serves the loop until the server has taken the connection.
  UniqueFd connect_client() {
    std::size_t before = server->pending_handshakes();
    UniqueFd fd(net_connect("127.0.0.1", port));
    EXPECT_TRUE(fd);
    EXPECT_TRUE(pump_until([&] { return server->pending_handshakes() > before; }));
    (void)net_set_recv_timeout(fd.get(), 5000);
    return fd;
  }

  // Sends a request and serves the loop until the server has decided on it.
  // 0 when the response was read and checked, 2 when there was none.
  int handshake(int fd, TestSession *s) {
    std::string why;
    std::size_t before = server->pending_handshakes();
    EXPECT_EQ(test_client_send_request(fd, key, "server=127.0.0.1\n", s, &why), 0) << why;
    EXPECT_TRUE(pump_until([&] { return server->pending_handshakes() < before; }));
    return test_client_read_response(fd, key, s, &why);
  }

  void step_at(std::uint64_t ms_after_t0) {
    clock.ms = T0_MS + ms_after_t0;
    ASSERT_EQ(server->step(0), 0);
  }

  [[nodiscard]] bool logged(const std::string &line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::uint8_t key[32];
  ServerConfig cfg;
  FakeClock clock;
  std::vector<std::string> lines;
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
  UniqueFd tun;  // the far end of the server's TUN
};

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

TEST_F(ServerLoop, IdleRuleDropsAClientSilentForMoreThanIntervalPlusTimeout) {
  // keepalive 1,3: the rule counts whole seconds, as the client's does, and drops a
  // client once more than 4 of them have passed since the last packet it sent.
  struct Case {
    const char *what;
    long packet_at_ms;  // < 0: nothing after the handshake
    std::uint64_t limit_ms;
  } cases[] = {
      {"silent from the handshake on", -1, 5000},
      {"a packet at 2 s", 2000, 7000},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    start();
    UniqueFd fd = connect_client();
    const std::string text = local_text(fd.get());
    TestSession s;
    ASSERT_EQ(handshake(fd.get(), &s), 0);
    ASSERT_STREQ(s.assigned_ip, "198.18.100.2");
    if (k.packet_at_ms >= 0) {
      step_at(static_cast<std::uint64_t>(k.packet_at_ms));
      // An IPv4 header from the client's address: the server writes it to the TUN, so
      // its arrival there shows the packet was taken.
      std::uint8_t ip[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 198, 18, 100, 2, 198, 18, 100, 1};
      int sock = fd.get();
      ASSERT_EQ(dc_send_message(s.c2s.data(), ip, sizeof ip, to_socket, &sock), 0);
      struct pollfd p = {tun.get(), POLLIN, 0};
      ASSERT_TRUE(pump_until([&] { return poll(&p, 1, 0) == 1; }));
    }
    step_at(k.limit_ms - 1);
    EXPECT_EQ(server->clients(), 1u);
    step_at(k.limit_ms);
    EXPECT_EQ(server->clients(), 0u);
    EXPECT_TRUE(logged("out: dropped client " + text + " (198.18.100.2): silent for 5 s"));
    EXPECT_TRUE(closed_by_peer(fd.get()));
  }
}

TEST_F(ServerLoop, KeepAliveGoesOutAtTheInterval) {
  start();
  UniqueFd fd = connect_client();
  TestSession s;
  ASSERT_EQ(handshake(fd.get(), &s), 0);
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
}  // namespace vpn
