// The server's loop driven in-process: clients on loopback TCP, the TUN a datagram
// socket pair, and a clock the test moves by hand, so every timer is checked at its
// boundary without sleeping. Shared by the loop tests and the flood tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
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

namespace vpn::test {

// A whole second, so the seconds the idle rule counts start on a boundary.
inline constexpr std::uint64_t T0_MS = 1000000;

struct FakeClock {
  std::uint64_t ms = T0_MS;
};

inline std::uint64_t fake_now(void *arg) { return static_cast<FakeClock *>(arg)->ms; }

inline void keep_line(ServerLogStream stream, const char *line, void *arg) {
  static_cast<std::vector<std::string> *>(arg)->push_back((stream == SERVER_LOG_ERR ? "err: " : "out: ") +
                                                           std::string(line));
}

inline std::string local_text(int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  char host[INET_ADDRSTRLEN];
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0 ||
      inet_ntop(AF_INET, &a.sin_addr, host, sizeof host) == nullptr)
    return "?";
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// True once the peer has closed fd (end of stream or reset), after whatever it sent
// before; the server closes before the step that decided it returns, so the wait is
// only a bound for a failing test.
inline bool closed_by_peer(int fd) {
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
inline bool open_and_quiet(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Open: nothing has arrived, or data but no end of stream before it.
inline bool still_open(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

inline int to_socket(const std::uint8_t *packet, std::size_t len, void *arg) {
  return net_send_frame(*static_cast<int *>(arg), FRAME_TYPE_DATA, packet, len);
}

// Everything the server has written to its TUN so far, one entry per packet.
inline std::vector<std::vector<std::uint8_t>> tun_packets(int tun_fd) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    ssize_t n = recv(tun_fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return out;
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
}

// Bytes sent on fd that the peer has not taken yet (a TCP peer's kernel has not
// acknowledged, a datagram socket's peer has not read).
inline int unacked(int fd) {
  int n = -1;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// The client's end of the data channel from the server: the messages of the frames it reads.
struct Inbox {
  explicit Inbox(const TestSession &s) {
    std::memset(&ep, 0, sizeof ep);
    EXPECT_EQ(dc_endpoint_init(&ep, s.s2c.data()), 0);
  }
  ~Inbox() { dc_endpoint_free(&ep); }
  Inbox(const Inbox &) = delete;
  Inbox &operator=(const Inbox &) = delete;

  // Reads one frame; true when it held a packet of the session (msg empty for a keep-alive).
  bool next(int fd, std::vector<std::uint8_t> *msg) {
    std::uint8_t type = 0;
    std::uint8_t payload[FRAME_MAX_PAYLOAD];
    std::size_t len = 0;
    if (net_recv_frame(fd, &type, payload, sizeof payload, &len) != 0 || type != FRAME_TYPE_DATA) return false;
    msg->clear();
    auto keep = [](std::size_t, const std::uint8_t *m, std::size_t n, void *arg) {
      static_cast<std::vector<std::uint8_t> *>(arg)->assign(m, m + n);
      return 0;
    };
    return dc_endpoint_receive(&ep, payload, len, T0_MS / 1000, keep, msg) == 0;
  }

  dc_endpoint ep;
};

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

  void start() { start(ServerLog{keep_line, &lines}); }
  void start(ServerLog log) {
    server.reset();
    lines.clear();
    clock.ms = T0_MS;
    server = std::make_unique<Server>(cfg, ServerClock{fake_now, &clock}, log);
    UniqueFd listen_fd(server_listen_socket("127.0.0.1", 0));
    ASSERT_TRUE(listen_fd);
    listener.reset(dup(listen_fd.get()));
    port = port_of(listen_fd.get());
    ASSERT_EQ(server->attach(key, std::move(listen_fd), tun_pair(&tun)), 0);
  }

  static std::uint16_t port_of(int listen_fd) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    EXPECT_EQ(getsockname(listen_fd, reinterpret_cast<struct sockaddr *>(&a), &len), 0);
    return ntohs(a.sin_port);
  }

  // The server's end of a stand-in TUN device; the test's end in *far.
  static UniqueFd tun_pair(UniqueFd *far) {
    int sv[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    far->reset(sv[1]);
    return UniqueFd(sv[0]);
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
  int handshake(int fd, TestSession *s, const std::string &conf = "server=127.0.0.1\n") {
    std::string why;
    std::size_t before = server->pending_handshakes();
    EXPECT_EQ(test_client_send_request(fd, key, conf, s, &why), 0) << why;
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

  [[nodiscard]] std::size_t logged_starting(const std::string &start) const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(start, 0) == 0; }));
  }

  // Connections the server has not taken yet (a listening socket's TCP_INFO counts them).
  [[nodiscard]] std::size_t backlog() const {
    struct tcp_info ti;
    socklen_t len = sizeof ti;
    if (getsockopt(listener.get(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return 0;
    return ti.tcpi_unacked;
  }

  std::uint8_t key[32];
  ServerConfig cfg;
  FakeClock clock;
  std::vector<std::string> lines;
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
  UniqueFd tun;  // the far end of the server's TUN
  UniqueFd listener;  // the server's listening socket, to look at its backlog
};

}  // namespace vpn::test
