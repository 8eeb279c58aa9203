// Gather writes, frame batches and the in-place frame reader. The writes go through a fake
// writer that takes a chosen number of bytes per call, so every cut point is reached.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "common/common.h"
#include "transport/transport.h"
#include "transport/wait.h"
#include "transport_pair.h"

namespace vpn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(i * 7u + seed);
  return b;
}

// The fake socket: what it took, where each call began, how many entries it was offered.
// Each call takes at most `per_call` bytes (0: all); after `budget` bytes in all it fails.
struct FakeWriter {
  Bytes out;
  std::vector<std::size_t> call_starts;
  std::vector<std::size_t> call_iovs;
  std::size_t per_call = 0;
  std::size_t later_per_call = 0;  // from the second call on, when not 0
  std::size_t budget = SIZE_MAX;
  int eintr_calls = 0;  // the first calls fail with EINTR
};
FakeWriter *fake = nullptr;

ssize_t fake_send(int, const struct msghdr *msg, int) {
  fake->call_starts.push_back(fake->out.size());
  fake->call_iovs.push_back(msg->msg_iovlen);
  if (fake->eintr_calls > 0) {
    --fake->eintr_calls;
    errno = EINTR;
    return -1;
  }
  if (msg->msg_iovlen > NET_IOV_MAX) {
    errno = EMSGSIZE;
    return -1;
  }
  if (fake->out.size() >= fake->budget) {
    errno = EPIPE;
    return -1;
  }
  std::size_t room = fake->budget - fake->out.size();
  if (fake->per_call > 0) room = std::min(room, fake->per_call);
  std::size_t took = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen && room > 0; ++i) {
    const auto *p = static_cast<const std::uint8_t *>(msg->msg_iov[i].iov_base);
    const std::size_t n = std::min(room, msg->msg_iov[i].iov_len);
    fake->out.insert(fake->out.end(), p, p + n);
    room -= n;
    took += n;
  }
  if (fake->later_per_call > 0) fake->per_call = fake->later_per_call;
  return static_cast<ssize_t>(took);
}

class Gather : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &writer;
    transport_detail::send_msg = fake_send;
  }
  void TearDown() override {
    transport_detail::send_msg = sendmsg;
    fake = nullptr;
  }
  FakeWriter writer;
};

// Entries of several sizes, empty ones among them.
struct Layout {
  std::vector<Bytes> parts;
  std::vector<struct iovec> iov;
  Bytes whole;
  explicit Layout(const std::vector<std::size_t> &sizes) {
    std::uint8_t seed = 1;
    for (std::size_t n : sizes) parts.push_back(pattern(n, seed++));
    for (auto &p : parts) {
      iov.push_back({p.data(), p.size()});
      whole.insert(whole.end(), p.begin(), p.end());
    }
  }
};

TEST_F(Gather, APartialWriteGoesOnFromTheByteWhereItStopped) {
  const Layout l({5, 0, 1300, 5, 0, 0, 45, 5, 1453});
  // First call cut at every byte offset, the rest in steps of 1, 2 and 700 bytes.
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{700}}) {
    for (std::size_t cut = 1; cut < l.whole.size(); ++cut) {
      writer = FakeWriter{};
      writer.per_call = cut;
      writer.later_per_call = step;
      std::size_t written = 0;
      ASSERT_EQ(net_send_gather(3, l.iov.data(), l.iov.size(), &written), 0) << cut;
      ASSERT_EQ(written, l.whole.size());
      ASSERT_EQ(writer.out, l.whole) << "cut at " << cut << " step " << step;
      ASSERT_GE(writer.call_starts.size(), 2u);
      EXPECT_EQ(writer.call_starts[1], cut);  // the second call starts where the first stopped
    }
  }
}

TEST_F(Gather, AFailureAtEveryByteReportsWhatTheSocketTook) {
  const Layout l({5, 1300, 5, 45});
  for (std::size_t at = 0; at < l.whole.size(); ++at) {
    writer = FakeWriter{};
    writer.budget = at;
    writer.per_call = 97;
    std::size_t written = 12345;
    ASSERT_EQ(net_send_gather(3, l.iov.data(), l.iov.size(), &written), -1);
    EXPECT_EQ(written, at);
    EXPECT_TRUE(std::equal(writer.out.begin(), writer.out.end(), l.whole.begin()));
  }
}

TEST_F(Gather, AsFewCallsAsTheIovecLimitAllows) {
  struct Case {
    std::size_t entries;
    std::size_t calls;
  };
  const Case cases[] = {{1, 1}, {NET_IOV_MAX, 1}, {NET_IOV_MAX + 1, 2}, {2500, 3}};
  for (const Case &c : cases) {
    writer = FakeWriter{};
    Layout l(std::vector<std::size_t>(c.entries, 3));
    std::size_t written = 0;
    ASSERT_EQ(net_send_gather(3, l.iov.data(), l.iov.size(), &written), 0);
    EXPECT_EQ(writer.out, l.whole);
    EXPECT_EQ(writer.call_starts.size(), c.calls) << c.entries;
    for (std::size_t n : writer.call_iovs) EXPECT_LE(n, NET_IOV_MAX);
  }
}

TEST_F(Gather, EintrIsRetriedAndBadArgumentsWriteNothing) {
  writer.eintr_calls = 2;
  const Layout l({5, 20});
  EXPECT_EQ(net_send_gather(3, l.iov.data(), l.iov.size(), nullptr), 0);
  EXPECT_EQ(writer.out, l.whole);
  std::size_t written = 9;
  EXPECT_EQ(net_send_gather(-1, l.iov.data(), l.iov.size(), &written), -1);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(net_send_gather(3, nullptr, 2, nullptr), -1);
  EXPECT_EQ(net_send_gather(3, nullptr, 0, nullptr), 0);
}

// ---- units: nothing lost, nothing sent twice -----------------------------------------

// Frames of the units as the peer would take them from a byte stream: a unit is delivered
// when all its frames are whole. Each frame's payload is [unit, frame index, filler...].
std::vector<int> delivered_units(const Bytes &stream) {
  std::vector<int> units;
  std::size_t at = 0;
  while (stream.size() - at >= FRAME_HEADER_LEN) {
    const std::size_t n = (std::size_t{stream[at]} << 24 | std::size_t{stream[at + 1]} << 16 |
                           std::size_t{stream[at + 2]} << 8 | stream[at + 3]) - 1;
    if (stream.size() - at < FRAME_HEADER_LEN + n) break;
    const std::uint8_t *p = stream.data() + at + FRAME_HEADER_LEN;
    const bool last = p[2] == 1;
    if (last) units.push_back(p[0]);
    at += FRAME_HEADER_LEN + n;
  }
  return units;
}

// One connection's worth of the client's use: units of 1 to 3 frames into a batch that
// is sent whenever it is full and at the end. Returns the units to keep for the next
// connection, as the client queues them.
std::vector<int> send_units(net_frame_batch *b, const std::vector<int> &units, std::size_t frame_len) {
  net_batch_reset(b);
  bool failed = false;
  for (std::size_t u = 0; u < units.size() && !failed; ++u) {
    const int frames = 1 + units[u] % 3;
    for (int f = 0; f < frames && !failed; ++f) {
      Bytes payload(frame_len, 0xee);
      payload[0] = static_cast<std::uint8_t>(units[u]);
      payload[1] = static_cast<std::uint8_t>(f);
      payload[2] = f + 1 == frames ? 1 : 0;
      if (net_batch_add(b, FRAME_TYPE_DATA, payload.data(), payload.size()) == 0) continue;
      if (net_batch_send(3, b, 0, nullptr) != 0 ||
          net_batch_add(b, FRAME_TYPE_DATA, payload.data(), payload.size()) != 0)
        failed = true;
    }
    if (!failed) net_batch_end_unit(b);
  }
  if (!failed && net_batch_send(3, b, 0, nullptr) != 0) failed = true;
  return failed ? std::vector<int>(units.begin() + static_cast<std::ptrdiff_t>(b->units_sent), units.end())
                : std::vector<int>{};
}

TEST_F(Gather, ACutAnywhereLeavesEveryUnitEitherDeliveredOrKeptInOrder) {
  std::vector<int> units(40);
  for (int i = 0; i < 40; ++i) units[static_cast<std::size_t>(i)] = i;
  const std::size_t frame_len = 60;
  const std::size_t total = [&] {
    std::size_t t = 0;
    for (int u : units) t += static_cast<std::size_t>(1 + u % 3) * (FRAME_HEADER_LEN + frame_len);
    return t;
  }();
  // A batch of 7 frames, or of 4 units: both make it send in the middle of a unit.
  for (std::size_t unit_cap : {std::size_t{64}, std::size_t{4}}) {
    std::vector<std::uint8_t> data(7 * (FRAME_HEADER_LEN + frame_len));
    std::vector<std::size_t> ends(unit_cap);
    net_frame_batch b;
    net_batch_init(&b, data.data(), data.size(), ends.data(), ends.size());
    for (std::size_t cut = 0; cut <= total; ++cut) {
      writer = FakeWriter{};
      writer.budget = cut;
      writer.per_call = 31;
      const std::vector<int> kept = send_units(&b, units, frame_len);
      // The next connection takes everything kept.
      std::vector<int> got = delivered_units(writer.out);
      got.insert(got.end(), kept.begin(), kept.end());
      ASSERT_EQ(got, units) << "cut at byte " << cut << ", unit slots " << unit_cap;
    }
  }
}

TEST(Batch, RefusesWhatDoesNotFitAndBadFrames) {
  std::uint8_t data[2 * (FRAME_HEADER_LEN + 10)];
  std::size_t ends[2];
  net_frame_batch b;
  net_batch_init(&b, data, sizeof data, ends, 2);
  const Bytes p = pattern(10, 3);
  EXPECT_EQ(net_batch_add(&b, 2, p.data(), p.size()), 0);
  EXPECT_EQ(net_batch_add(&b, 2, p.data(), p.size()), 0);
  EXPECT_EQ(net_batch_add(&b, 2, nullptr, 0), -1);  // no room for another header
  EXPECT_EQ(net_batch_add(&b, 2, nullptr, 1), -1);
  net_batch_reset(&b);
  EXPECT_EQ(net_batch_add(&b, 2, p.data(), FRAME_MAX_PAYLOAD + 1), -1);
  EXPECT_EQ(b.used, 0u);
  // Unit slots full: the next frame waits for a send.
  EXPECT_EQ(net_batch_add(&b, 2, nullptr, 0), 0);
  net_batch_end_unit(&b);
  EXPECT_EQ(net_batch_add(&b, 2, nullptr, 0), 0);
  net_batch_end_unit(&b);
  EXPECT_EQ(net_batch_add(&b, 2, nullptr, 0), -1);
}

// The real kernel: a socket buffer far smaller than the batch, so the writes are cut
// wherever the kernel cuts them, and the reader sees the frames exactly as sent one by one.
TEST(Batch, ThroughATinySocketBufferTheStreamIsExactlyTheFrames) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), r(sv[1]);
  const int small = 4096;
  ASSERT_EQ(setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(r.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::vector<std::uint8_t> data(300 * 1460);
  std::vector<std::size_t> ends(300);
  net_frame_batch b;
  net_batch_init(&b, data.data(), data.size(), ends.data(), ends.size());
  Bytes expect;
  for (int i = 0; i < 256; ++i) {
    const Bytes p = pattern(45 + static_cast<std::size_t>(i) * 5, static_cast<std::uint8_t>(i));
    ASSERT_EQ(net_batch_add(&b, FRAME_TYPE_DATA, p.data(), p.size()), 0);
    net_batch_end_unit(&b);
    std::uint8_t h[FRAME_HEADER_LEN];
    net_frame_header(h, FRAME_TYPE_DATA, p.size());
    expect.insert(expect.end(), h, h + FRAME_HEADER_LEN);
    expect.insert(expect.end(), p.begin(), p.end());
  }
  Bytes got;
  std::thread reader([&] {
    std::uint8_t buf[1000];
    while (got.size() < expect.size()) {
      const ssize_t n = read(r.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  const int rc = net_batch_send(a.get(), &b, 10000, nullptr);
  reader.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(b.units_sent, 256u);
  EXPECT_EQ(got, expect);
}

// ---- in-place reader --------------------------------------------------------------------

// Whatever the stream and however it arrives, the in-place reader gives the same results
// and frames as net_recv_frame_nonblock.
TEST(RecvFrameView, DecidesExactlyAsTheCopyingReader) {
  struct Case {
    const char *name;
    std::vector<std::uint32_t> lengths;  // length fields; the payload follows in full
    bool close_after;
  };
  const Case cases[] = {
      {"many small and large", {1, 46, 1454, 4097, 1, 200, 1454, 1454, 46}, true},
      {"length 0 is bad", {46, 0, 46}, false},
      {"4098 is bad", {46, 4098}, false},
      {"closed mid-frame", {46, 1454}, true},
  };
  for (const Case &c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1500}, std::size_t{65536}}) {
      Bytes stream;
      std::uint8_t seed = 0;
      for (std::uint32_t L : c.lengths) {
        stream.push_back(static_cast<std::uint8_t>(L >> 24));
        stream.push_back(static_cast<std::uint8_t>(L >> 16));
        stream.push_back(static_cast<std::uint8_t>(L >> 8));
        stream.push_back(static_cast<std::uint8_t>(L));
        const Bytes body = pattern(L == 0 ? 0 : L > 4097 ? 10 : L, seed++);
        stream.insert(stream.end(), body.begin(), body.end());
      }
      if (std::string(c.name) == "closed mid-frame") stream.resize(stream.size() - 100);
      std::vector<std::string> want, got;
      for (int which = 0; which < 2; ++which) {
        Pair p;
        std::vector<std::string> &log = which == 0 ? want : got;
        std::vector<std::uint8_t> rbuf(which == 0 ? 8192 : 262144);
        std::size_t start = 0, fill = 0;
        std::uint8_t out[FRAME_MAX_PAYLOAD];
        std::size_t at = 0;
        for (int guard = 0; guard < 100000; ++guard) {
          std::uint8_t type = 0;
          std::size_t len = 0;
          const std::uint8_t *view = nullptr;
          const int r = which == 0 ? net_recv_frame_nonblock(p.b.get(), rbuf.data(), &fill, rbuf.size(), &type, out,
                                                             sizeof out, &len)
                                   : net_recv_frame_view(p.b.get(), rbuf.data(), &start, &fill, rbuf.size(), &type,
                                                         &view, &len);
          if (r == 0) {
            const std::uint8_t *pl = which == 0 ? out : view;
            log.push_back("frame " + std::to_string(type) + " " + std::string(pl, pl + len));
            continue;
          }
          log.push_back("rc " + std::to_string(r));
          if (r != -2) break;
          if (at < stream.size()) {
            const std::size_t n = std::min(chunk, stream.size() - at);
            ASSERT_EQ(write(p.a.get(), stream.data() + at, n), static_cast<ssize_t>(n));
            at += n;
          } else if (c.close_after) {
            p.a.reset();
          } else {
            break;
          }
        }
      }
      // Only the -2 counts differ: the big buffer waits less often.
      auto no_wait = [](std::vector<std::string> v) {
        v.erase(std::remove(v.begin(), v.end(), std::string("rc -2")), v.end());
        return v;
      };
      EXPECT_EQ(no_wait(got), no_wait(want)) << c.name << " in chunks of " << chunk;
    }
  }
}

TEST(RecvFrameView, CompleteFramesComeWithoutTouchingTheSocketAndArgumentsAreChecked) {
  Pair p;
  Bytes two;
  for (int i = 0; i < 2; ++i) {
    std::uint8_t h[FRAME_HEADER_LEN];
    net_frame_header(h, 2, 3);
    two.insert(two.end(), h, h + FRAME_HEADER_LEN);
    two.push_back(static_cast<std::uint8_t>(i));
    two.push_back(1);
    two.push_back(2);
  }
  ASSERT_EQ(write(p.a.get(), two.data(), two.size()), static_cast<ssize_t>(two.size()));
  std::uint8_t rbuf[8192];
  std::size_t start = 0, fill = 0, len = 0;
  std::uint8_t type = 0;
  const std::uint8_t *view = nullptr;
  ASSERT_EQ(net_recv_frame_view(p.b.get(), rbuf, &start, &fill, sizeof rbuf, &type, &view, &len), 0);
  EXPECT_EQ(view, rbuf + FRAME_HEADER_LEN);  // in place
  EXPECT_EQ(fill, two.size());
  p.b.reset();  // the second frame is already here: the socket is not needed
  ASSERT_EQ(net_recv_frame_view(99999, rbuf, &start, &fill, sizeof rbuf, &type, &view, &len), 0);
  EXPECT_EQ(view[0], 1);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(fill, 0u);
  EXPECT_EQ(net_recv_frame_view(3, rbuf, &start, &fill, 4100, &type, &view, &len), -1);
  start = 5;
  EXPECT_EQ(net_recv_frame_view(3, rbuf, &start, &fill, sizeof rbuf, &type, &view, &len), -1);
}

}  // namespace
}  // namespace vpn
