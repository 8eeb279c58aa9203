#include "transport/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/common.h"

namespace vpn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_bytes(std::uint32_t length_field, std::uint8_t type, const Bytes &payload) {
  Bytes b(FRAME_HEADER_LEN + payload.size());
  b[0] = static_cast<std::uint8_t>(length_field >> 24);
  b[1] = static_cast<std::uint8_t>(length_field >> 16);
  b[2] = static_cast<std::uint8_t>(length_field >> 8);
  b[3] = static_cast<std::uint8_t>(length_field);
  b[4] = type;
  std::copy(payload.begin(), payload.end(), b.begin() + FRAME_HEADER_LEN);
  return b;
}

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(i * 31u + seed);
  return b;
}

struct Pair {
  UniqueFd a, b;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      a.reset(sv[0]);
      b.reset(sv[1]);
    }
  }
  void put(const Bytes &bytes) const { ASSERT_EQ(write(a.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

struct Reader {
  std::uint8_t rbuf[8192];
  std::size_t fill = 0;
  std::uint8_t type = 0;
  std::uint8_t out[FRAME_MAX_PAYLOAD];
  std::size_t len = 0;
  int next(int fd) { return net_recv_frame_nonblock(fd, rbuf, &fill, sizeof rbuf, &type, out, sizeof out, &len); }
  Bytes payload() const { return Bytes(out, out + len); }
};

struct ParseCase {
  const char *name;
  std::uint32_t length_field;
  std::size_t payload_bytes;  // bytes that follow the header in the buffer
  std::size_t cap;
  int result;
};

TEST(ParseFrame, LengthFieldTable) {
  const ParseCase cases[] = {
      {"length 0 is bad", 0, 0, 4096, -1},
      {"length 1 is an empty frame", 1, 0, 4096, 1},
      {"length 2, one byte", 2, 1, 4096, 1},
      {"length 4097 is the largest frame", 4097, 4096, 4096, 1},
      {"length 4098 is bad", 4098, 4097, 4096, -1},
      {"length 4098 is bad with room to spare", 4098, 4097, 8192, -1},
      {"length 4097 with room to spare", 4097, 4096, 8192, 1},
      {"all ones is bad", 0xFFFFFFFFu, 0, 4096, -1},
      {"payload over the caller's capacity", 101, 100, 99, -1},
      {"payload equal to the capacity", 100, 99, 99, 1},
      {"incomplete payload", 4097, 4095, 4096, 0},
  };
  for (const auto &c : cases) {
    Bytes payload = pattern(c.payload_bytes);
    Bytes buf = frame_bytes(c.length_field, 7, payload);
    buf.resize(buf.size() + 8192);
    std::size_t fill = FRAME_HEADER_LEN + c.payload_bytes;
    std::uint8_t type = 0;
    Bytes out(8192 + 1, 0xEE);
    std::size_t len = 12345;
    EXPECT_EQ(net_parse_frame(buf.data(), &fill, &type, out.data(), c.cap, &len), c.result) << c.name;
    if (c.result == 1) {
      EXPECT_EQ(fill, 0u) << c.name;
      EXPECT_EQ(type, 7) << c.name;
      EXPECT_EQ(len, c.length_field - 1) << c.name;
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin())) << c.name;
      EXPECT_EQ(out[len], 0xEE) << c.name;  // nothing written past the payload
    } else {
      EXPECT_EQ(fill, FRAME_HEADER_LEN + c.payload_bytes) << c.name;
    }
  }
}

TEST(ParseFrame, NeedsFourBytesAndKeepsWhatFollows) {
  Bytes buf = frame_bytes(3, 2, {0xAA, 0xBB});
  Bytes second = frame_bytes(1, 1, {});
  buf.insert(buf.end(), second.begin(), second.end());
  std::uint8_t type, out[8];
  std::size_t len;
  for (std::size_t fill = 0; fill <= 3; fill++) {
    std::size_t f = fill;
    EXPECT_EQ(net_parse_frame(buf.data(), &f, &type, out, sizeof out, &len), 0);
  }
  // The length field is not looked at before it is all there, whatever follows it.
  Bytes bad = frame_bytes(0, 2, {});
  for (std::size_t fill = 0; fill <= 4; fill++) {
    std::size_t f = fill;
    EXPECT_EQ(net_parse_frame(bad.data(), &f, &type, out, sizeof out, &len), fill == 4 ? -1 : 0) << fill;
  }
  std::size_t fill = buf.size();
  ASSERT_EQ(net_parse_frame(buf.data(), &fill, &type, out, sizeof out, &len), 1);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(fill, 5u);
  ASSERT_EQ(net_parse_frame(buf.data(), &fill, &type, out, sizeof out, &len), 1);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(fill, 0u);
}

TEST(SendFrame, RefusesBadArgumentsAndWritesNothing) {
  Pair p;
  Bytes big = pattern(FRAME_MAX_PAYLOAD + 1);
  EXPECT_EQ(net_send_frame(p.a.get(), 2, big.data(), big.size()), -1);
  EXPECT_EQ(net_send_frame(p.a.get(), 2, nullptr, 1), -1);
  EXPECT_EQ(net_send_frame(-1, 2, big.data(), 1), -1);
  std::uint8_t c;
  EXPECT_EQ(recv(p.b.get(), &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(SendFrame, WireFormatOfEmptyAndFullFrames) {
  Pair p;
  ASSERT_EQ(net_send_frame(p.a.get(), 1, nullptr, 0), 0);
  Bytes full = pattern(FRAME_MAX_PAYLOAD, 3);
  ASSERT_EQ(net_send_frame(p.a.get(), 2, full.data(), full.size()), 0);
  Bytes got(5 + 5 + full.size());
  ASSERT_EQ(net_read_exact(p.b.get(), got.data(), got.size()), 0);
  Bytes want = frame_bytes(1, 1, {});
  Bytes f2 = frame_bytes(4097, 2, full);
  want.insert(want.end(), f2.begin(), f2.end());
  EXPECT_EQ(got, want);
}

TEST(SendFrame, ManyLargeFramesThroughASmallBufferArriveIntact) {
  Pair p;
  int small = 4096;
  ASSERT_EQ(setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  constexpr int kFrames = 200;
  std::thread writer([&] {
    for (int i = 0; i < kFrames; i++) {
      Bytes b = pattern(FRAME_MAX_PAYLOAD - static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
      ASSERT_EQ(net_send_frame(p.a.get(), 2, b.data(), b.size()), 0);
    }
  });
  for (int i = 0; i < kFrames; i++) {
    std::uint8_t type;
    std::uint8_t out[FRAME_MAX_PAYLOAD];
    std::size_t len;
    ASSERT_EQ(net_recv_frame(p.b.get(), &type, out, sizeof out, &len), 0);
    ASSERT_EQ(Bytes(out, out + len), pattern(FRAME_MAX_PAYLOAD - static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
  }
  writer.join();
}

TEST(RecvFrame, BlockingReaderResults) {
  struct Case {
    const char *name;
    Bytes stream;
    bool close_after;
    std::size_t cap;
    int result;
  };
  const Case cases[] = {
      {"empty frame", frame_bytes(1, 9, {}), false, 4096, 0},
      {"largest frame", frame_bytes(4097, 2, pattern(4096)), false, 4096, 0},
      {"length 0", frame_bytes(0, 2, {}), false, 4096, -1},
      {"length 4098", frame_bytes(4098, 2, {}), false, 4096, -1},
      {"length 4098 with room to spare", frame_bytes(4098, 2, pattern(4097)), false, 8192, -1},
      {"over capacity", frame_bytes(11, 2, pattern(10)), false, 9, -1},
      {"closed between frames", {}, true, 4096, -1},
      {"closed inside the header", {0, 0}, true, 4096, -1},
      {"closed inside the payload", frame_bytes(10, 2, pattern(3)), true, 4096, -1},
      {"time-out before a frame", {}, false, 4096, -2},
  };
  for (const auto &c : cases) {
    Pair p;
    ASSERT_EQ(net_set_recv_timeout(p.b.get(), 50), 0);
    if (!c.stream.empty()) p.put(c.stream);
    if (c.close_after) p.a.close();
    std::uint8_t type = 0;
    Bytes out(c.cap);
    std::size_t len = 0;
    EXPECT_EQ(net_recv_frame(p.b.get(), &type, out.data(), c.cap, &len), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(len, c.stream.size() - 5) << c.name;
      EXPECT_EQ(type, c.stream[4]) << c.name;
    }
  }
}

TEST(RecvFrameNonblock, TwoFramesInOneReadComeOneByOne) {
  Pair p;
  Bytes s = frame_bytes(4, 2, {1, 2, 3});
  Bytes s2 = frame_bytes(2, 1, {9});
  s.insert(s.end(), s2.begin(), s2.end());
  p.put(s);
  Reader r;
  ASSERT_EQ(r.next(p.b.get()), 0);
  EXPECT_EQ(r.payload(), (Bytes{1, 2, 3}));
  EXPECT_EQ(r.fill, s2.size());  // the second frame is already buffered
  p.a.close();  // a read from the socket now would report the close
  ASSERT_EQ(r.next(p.b.get()), 0);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.payload(), (Bytes{9}));
  EXPECT_EQ(r.next(p.b.get()), -1);
}

TEST(RecvFrameNonblock, FrameInPiecesWouldBlockUntilComplete) {
  Pair p;
  Bytes f = frame_bytes(1301, 2, pattern(1300));
  Reader r;
  std::size_t sent = 0;
  for (std::size_t step : {1u, 3u, 1u, 500u, 799u}) {
    p.put(Bytes(f.begin() + static_cast<long>(sent), f.begin() + static_cast<long>(sent + step)));
    sent += step;
    EXPECT_EQ(r.next(p.b.get()), -2) << sent;
  }
  p.put(Bytes(f.begin() + static_cast<long>(sent), f.end()));
  ASSERT_EQ(r.next(p.b.get()), 0);
  EXPECT_EQ(r.payload(), pattern(1300));
  EXPECT_EQ(r.fill, 0u);
  EXPECT_EQ(r.next(p.b.get()), -2);
}

TEST(RecvFrameNonblock, BadStreamsAndClosedPeers) {
  struct Case {
    const char *name;
    Bytes stream;
    bool close_after;
    int result;
  };
  const Case cases[] = {
      {"length 0", frame_bytes(0, 2, {}), false, -3},
      {"length 4098", frame_bytes(4098, 2, {}), false, -3},
      {"length 4097", frame_bytes(4097, 2, pattern(4096)), false, 0},
      {"closed between frames", {}, true, -1},
      {"closed inside a frame", frame_bytes(50, 2, pattern(20)), true, -1},
  };
  for (const auto &c : cases) {
    Pair p;
    if (!c.stream.empty()) p.put(c.stream);
    if (c.close_after) p.a.close();
    Reader r;
    EXPECT_EQ(r.next(p.b.get()), c.result) << c.name;
  }
}

TEST(RecvFrameNonblock, RefusesSmallBuffers) {
  Pair p;
  std::uint8_t rbuf[4101], out[4096], type;
  std::size_t fill = 0, len;
  EXPECT_EQ(net_recv_frame_nonblock(p.b.get(), rbuf, &fill, 4100, &type, out, sizeof out, &len), -1);
  EXPECT_EQ(net_recv_frame_nonblock(p.b.get(), rbuf, &fill, 4101, &type, out, 4095, &len), -1);
  EXPECT_EQ(net_recv_frame_nonblock(p.b.get(), rbuf, &fill, 4101, &type, out, 4096, &len), -2);
}

// A listening socket on loopback with an ephemeral port.
struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
  explicit Listener(const char *host = "127.0.0.1", int v6only = 0) : fd(net_listen_ex(host, 0, v6only)) {
    struct sockaddr_storage ss {};
    socklen_t l = sizeof ss;
    if (fd && getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &l) == 0)
      port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                            : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
  }
};

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Connect, EmptyHostReachesLoopbackAndEverySocketIsCloseOnExec) {
  Listener l;
  ASSERT_TRUE(l.fd.valid());
  EXPECT_TRUE(cloexec(l.fd.get()));
  for (const char *host : {"", static_cast<const char *>(nullptr)}) {
    UniqueFd c(net_connect(host, l.port));
    ASSERT_TRUE(c.valid());
    EXPECT_TRUE(cloexec(c.get()));
    UniqueFd s(net_accept(l.fd.get()));
    ASSERT_TRUE(s.valid());
    EXPECT_TRUE(cloexec(s.get()));
    ASSERT_EQ(net_send_frame(c.get(), 2, reinterpret_cast<const std::uint8_t *>("hi"), 2), 0);
    std::uint8_t type, out[16];
    std::size_t len;
    ASSERT_EQ(net_recv_frame(s.get(), &type, out, sizeof out, &len), 0);
    EXPECT_EQ(len, 2u);
  }
  UniqueFd ex(net_connect_ex(nullptr, l.port, 1000, nullptr));
  ASSERT_TRUE(ex.valid());
  EXPECT_TRUE(cloexec(ex.get()));
  EXPECT_EQ(fcntl(ex.get(), F_GETFL) & O_NONBLOCK, 0);  // handed back blocking
}

TEST(Connect, FailuresGiveMinusOne) {
  Listener l;
  std::uint16_t port = l.port;
  l.fd.close();  // nothing listens there now
  EXPECT_EQ(net_connect("127.0.0.1", port), -1);
  EXPECT_EQ(net_connect("no such host.invalid", port), -1);
  EXPECT_EQ(net_connect_ex("127.0.0.1", port, 500, nullptr), -1);
}

// A listener whose accept queue is full: further SYNs are dropped, so a connect hangs.
struct FullListener {
  UniqueFd fd;
  std::uint16_t port = 0;
  std::vector<UniqueFd> queued;
  FullListener() {
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd.get(), 0) != 0) return;
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &l);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 2; i++) queued.emplace_back(net_connect_ex("127.0.0.1", port, 300, nullptr));
  }
};

TEST(ConnectEx, HonoursTheStopFlagWhileTheServerDoesNotAnswer) {
  FullListener l;
  ASSERT_NE(l.port, 0);
  std::atomic<int> stop{0};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(1);
  });
  int fd = net_connect_ex("127.0.0.1", l.port, 0, &stop);  // no time limit: only the flag ends it
  t.join();
  EXPECT_EQ(fd, -1);
  stop.store(1);
  EXPECT_EQ(net_connect_ex("127.0.0.1", l.port, 0, &stop), -1);
}

TEST(ConnectEx, GivesUpAtItsTimeLimit) {
  FullListener l;
  ASSERT_NE(l.port, 0);
  EXPECT_EQ(net_connect_ex("127.0.0.1", l.port, 300, nullptr), -1);
}

void on_signal(int) {}

TEST(Connect, ASignalDuringConnectDoesNotFailTheConnection) {
  FullListener l;
  ASSERT_NE(l.port, 0);
  struct sigaction sa {}, old {};
  sa.sa_handler = on_signal;  // no SA_RESTART: connect returns EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<int> result{-100};
  pthread_t self{};
  std::atomic<bool> started{false};
  std::thread t([&] {
    self = pthread_self();
    started = true;
    result = net_connect("127.0.0.1", l.port);
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  pthread_kill(self, SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Keep making room in the queue; a retried SYN then completes the pending connect.
  for (int i = 0; i < 1000 && result.load() == -100; i++) {
    int a = accept4(l.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (a >= 0) close(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (result.load() == -100) shutdown(l.fd.get(), SHUT_RDWR);
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(result.load(), 0);
  if (result >= 0) close(result);
}

TEST(Listen, NumericAddressesOnlyAndV6only) {
  EXPECT_EQ(net_listen_ex("localhost", 0, 0), -1);
  EXPECT_EQ(net_listen("not-an-address", 0), -1);
  Listener dual("::", 0);
  if (!dual.fd.valid()) GTEST_SKIP() << "no IPv6 here";
  UniqueFd via4(net_connect("127.0.0.1", dual.port));
  EXPECT_TRUE(via4.valid());
  Listener only6("::", 1);
  ASSERT_TRUE(only6.fd.valid());
  EXPECT_EQ(net_connect("127.0.0.1", only6.port), -1);
  UniqueFd via6(net_connect("::1", only6.port));
  EXPECT_TRUE(via6.valid());
}

TEST(SocketOptions, NegativeSocketsAndValues) {
  EXPECT_EQ(net_set_recv_timeout(-1, 10), -1);
  EXPECT_EQ(net_set_send_timeout(-1, 10), -1);
  EXPECT_EQ(net_set_nodelay(-1), -1);
  EXPECT_EQ(net_set_cork(-1, 1), -1);
  EXPECT_EQ(net_set_buffers(-1, 1, 1), -1);
  Listener l;
  UniqueFd c(net_connect(nullptr, l.port));
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(net_set_nodelay(c.get()), 0);
  EXPECT_EQ(net_set_cork(c.get(), 1), 0);
  EXPECT_EQ(net_set_cork(c.get(), 0), 0);
  EXPECT_EQ(net_set_buffers(c.get(), 4194304, 4194304), 0);
  EXPECT_EQ(net_set_buffers(c.get(), 0, 0), 0);
  ASSERT_EQ(net_set_recv_timeout(c.get(), 2500), 0);
  timeval tv{};
  socklen_t tl = sizeof tv;
  getsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &tl);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  ASSERT_EQ(net_set_recv_timeout(c.get(), 0), 0);
  getsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &tl);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
}

TEST(SocketOptions, KeepAliveProbesAndUserTimeoutAsSet) {
  EXPECT_EQ(net_set_keepalive(-1, 1, 1, 1), -1);
  EXPECT_EQ(net_set_user_timeout(-1, 1000), -1);
  Listener l;
  UniqueFd c(net_connect(nullptr, l.port));
  ASSERT_TRUE(c.valid());
  auto opt = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(c.get(), level, name, &v, &len), 0);
    return v;
  };
  ASSERT_EQ(net_set_keepalive(c.get(), 25, 8, 9), 0);
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 25);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 8);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 9);
  ASSERT_EQ(net_set_user_timeout(c.get(), 75000), 0);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), 75000);
  // What the kernel refuses is a failure, not a silent default.
  EXPECT_EQ(net_set_keepalive(c.get(), 0, 1, 1), -1);
  EXPECT_EQ(net_set_keepalive(c.get(), 1, 1, 128), -1);
  EXPECT_EQ(net_set_user_timeout(c.get(), 0x80000000u), -1);
}

TEST(IpFamily, Table) {
  const std::pair<const char *, int> cases[] = {
      {"198.18.0.1", 4}, {"::1", 6},        {"fe80::1", 6},   {"::ffff:198.18.0.1", 6}, {"", 0},
      {nullptr, 0},      {"example.com", 0}, {"198.18.0", 0}, {"[::1]", 0},             {"1.2.3.4 ", 0},
  };
  for (const auto &[text, fam] : cases) EXPECT_EQ(net_ip_family(text), fam) << (text ? text : "(null)");
}

}  // namespace
}  // namespace vpn
