/*
 * Exercises frame parsing, sending and receiving together with the socket helpers, checking return
 * codes, output values and the bytes on the wire. Frames built by hand go through a plain buffer
 * or a local socket pair and are compared with what the parser and readers give back. The
 * connection tests use real loopback TCP against three kinds of port: one that accepts, one that
 * refuses, and one whose full queue leaves a connect hanging. In the timing tests a helper thread
 * sets a stop flag, sends bytes or raises a signal, and is joined before the sockets go out of
 * scope. The two signal tests share one counter and handler and put the old SIGUSR1 action back
 * when done.
 */
#include "transport/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/common.h"
#include "transport_pair.h"

namespace vpn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length field is written as given, not derived from the payload, so a test can make the two
// disagree. In a well-formed frame it counts the type byte plus the payload: 2 payload bytes need
// a length of 3. It goes out high byte first, so 4097 becomes 00 00 10 01.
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

// Bytes step by 31 modulo 256, which repeats only after 256 bytes, so a lost or shifted stretch
// shows up in a comparison. With seed 3 the data starts 3, 34, 65; different seeds keep
// neighbouring frames apart.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(i * 31u + seed);
  return b;
}


// State that has to live from one non-blocking call to the next: rbuf and fill hold bytes already
// taken from the socket but not yet handed out as a frame. Use one Reader per stream, or a
// half-received frame is lost.
struct Reader {
  std::uint8_t rbuf[8192];
  std::size_t fill = 0;
  std::uint8_t type = 0;
  // Must hold the largest payload, because net_recv_frame_nonblock is expected to refuse a smaller
  // output buffer even when the waiting frame would fit.
  std::uint8_t out[FRAME_MAX_PAYLOAD];
  std::size_t len = 0;
  // The tests expect 0 for one complete frame, -2 when more bytes are needed, -1 for a closed peer
  // and -3 for a malformed length.
  int next(int fd) { return net_recv_frame_nonblock(fd, rbuf, &fill, sizeof rbuf, &type, out, sizeof out, &len); }
  // Meaningful only after next() returned 0; the following call may overwrite out and len.
  Bytes payload() const { return Bytes(out, out + len); }
};

// The parser's results differ from the readers': 1 is a whole frame, 0 means more bytes are
// needed, -1 is a bad length or a payload over cap.
struct ParseCase {
  const char *name;
  std::uint32_t length_field;
  std::size_t payload_bytes;  // bytes that follow the header in the buffer
  // Capacity told to the parser, not the real size of the output buffer, which is 8193 bytes in
  // each row.
  std::size_t cap;
  int result;
};

// The bounds are tested from both sides. Length 4097 means 4096 payload bytes and passes; 4098
// fails even with a cap of 8192, so the protocol's limit holds independently of the caller's room.
// Below that limit the cap decides: with cap 99, length 100 passes and 101 fails.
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
    // Zero bytes beyond the frame keep the buffer larger than fill claims. A parser that ignored
    // fill would read these and return a wrong result here instead of running off the end.
    buf.resize(buf.size() + 8192);
    std::size_t fill = FRAME_HEADER_LEN + c.payload_bytes;
    std::uint8_t type = 0;
    // One byte larger than the biggest cap, so out[len] exists in each successful row, and
    // prefilled with 0xEE so that a write past the payload is visible.
    Bytes out(8192 + 1, 0xEE);
    // No row has a payload of this length, so a parser that reports success without setting len is
    // caught.
    std::size_t len = 12345;
    EXPECT_EQ(net_parse_frame(buf.data(), &fill, &type, out.data(), c.cap, &len), c.result) << c.name;
    if (c.result == 1) {
      EXPECT_EQ(fill, 0u) << c.name;
      EXPECT_EQ(type, 7) << c.name;
      EXPECT_EQ(len, c.length_field - 1) << c.name;
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin())) << c.name;
      EXPECT_EQ(out[len], 0xEE) << c.name;  // nothing written past the payload
    } else {
      // An incomplete or bad frame must leave fill alone: the caller appends new bytes at that
      // offset and parses again.
      EXPECT_EQ(fill, FRAME_HEADER_LEN + c.payload_bytes) << c.name;
    }
  }
}

// The buffer holds 7 + 5 = 12 bytes, two frames back to back. The fill loops pass a copy of fill,
// since the parser may change it.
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
  // With 0 to 3 bytes the answer is "need more". At 4 the zero length is complete and is rejected
  // at once, although the type byte has not been counted in yet.
  for (std::size_t fill = 0; fill <= 4; fill++) {
    std::size_t f = fill;
    EXPECT_EQ(net_parse_frame(bad.data(), &f, &type, out, sizeof out, &len), fill == 4 ? -1 : 0) << fill;
  }
  // The first parse consumes 7 of the 12 bytes and leaves 5. The second call starts at buf.data()
  // again, so the parser has to move the remaining bytes to the front.
  std::size_t fill = buf.size();
  ASSERT_EQ(net_parse_frame(buf.data(), &fill, &type, out, sizeof out, &len), 1);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(fill, 5u);
  ASSERT_EQ(net_parse_frame(buf.data(), &fill, &type, out, sizeof out, &len), 1);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(fill, 0u);
}

// Covers a payload one byte over the limit, a null pointer with a non-zero length, and a negative
// socket. A refusal must come before the header is written, or the peer would be left with a
// broken stream.
TEST(SendFrame, RefusesBadArgumentsAndWritesNothing) {
  Pair p;
  Bytes big = pattern(FRAME_MAX_PAYLOAD + 1);
  EXPECT_EQ(net_send_frame(p.a.get(), 2, big.data(), big.size()), -1);
  EXPECT_EQ(net_send_frame(p.a.get(), 2, nullptr, 1), -1);
  EXPECT_EQ(net_send_frame(-1, 2, big.data(), 1), -1);
  std::uint8_t c;
  // MSG_DONTWAIT is needed because the other end is still open: a plain recv would wait forever
  // when, as expected, nothing was sent. EAGAIN tells an empty stream from a closed or failed one.
  EXPECT_EQ(recv(p.b.get(), &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// A null payload is accepted when its length is 0. Both frames are sent before anything is read,
// so the socket pair's buffer has to hold all 5 + 5 + 4096 = 4106 bytes.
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

// Sends 200 frames of 4096 down to 3897 bytes, about 800 KB, through a send buffer far smaller
// than that. The sender has to block and resume partway, which is why it needs its own thread
// while this one reads.
TEST(SendFrame, ManyLargeFramesThroughASmallBufferArriveIntact) {
  Pair p;
  int small = 4096;
  ASSERT_EQ(setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  constexpr int kFrames = 200;
  std::thread writer([&] {
    for (int i = 0; i < kFrames; i++) {
      // Length and seed both change with i, so a dropped, repeated or reordered frame cannot match
      // what the reader expects at that position.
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

// For the blocking reader 0 is a frame, -1 a bad frame or a closed peer, and -2 a time-out with no
// frame begun. A close between frames gives the same -1 as one inside a frame.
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
    // Turns silence into a result. Without it the row with an open but idle peer would block the
    // test for good.
    ASSERT_EQ(net_set_recv_timeout(p.b.get(), 50), 0);
    if (!c.stream.empty()) p.put(c.stream);
    // Bytes already written stay readable after the close, so the reader sees the partial frame
    // first and then the end of the stream.
    if (c.close_after) p.a.close();
    std::uint8_t type = 0;
    Bytes out(c.cap);
    std::size_t len = 0;
    EXPECT_EQ(net_recv_frame(p.b.get(), &type, out.data(), c.cap, &len), c.result) << c.name;
    if (c.result == 0) {
      // In the successful rows the stream is exactly one frame, so everything after the 5 header
      // bytes is payload and byte 4 is the type.
      EXPECT_EQ(len, c.stream.size() - 5) << c.name;
      EXPECT_EQ(type, c.stream[4]) << c.name;
    }
  }
}

// One write carries 8 + 6 = 14 bytes. The first call may read them all but must return only one
// frame; the second must serve the other from rbuf before touching the socket, and only the third
// reports the close.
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

// The frame is 5 + 1300 = 1305 bytes. The steps add up to 1304 and stop inside the length field,
// at its end, after the header and twice in the payload; the final put supplies the one missing
// byte.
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
  // An idle but open peer gives -2 again, not the -1 of a closed one.
  EXPECT_EQ(r.next(p.b.get()), -2);
}

// The non-blocking reader reports a malformed length as -3, apart from the -1 of a closed peer. A
// peer that closes in the middle of a frame still counts as closed, not malformed.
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

// The largest frame takes 5 + 4096 = 4101 bytes in rbuf and 4096 in out. Either buffer one byte
// short is refused with -1 before any data arrives; with both large enough the call gets as far as
// finding nothing to read, hence -2.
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
  // Invalid if listening failed, in which case port stays 0.
  UniqueFd fd;
  std::uint16_t port = 0;
  // Asks for port 0 so the kernel picks a free one, then reads the choice back with getsockname.
  // The address goes into a sockaddr_storage because host may be IPv4 or IPv6, and the port is
  // taken according to the family found.
  explicit Listener(const char *host = "127.0.0.1", int v6only = 0) : fd(net_listen_ex(host, 0, v6only)) {
    struct sockaddr_storage ss {};
    socklen_t l = sizeof ss;
    if (fd && getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &l) == 0)
      port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                            : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
  }
};

// Close-on-exec is a descriptor flag and is read with F_GETFD; O_NONBLOCK, checked elsewhere with
// F_GETFL, is a status flag of the open socket.
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Connect, EmptyHostReachesLoopbackAndEverySocketIsCloseOnExec) {
  Listener l;
  ASSERT_TRUE(l.fd.valid());
  EXPECT_TRUE(cloexec(l.fd.get()));
  // Empty and null hosts must both reach the listener on 127.0.0.1. One thread is enough, since
  // the kernel completes the handshake into the listen queue before net_accept is called.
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

// A socket bound to 127.0.0.1:port (0: any free port) that never listens: connections
// there are refused, and while it is open no other process on the host can listen on
// that port, as it could on a port that was merely closed. Invalid when the port is taken.
UniqueFd refusing_port(std::uint16_t port, std::uint16_t *bound) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t l = sizeof a;
  // The checks run in order and stop at the first failure, so *bound is written only when the
  // socket is really bound. With port 0, getsockname supplies the number the kernel chose.
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &l) != 0)
    return UniqueFd();
  *bound = ntohs(a.sin_port);
  // The caller must keep this descriptor for as long as the port has to go on refusing.
  return fd;
}

TEST(Connect, FailuresGiveMinusOne) {
  std::uint16_t port = 0;
  // Stays in scope to the end of the test, so the port cannot pass to another listener between the
  // connects.
  UniqueFd held = refusing_port(0, &port);
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(net_connect("127.0.0.1", port), -1);
  // Names under .invalid are reserved and never resolve, so this exercises the lookup failure
  // rather than a refused connection.
  EXPECT_EQ(net_connect("no such host.invalid", port), -1);
  EXPECT_EQ(net_connect_ex("127.0.0.1", port, 500, nullptr), -1);
}

// A listener whose accept queue is full: further SYNs are dropped, so a connect hangs.
struct FullListener {
  UniqueFd fd;
  std::uint16_t port = 0;
  // Keeps the client ends open while the listener exists. An attempt that found the queue already
  // full came back as -1 and leaves just an empty entry.
  std::vector<UniqueFd> queued;
  // port stays 0 if bind or listen fails, which is what the tests assert on before relying on the
  // hang.
  FullListener() {
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd.get(), 0) != 0) return;
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &l);
    port = ntohs(a.sin_port);
    // Nothing accepts these, so they occupy the queue made with a backlog of 0. The 300 ms limit
    // keeps the constructor from hanging on the attempt whose SYN is dropped.
    for (int i = 0; i < 2; i++) queued.emplace_back(net_connect_ex("127.0.0.1", port, 300, nullptr));
  }
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The stop flag is looked at every 100 ms; a second is far above that and far below the
// attempt's own time limit, so only an attempt that honours the flag returns in time.
constexpr auto kStopBound = milliseconds(1000);
constexpr int kConnectLimitMs = 5000;

TEST(ConnectEx, GivesUpSoonAfterTheStopFlagWhileTheServerDoesNotAnswer) {
  FullListener l;
  ASSERT_NE(l.port, 0);
  std::atomic<int> stop{0};
  std::atomic<Clock::rep> stopped_at{0};
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(200));
    // Recorded before the flag is set. In the other order a connect that gave up at once could
    // appear to have returned before the flag, and the lower bound would fail.
    stopped_at = Clock::now().time_since_epoch().count();
    stop.store(1);
  });
  int fd = net_connect_ex("127.0.0.1", l.port, kConnectLimitMs, &stop);
  // Taken before the join, so the helper thread's own running time does not count as lateness.
  Clock::time_point returned = Clock::now();
  t.join();
  EXPECT_EQ(fd, -1);
  auto late = returned - Clock::time_point(Clock::duration(stopped_at.load()));
  EXPECT_GE(late, Clock::duration::zero()) << "returned before the flag was set";
  EXPECT_LT(late, kStopBound) << std::chrono::duration_cast<milliseconds>(late).count() << " ms after the flag";

  // A flag that is already set ends the attempt before it waits at all.
  Clock::time_point start = Clock::now();
  // stop still holds 1 from the first half of the test.
  EXPECT_EQ(net_connect_ex("127.0.0.1", l.port, kConnectLimitMs, &stop), -1);
  EXPECT_LT(Clock::now() - start, kStopBound);
}

// No stop flag is passed, so the 300 ms limit alone has to end the attempt.
TEST(ConnectEx, GivesUpAtItsTimeLimit) {
  FullListener l;
  ASSERT_NE(l.port, 0);
  EXPECT_EQ(net_connect_ex("127.0.0.1", l.port, 300, nullptr), -1);
}

// Atomic because the handler may run on a different thread from the one polling the count.
std::atomic<int> g_signals{0};
void on_signal(int) { g_signals.fetch_add(1); }

// The system call a thread of this process is blocked in, read from /proc: its number,
// -1 when it is running or not in a call, -2 when the file cannot be read.
long blocked_syscall(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return -2;
  long nr = -1;
  if (std::fscanf(f, "%ld", &nr) != 1) nr = -1;  // "running"
  std::fclose(f);
  return nr;
}

// A thread blocks in net_connect against a full queue, gets a signal there, and must still end up
// connected once room is made. The steps depend on their order: install the handler, see the
// thread in connect(), signal it, wait for the handler, and only then drain the queue.
TEST(Connect, ASignalDuringConnectDoesNotFailTheConnection) {
  static_assert(std::atomic<int>::is_always_lock_free);  // safe to touch in the handler
  FullListener l;
  ASSERT_NE(l.port, 0);
  struct sigaction sa {}, old {};
  sa.sa_handler = on_signal;  // no SA_RESTART: connect returns EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  g_signals = 0;
  // -100 marks a call still in progress; net_connect gives a descriptor of 0 or more, or -1.
  std::atomic<int> result{-100};
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    // The kernel's thread id, which names the directory under /proc; a pthread_t would not do.
    // Zero tells the polling loop that the thread has not started yet.
    tid = gettid();
    result = net_connect("127.0.0.1", l.port);
  });
  // Nobody accepts, so once the thread is seen blocked in connect() it stays there until
  // the signal comes: the signal is then sure to arrive during the call.
  long nr = -1;
  // Polls for up to about 5 seconds and stops early on -2, when /proc cannot be read.
  for (int i = 0; i < 500 && nr != SYS_connect && nr != -2; i++) {
    if (tid.load() != 0) nr = blocked_syscall(tid.load());
    if (nr != SYS_connect) std::this_thread::sleep_for(milliseconds(10));
  }
  bool in_connect = nr == SYS_connect;
  if (in_connect) {
    // Aimed at the connecting thread; a signal sent to the whole process could be handled by
    // another thread and leave connect() undisturbed.
    pthread_kill(t.native_handle(), SIGUSR1);
    // Waits until the handler has run before the queue is drained, so that the connection cannot
    // complete ahead of the signal.
    for (int i = 0; i < 500 && g_signals.load() == 0; i++) std::this_thread::sleep_for(milliseconds(10));
  }
  // Keep making room in the queue; a retried SYN then completes the pending connect.
  for (int i = 0; i < 1000 && result.load() == -100; i++) {
    // Non-blocking, so the loop keeps checking result when the queue is empty. Closing the
    // accepted socket at once is fine: the connect being tested needs only to complete.
    int a = accept4(l.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (a >= 0) close(a);
    std::this_thread::sleep_for(milliseconds(10));
  }
  // A last resort after about 10 seconds: the socket stops listening, so a later retry is refused
  // and the join below can return.
  if (result.load() == -100) shutdown(l.fd.get(), SHUT_RDWR);
  t.join();
  // Restored only after the join, since the default action of SIGUSR1 would end the process. All
  // cleanup comes before GTEST_SKIP, which returns from the test.
  sigaction(SIGUSR1, &old, nullptr);
  if (result >= 0) close(result);
  if (!in_connect) GTEST_SKIP() << "could not see the connecting thread inside connect() in /proc (last: " << nr << ")";
  EXPECT_EQ(g_signals.load(), 1);
  EXPECT_GE(result.load(), 0);
}

// Fills the pair's a-to-b direction until a send would block (b never reads).
void fill_until_blocked(const Pair &p) {
  // A small send buffer fills after a few chunks. MSG_DONTWAIT applies to each send alone, so the
  // socket itself stays blocking for the call under test.
  int small = 4096;
  setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Bytes chunk = pattern(4096);
  while (send(p.a.get(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
  }
}

TEST(FrameUntil, SameFramesAsTheBlockingRoutines) {
  Pair p;
  std::atomic<int> stop{0};
  const Bytes payload = pattern(4096, 7);
  ASSERT_EQ(net_send_frame_until(p.a.get(), 2, payload.data(), payload.size(), 1000, &stop), 0);
  // A null stop flag and a limit of 0, meaning no limit, are both accepted.
  ASSERT_EQ(net_send_frame_until(p.a.get(), 1, nullptr, 0, 0, nullptr), 0);
  // The stated length is one more than payload holds, so it has to be refused on the number alone,
  // before the data is read.
  EXPECT_EQ(net_send_frame_until(p.a.get(), 2, payload.data(), FRAME_MAX_PAYLOAD + 1, 1000, &stop), -1);
  std::uint8_t type = 0;
  Bytes out(FRAME_MAX_PAYLOAD);
  std::size_t len = 0;
  // The first frame is read by the plain blocking reader and the second by the _until one, showing
  // that both use the same wire format.
  ASSERT_EQ(net_recv_frame(p.b.get(), &type, out.data(), out.size(), &len), 0);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), payload);
  ASSERT_EQ(net_recv_frame_until(p.b.get(), &type, out.data(), out.size(), &len, 1000, &stop), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(len, 0u);
  // The socket stays blocking for everyone else.
  EXPECT_EQ(fcntl(p.a.get(), F_GETFL) & O_NONBLOCK, 0);
}

// The frame is 5 + 10 = 15 bytes sent 20 ms apart, about 300 ms in all against a limit of 150 ms.
// It passes only if the limit starts again whenever bytes arrive, not once for the whole frame.
TEST(FrameUntil, AFrameInPiecesIsWaitedFor) {
  Pair p;
  const Bytes f = frame_bytes(11, 2, pattern(10));
  std::thread t([&] {
    for (std::uint8_t b : f) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(write(p.a.get(), &b, 1), 1);
    }
  });
  std::uint8_t type = 0, out[64];
  std::size_t len = 0;
  // Each byte comes well within the limit; the whole frame takes longer than one.
  EXPECT_EQ(net_recv_frame_until(p.b.get(), &type, out, sizeof out, &len, 150, nullptr), 0);
  t.join();
  EXPECT_EQ(len, 10u);
}

// The two directions report the limit differently: a send gives -1 both for the limit and for the
// stop flag, while a receive gives -2 for the limit and -1 for the flag.
TEST(FrameUntil, GiveUpAtTheLimitOrTheStopFlag) {
  struct Case {
    const char *name;
    bool send;
    // 0 means no limit, which leaves the stop flag as the only way out in those rows.
    int limit_ms;
    bool stop_later;
    int result;
  };
  const Case cases[] = {
      {"send to a peer that stopped reading, limit", true, 300, false, -1},
      {"send to a peer that stopped reading, stop flag", true, 0, true, -1},
      {"receive from a silent peer, limit", false, 300, false, -2},
      {"receive from a silent peer, stop flag", false, 0, true, -1},
  };
  for (const auto &c : cases) {
    Pair p;
    std::atomic<int> stop{0};
    // With the buffer full and b never reading, the send has to wait from its start.
    if (c.send) fill_until_blocked(p);
    std::thread t;
    if (c.stop_later)
      t = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = 1;
      });
    const auto t0 = std::chrono::steady_clock::now();
    int r;
    if (c.send) {
      const Bytes payload = pattern(4096);
      r = net_send_frame_until(p.a.get(), 2, payload.data(), payload.size(), c.limit_ms, &stop);
    } else {
      std::uint8_t type = 0, out[64];
      std::size_t len = 0;
      r = net_recv_frame_until(p.b.get(), &type, out, sizeof out, &len, c.limit_ms, &stop);
    }
    // Measured before the join, so that only the call itself is timed.
    const auto waited = std::chrono::steady_clock::now() - t0;
    // In the rows without a stop flag no thread was started, and joining an empty std::thread
    // would throw.
    if (t.joinable()) t.join();
    EXPECT_EQ(r, c.result) << c.name;
    // Waited for the limit or the flag and then gave up (the upper bound is
    // generous: without the flag or the limit the call would never return).
    EXPECT_GE(waited, std::chrono::milliseconds(c.stop_later ? 200 : c.limit_ms - 5)) << c.name;  // clock in whole ms
    EXPECT_LT(waited, std::chrono::seconds(10)) << c.name;
  }
}

// The signal comes at about 100 ms and the frame at about 200 ms. With no SA_RESTART the handler
// interrupts the wait with EINTR; as stop is still 0, the call has to go back to waiting and
// return the frame.
TEST(FrameUntil, ASignalAloneDoesNotEndTheWait) {
  Pair p;
  struct sigaction sa {}, old {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<int> stop{0};
  // Taken here because inside the lambda pthread_self would name the sending thread, not the one
  // waiting for the frame.
  pthread_t self = pthread_self();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(self, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Bytes f = frame_bytes(3, 2, pattern(2));
    ASSERT_EQ(write(p.a.get(), f.data(), f.size()), ssize_t(f.size()));
  });
  std::uint8_t type = 0, out[64];
  std::size_t len = 0;
  EXPECT_EQ(net_recv_frame_until(p.b.get(), &type, out, sizeof out, &len, 5000, &stop), 0);
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(len, 2u);
}

// Checks that a limit of 0 means no limit rather than one that has already expired, then that an
// ordinary listener can still be reached.
TEST(ConnectEx, WithoutATimeLimitOnlyTheFlagEndsIt) {
  FullListener l;
  ASSERT_NE(l.port, 0);
  std::atomic<int> stop{0};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = 1;
  });
  int fd = net_connect_ex("127.0.0.1", l.port, 0, &stop);  // no time limit: only the flag ends it
  t.join();
  EXPECT_EQ(fd, -1);
  Listener open;
  UniqueFd ok(net_connect_ex(nullptr, open.port, 1000, nullptr));
  EXPECT_TRUE(ok.valid());
}

TEST(Listen, NumericAddressesOnlyAndV6only) {
  // A host name would need a lookup, and listening takes numeric addresses only, so even localhost
  // is refused.
  EXPECT_EQ(net_listen_ex("localhost", 0, 0), -1);
  EXPECT_EQ(net_listen("not-an-address", 0), -1);
  // With v6only 0 the wildcard IPv6 socket also takes IPv4 connections, as via4 shows.
  Listener dual("::", 0);
  if (!dual.fd.valid()) GTEST_SKIP() << "no IPv6 here";
  UniqueFd via4(net_connect("127.0.0.1", dual.port));
  EXPECT_TRUE(via4.valid());
  // A v6-only listener leaves its port free on IPv4. The test takes the IPv4 side first,
  // so no listener of another process can answer there; a port whose IPv6 side another
  // process took meanwhile is given up for the next.
  UniqueFd held4, only6;
  std::uint16_t port = 0;
  for (int i = 0; i < 20 && !only6.valid(); i++) {
    // The previous port is still held while the next is picked, so a retry gets a different
    // number.
    held4 = refusing_port(0, &port);
    ASSERT_TRUE(held4.valid());
    // Succeeds beside held4 only if the socket is v6-only: a dual-stack one would also claim the
    // IPv4 side of the port and fail to bind.
    only6.reset(net_listen_ex("::", port, 1));
  }
  ASSERT_TRUE(only6.valid()) << "no v6-only listener beside a bound IPv4 port: is it v6-only?";
  EXPECT_EQ(net_connect("127.0.0.1", port), -1);
  UniqueFd via6(net_connect("::1", port));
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
  // Linux trims a request above its configured maximum without an error, so success here does not
  // mean the full size was granted.
  EXPECT_EQ(net_set_buffers(c.get(), 4194304, 4194304), 0);
  EXPECT_EQ(net_set_buffers(c.get(), 0, 0), 0);
  // 2500 ms has to be split into 2 s and 500000 µs, because tv_usec must stay below one million.
  ASSERT_EQ(net_set_recv_timeout(c.get(), 2500), 0);
  timeval tv{};
  socklen_t tl = sizeof tv;
  getsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &tl);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  // Zero removes the time-out, so reads block without limit again.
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
  // Reads an option back from the kernel. v starts at -1, which matches none of the expected
  // values, so a failed read cannot pass for a correct setting.
  auto opt = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(c.get(), level, name, &v, &len), 0);
    return v;
  };
  // Idle time, interval and probe count all differ, so swapped arguments would show. As set, a
  // silent peer is given up after 25 + 8 × 9 = 97 seconds.
  ASSERT_EQ(net_set_keepalive(c.get(), 25, 8, 9), 0);
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 25);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 8);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 9);
  ASSERT_EQ(net_set_user_timeout(c.get(), 75000), 0);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), 75000);
  // What the kernel refuses is a failure, not a silent default.
  EXPECT_EQ(net_set_keepalive(c.get(), 0, 1, 1), -1);
  // Linux allows at most 127 probes, so 128 is just over the edge.
  EXPECT_EQ(net_set_keepalive(c.get(), 1, 1, 128), -1);
  // As a signed int, which is how the kernel reads this option, the value is negative and is
  // refused.
  EXPECT_EQ(net_set_user_timeout(c.get(), 0x80000000u), -1);
}

// The whole string has to be an address: brackets, a trailing space, a missing octet or a host
// name give 0, as do empty and null. An IPv4-mapped address counts as IPv6 because of how it is
// written.
TEST(IpFamily, Table) {
  const std::pair<const char *, int> cases[] = {
      {"198.18.0.1", 4}, {"::1", 6},        {"fe80::1", 6},   {"::ffff:198.18.0.1", 6}, {"", 0},
      {nullptr, 0},      {"example.com", 0}, {"198.18.0", 0}, {"[::1]", 0},             {"1.2.3.4 ", 0},
  };
  for (const auto &[text, fam] : cases) EXPECT_EQ(net_ip_family(text), fam) << (text ? text : "(null)");
}

}  // namespace
}  // namespace vpn
