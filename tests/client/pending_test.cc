// The pending queue and its byte buffer: the 1 MiB limit with its 4-byte headers, records
// appended whole or not at all, growth by doubling, and no plaintext left behind when
// the buffer grows or is freed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "alloc_probe.h"
#include "client/run.h"

using namespace vpn;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Starts as an empty, zeroed buffer and frees it on every way out of a test, including the early
// return of a failed ASSERT.
struct Queue {
  byte_buffer q{};
  ~Queue() { byte_buffer_free(&q); }
};

// The length is stored in the host's byte order. It is copied out because a record can start at an
// unaligned offset, such as 7 after a 3-byte packet. The caller must make sure that 4 bytes exist
// at that offset.
std::uint32_t record_len(const byte_buffer &q, std::size_t at) {
  std::uint32_t n = 0;
  std::memcpy(&n, q.data + at, 4);
  return n;
}

}  // namespace

TEST(ClientPending, RecordsAndTheLimit) {
  struct Case {
    const char *what;
    std::size_t queued;  // bytes already in the queue (one record), 0 for none
    std::size_t packet;
    bool appended;
  };
  // Each record costs 4 bytes more than its packet. After a 1000-byte packet 1004 bytes are used,
  // so a packet of max - 1008 ends exactly at max, and max - 1007 would end one past it.
  const std::size_t max = CLIENT_PENDING_MAX;
  const Case cases[] = {
      {"empty packet", 0, 0, false},
      {"one byte", 0, 1, true},
      {"exactly the limit in one record", 0, max - 4, true},
      {"one byte over in one record", 0, max - 3, false},
      {"exactly the limit after another record", 1000, max - 8 - 1000, true},
      {"one byte over after another record", 1000, max - 8 - 999, false},
  };
  const Bytes big(max, 0x5A);
  for (const auto &c : cases) {
    Queue q;
    if (c.queued > 0) pending_append(&q.q, big.data(), c.queued);
    // The rest is measured from here, so the same checks serve an empty queue and one already
    // holding a record.
    const std::size_t before = q.q.length;
    testing::internal::CaptureStderr();
    pending_append(&q.q, big.data(), c.packet);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.appended) {
      EXPECT_EQ(q.q.length, before + 4 + c.packet) << c.what;
      EXPECT_EQ(record_len(q.q, before), c.packet) << c.what;
      EXPECT_EQ(std::memcmp(q.q.data + before + 4, big.data(), c.packet), 0) << c.what;
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_EQ(q.q.length, before) << c.what;
      // An empty packet is dropped silently; only a full queue prints the message.
      EXPECT_EQ(err, c.packet == 0 ? "" : "[client] pending queue full\n") << c.what;
    }
    EXPECT_LE(q.q.length, max) << c.what;
  }
}

// Headers are expected at 0, 7 and 1511, and the end at 1516. The 1500-byte packet outgrows the
// first 1024 bytes, so the first record must also survive a move of the buffer.
TEST(ClientPending, RecordsKeepTheirOrderAndBoundaries) {
  Queue q;
  const Bytes a{1, 2, 3}, b(1500, 0xB0), c{9};
  for (const Bytes *p : {&a, &b, &c}) pending_append(&q.q, p->data(), p->size());
  std::size_t at = 0;
  for (const Bytes *p : {&a, &b, &c}) {
    ASSERT_EQ(record_len(q.q, at), p->size());
    EXPECT_EQ(Bytes(q.q.data + at + 4, q.q.data + at + 4 + p->size()), *p);
    at += 4 + p->size();
  }
  EXPECT_EQ(at, q.q.length);
}

TEST(ClientByteBuffer, GrowsByDoublingFrom1024) {
  struct Case {
    std::size_t append;
    std::size_t capacity_after;
  };
  // The total lengths are 0, 1, 1024, 1025, 6025 and 14217. A block filled exactly to 1024 doesn't
  // grow, one more byte doubles it, and 6025 goes from 2048 straight to 8192.
  const Case steps[] = {{0, 0}, {1, 1024}, {1023, 1024}, {1, 2048}, {5000, 8192}, {8192, 16384}};
  byte_buffer b{};
  const Bytes src(8192, 0x11);
  for (const auto &s : steps) {
    ASSERT_EQ(byte_buffer_append(&b, src.data(), s.append), 0);
    EXPECT_EQ(b.capacity, s.capacity_after) << s.append;
  }
  EXPECT_EQ(b.length, 1u + 1023 + 1 + 5000 + 8192);
  EXPECT_EQ(byte_buffer_append(&b, nullptr, 1), -1);
  EXPECT_EQ(byte_buffer_reserve(&b, SIZE_MAX), -1);  // length + n would wrap
  // Neither refused call may change the length.
  EXPECT_EQ(b.length, 1u + 1023 + 1 + 5000 + 8192);
  byte_buffer_free(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.capacity, 0u);
  byte_buffer_free(&b);  // twice is harmless
}

#if CLIENT_TEST_ALLOC_PROBE

TEST(ClientByteBuffer, GrowingAndFreeingWipeTheOldBlock) {
  byte_buffer b{};
  const Bytes secret(1000, 0xAB);
  ASSERT_EQ(byte_buffer_append(&b, secret.data(), secret.size()), 0);
  ASSERT_EQ(b.capacity, 1024u);
  const std::uint8_t *old = b.data;
  // Watches the whole capacity and not just the 1000 bytes in use, so the expected zeros cover the
  // unused tail as well.
  alloc_probe::watch(old, 1024);
  ASSERT_EQ(byte_buffer_append(&b, secret.data(), 100), 0);  // grows to 2048
  // Compares addresses only; the old block must not be read after the append.
  ASSERT_NE(b.data, old);
  ASSERT_TRUE(alloc_probe::watched_freed());
  EXPECT_EQ(alloc_probe::freed_bytes(), Bytes(1024, 0)) << "the old block was freed with plaintext in it";
  EXPECT_EQ(Bytes(b.data, b.data + 1000), secret);

  // 1100 bytes are in use now, within the doubled capacity of 2048.
  alloc_probe::watch(b.data, b.capacity);
  byte_buffer_free(&b);
  ASSERT_TRUE(alloc_probe::watched_freed());
  EXPECT_EQ(alloc_probe::freed_bytes(), Bytes(2048, 0));
}

// The first record takes 604 bytes. A second brings the total to 1208, which needs a block of
// 2048, the size at which the probe starts to refuse.
TEST(ClientPending, AFailedGrowthLeavesTheQueueAsItWas) {
  Queue q;
  const Bytes p(600, 0x77);
  pending_append(&q.q, p.data(), p.size());
  ASSERT_EQ(q.q.capacity, 1024u);
  const Bytes before(q.q.data, q.q.data + q.q.length);
  alloc_probe::fail_from(2048);
  testing::internal::CaptureStderr();
  pending_append(&q.q, p.data(), p.size());  // needs 2048 bytes
  const std::string err = testing::internal::GetCapturedStderr();
  // Lifts the refusal, so the same packet can be appended again at the end.
  alloc_probe::fail_from(0);
  // Neither the length nor half a record: the next flush would stop at a record
  // without its packet.
  EXPECT_EQ(Bytes(q.q.data, q.q.data + q.q.length), before);
  EXPECT_EQ(q.q.capacity, 1024u);
  // A failed allocation prints nothing, unlike a queue at its limit.
  EXPECT_EQ(err, "");
  pending_append(&q.q, p.data(), p.size());
  // The retry succeeds and gives two whole records, 1208 bytes, so the failure left the queue
  // usable.
  EXPECT_EQ(q.q.length, 2 * (4 + p.size()));
}

#endif
