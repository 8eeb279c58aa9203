/*
 * Follows a message from the sender's fragments to the receiver's callback and checks the buffer
 * that holds unfinished messages. Packets come from dc_send_message or are sealed by hand, go to
 * an endpoint at a chosen time, and the tests then read its fields. Time is a plain argument, so
 * age limits need no waiting. The later tests call dc_rx_append directly and swap global
 * allocation hooks, which must be put back after each test.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "datachannel/datachannel.h"
#include "datachannel/inner_record.h"
#include "datachannel/reassembly.h"
#include "dc_test_util.h"

namespace vpn {
namespace {

using dctest::Bytes;

// Messages delivered through feed() pile up in got, so a test that reuses it must clear it.
class DcMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dc_init(), 0);
    ASSERT_EQ(dc_endpoint_init(&ep, key.data()), 0);
  }
  void TearDown() override { dc_endpoint_free(&ep); }

  int feed(const Bytes &packet, std::uint64_t now) {
    return dc_endpoint_receive(&ep, packet.data(), packet.size(), now, dctest::capture_message,
                               &got);
  }
  // Leaves a 1280-byte first fragment of an unfinished message, received at `now`.
  void start_assembly(std::uint64_t now) {
    ASSERT_EQ(feed(dctest::data_packet(key, 1, first), now), 0);
    ASSERT_TRUE(ep.rx.assembling);
    ASSERT_EQ(ep.rx.used, first.size());
  }

  Bytes key = dctest::key_of(0x33);
  Bytes first = dctest::pattern(1280, 1);
  dc_endpoint ep{};
  dctest::Delivered got;
};

// 1048576 = 819 * 1280 + 256, hence 820 packets with 256 bytes in the last. An exact multiple such
// as 2560 gives two full packets and no empty one after them.
TEST_F(DcMessage, SenderCutsMessagesIntoFragments) {
  struct Case {
    std::size_t len;
    std::size_t packets;
    std::size_t last_fragment;
  } cases[] = {{0, 1, 0},       {1, 1, 1},          {1280, 1, 1280},      {1281, 2, 1},
               {2560, 2, 1280}, {1048576, 820, 256}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    Bytes msg = dctest::pattern(c.len, 2);
    dctest::SentPackets sent;
    ASSERT_EQ(dc_send_message(key.data(), msg.data(), msg.size(), dctest::capture_packet, &sent),
              0);
    ASSERT_EQ(sent.packets.size(), c.packets);
    for (std::size_t i = 0; i < sent.packets.size(); ++i) {
      Bytes inner = dctest::open_raw(key, sent.packets[i]);
      ASSERT_GE(inner.size(), DC_HDR_LEN);
      const bool last = i + 1 == sent.packets.size();
      ASSERT_EQ(inner[0], last ? 0 : 1);
      const std::size_t want = last ? c.last_fragment : DC_MAX_FRAGMENT;
      ASSERT_EQ(dc_detail::get_le32(inner.data() + 1), want);
    }
    dc_endpoint rx{};
    ASSERT_EQ(dc_endpoint_init(&rx, key.data()), 0);
    dctest::Delivered d;
    for (const Bytes &p : sent.packets)
      ASSERT_EQ(dc_endpoint_receive(&rx, p.data(), p.size(), 7, dctest::capture_message, &d), 0);
    // An empty message still costs one packet; the receiver only notes its arrival time and
    // delivers nothing.
    if (c.len == 0) {
      EXPECT_TRUE(d.messages.empty());
      EXPECT_EQ(rx.last_rx, 7u);
    } else {
      ASSERT_EQ(d.messages.size(), 1u);
      EXPECT_EQ(d.messages[0].first, 0u);
      EXPECT_TRUE(d.messages[0].second == msg);
    }
    EXPECT_FALSE(rx.rx.assembling);
    dc_endpoint_free(&rx);
  }
}

// A call with a bad argument must fail before the first packet goes out, or the receiver would be
// left with an unfinished message.
TEST_F(DcMessage, SenderRefusesBadArgumentsAndSendsNothing) {
  Bytes big = dctest::pattern(DC_MAX_MESSAGE + 1);
  dctest::SentPackets sent;
  EXPECT_EQ(dc_send_message(key.data(), big.data(), big.size(), dctest::capture_packet, &sent), -1);
  EXPECT_EQ(dc_send_message(nullptr, big.data(), 10, dctest::capture_packet, &sent), -1);
  EXPECT_EQ(dc_send_message(key.data(), big.data(), 10, nullptr, &sent), -1);
  EXPECT_EQ(dc_send_message(key.data(), nullptr, 10, dctest::capture_packet, &sent), -1);
  EXPECT_TRUE(sent.packets.empty());
}

// 5000 bytes need four packets (3 * 1280 + 1160). The callback fails at index 2 without storing
// that packet, so two remain.
TEST_F(DcMessage, SendFailureEndsTheWalkAndEmptyMessageReturnsCallbackResult) {
  Bytes msg = dctest::pattern(5000);
  dctest::SentPackets sent;
  sent.fail_at = 2;
  EXPECT_EQ(dc_send_message(key.data(), msg.data(), msg.size(), dctest::capture_packet, &sent), -1);
  EXPECT_EQ(sent.packets.size(), 2u);

  // A null pointer is allowed with length 0, and the callback's own result, here 7, is passed back
  // to the caller.
  dctest::SentPackets empty;
  empty.result = 7;
  EXPECT_EQ(dc_send_message(key.data(), nullptr, 0, dctest::capture_packet, &empty), 7);
  EXPECT_EQ(empty.packets.size(), 1u);
}

// Which receive failures leave the endpoint alone and which refresh the receive time.
TEST_F(DcMessage, RejectedPacketsAndWhatTheyChange) {
  Bytes frag = dctest::pattern(100, 5);
  Bytes wrong = dctest::key_of(0x44);
  Bytes pad129 = dctest::inner_record(0, 100, frag, 129);
  // Valid packets span 45 bytes (24 nonce, 5 header, 16 tag) to 1453 (plus 1280 fragment and 128
  // padding); the size cases sit just outside. The 1281-byte fragment makes a packet of only 1326
  // bytes, so it decrypts and is refused for its length field.
  struct Case {
    const char *name;
    Bytes packet;
    bool refreshes;  // rejected after a successful decryption
  } cases[] = {
      {"44 bytes", Bytes(44, 0), false},
      {"1454 bytes", Bytes(1454, 0), false},
      {"wrong key", dctest::data_packet(wrong, 0, frag), false},
      {"flipped tag", [&] { Bytes p = dctest::data_packet(key, 0, frag); p.back() ^= 1; return p; }(),
       false},
      {"more 2", dctest::data_packet(key, 2, frag), true},
      {"length over plaintext", dctest::seal_raw(key, dctest::inner_record(0, 101, frag, 0)), true},
      {"length 1281", dctest::seal_raw(key, dctest::inner_record(0, 1281, dctest::pattern(1281), 0)),
       true},
      {"padding 129", dctest::seal_raw(key, pad129), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new endpoint per case keeps last_rx from carrying over: it is 100 after start_assembly, so
    // 105 can only come from the rejected packet.
    dc_endpoint_free(&ep);
    ASSERT_EQ(dc_endpoint_init(&ep, key.data()), 0);
    start_assembly(100);
    EXPECT_EQ(feed(c.packet, 105), -1);
    EXPECT_EQ(ep.last_rx, c.refreshes ? 105u : 100u);
    EXPECT_TRUE(ep.rx.assembling);
    EXPECT_EQ(ep.rx.used, first.size());
    EXPECT_EQ(ep.rx.start, 100u);
    EXPECT_TRUE(got.messages.empty());
  }
}

TEST_F(DcMessage, LargestPaddingAndLengthAreAccepted) {
  Bytes frag = dctest::pattern(1280, 6);
  ASSERT_EQ(feed(dctest::data_packet(key, 0, frag, 128), 1), 0);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].second, frag);
}

// The assembly begins at 100. At 110 it is 10 seconds old and the three fragments join into 2860
// bytes; at 111 it is dropped, and the second fragment starts a new one that ends with 1580 bytes.
TEST_F(DcMessage, StaleAssemblyIsDroppedOnlyAfterTenSeconds) {
  Bytes second = dctest::pattern(1280, 2), third = dctest::pattern(300, 3);
  struct Case {
    std::uint64_t at;
    bool kept;
  } cases[] = {{110, true}, {111, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.at);
    got.messages.clear();
    start_assembly(100);
    ASSERT_EQ(feed(dctest::data_packet(key, 1, second), c.at), 0);
    ASSERT_EQ(feed(dctest::data_packet(key, 0, third), c.at), 0);
    Bytes want = c.kept ? first : Bytes{};
    want.insert(want.end(), second.begin(), second.end());
    want.insert(want.end(), third.begin(), third.end());
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_TRUE(got.messages[0].second == want);
    EXPECT_FALSE(ep.rx.assembling);
  }
}

// A fragment of length 0 is accepted and refreshes last_rx, but it allocates no block and, even
// with more flag 0, does not complete the message in progress.
TEST_F(DcMessage, EmptyFragmentsNeverStartOrDisturbAnAssembly) {
  ASSERT_EQ(feed(dctest::data_packet(key, 1, {}), 1), 0);
  EXPECT_FALSE(ep.rx.assembling);
  EXPECT_EQ(ep.rx.data, nullptr);
  start_assembly(2);
  ASSERT_EQ(feed(dctest::data_packet(key, 0, {}), 3), 0);
  ASSERT_EQ(feed(dctest::data_packet(key, 1, {}), 4), 0);
  EXPECT_TRUE(ep.rx.assembling);
  EXPECT_EQ(ep.rx.used, first.size());
  EXPECT_EQ(ep.last_rx, 4u);
  EXPECT_TRUE(got.messages.empty());
}

// Covers both ways a message completes: from a single packet, and as the last fragment of an
// assembly, which must be cleared even though nobody takes the message.
TEST_F(DcMessage, NullCallbackDropsCompleteMessages) {
  Bytes tail = dctest::pattern(10, 4);
  Bytes direct = dctest::data_packet(key, 0, tail);
  EXPECT_EQ(dc_endpoint_receive(&ep, direct.data(), direct.size(), 1, nullptr, nullptr), 0);
  start_assembly(2);
  Bytes last = dctest::data_packet(key, 0, tail);
  EXPECT_EQ(dc_endpoint_receive(&ep, last.data(), last.size(), 3, nullptr, nullptr), 0);
  EXPECT_FALSE(ep.rx.assembling);
  EXPECT_EQ(ep.rx.used, 0u);
}

TEST_F(DcMessage, RefusedMessagesRejectThePacketAndEndTheAssembly) {
  // A callback result of 1 turns the receive into -1. start_assembly still succeeds, because an
  // unfinished message does not reach the callback.
  got.result = 1;
  EXPECT_EQ(feed(dctest::data_packet(key, 0, dctest::pattern(10)), 1), -1);
  start_assembly(2);
  EXPECT_EQ(feed(dctest::data_packet(key, 0, dctest::pattern(10)), 3), -1);
  EXPECT_FALSE(ep.rx.assembling);
  EXPECT_EQ(ep.rx.used, 0u);
  EXPECT_NE(ep.rx.data, nullptr);  // the block is kept for the next message
}

TEST_F(DcMessage, ReceiverRefusesNullArguments) {
  Bytes p = dctest::data_packet(key, 0, dctest::pattern(10));
  EXPECT_EQ(dc_endpoint_receive(nullptr, p.data(), p.size(), 1, nullptr, nullptr), -1);
  EXPECT_EQ(dc_endpoint_receive(&ep, nullptr, p.size(), 1, nullptr, nullptr), -1);
  EXPECT_EQ(dc_endpoint_init(nullptr, key.data()), -1);
  EXPECT_EQ(dc_endpoint_init(&ep, nullptr), -1);
  dc_endpoint_free(nullptr);
}

// TearDown frees the same endpoint a second time, so free must leave it in a state that can be
// freed again.
TEST_F(DcMessage, FreeWipesKeyAndReleasesBlock) {
  start_assembly(1);
  dc_endpoint_free(&ep);
  EXPECT_EQ(ep.rx.data, nullptr);
  EXPECT_EQ(ep.rx.capacity, 0u);
  EXPECT_TRUE(sodium_is_zero(ep.key, DC_KEY_LEN));
}

// Capacity is the first of 1024, 2048, 4096 and so on that holds the need: 5000 gives 8192, and
// 524289 already takes the full 1048576. Only ep.rx is used, so a zeroed endpoint without a key is
// enough.
TEST(DcRxAppend, BlockGrowsGeometricallyToTheCap) {
  struct Case {
    std::size_t need;
    std::size_t capacity;
  } cases[] = {{1, 1024},         {1024, 1024},       {1025, 2048},          {5000, 8192},
               {524288, 524288},  {524289, 1048576},  {1048576, 1048576}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.need);
    dc_endpoint ep{};
    Bytes bytes = dctest::pattern(c.need);
    ASSERT_EQ(dc_rx_append(&ep.rx, bytes.data(), bytes.size(), 9), 0);
    EXPECT_EQ(ep.rx.capacity, c.capacity);
    EXPECT_TRUE(ep.rx.assembling);
    EXPECT_EQ(ep.rx.start, 9u);
    EXPECT_EQ(std::memcmp(ep.rx.data, bytes.data(), bytes.size()), 0);
    dc_endpoint_free(&ep);
  }
}

// 1048575 bytes held plus 2 make 1048577, one over the limit. The whole message is discarded, not
// trimmed, while the block stays allocated at full size.
TEST(DcRxAppend, OverTheLimitResetsAndKeepsTheBlock) {
  dc_endpoint ep{};
  Bytes bytes = dctest::pattern(DC_MAX_MESSAGE);
  ASSERT_EQ(dc_rx_append(&ep.rx, bytes.data(), bytes.size() - 1, 1), 0);
  ASSERT_EQ(dc_rx_append(&ep.rx, bytes.data(), 2, 2), -1);
  EXPECT_FALSE(ep.rx.assembling);
  EXPECT_EQ(ep.rx.used, 0u);
  EXPECT_EQ(ep.rx.start, 0u);
  EXPECT_EQ(ep.rx.capacity, DC_MAX_MESSAGE);
  // Reused for the next message, no new block.
  std::uint8_t *block = ep.rx.data;
  ASSERT_EQ(dc_rx_append(&ep.rx, bytes.data(), 1, 3), 0);
  EXPECT_EQ(ep.rx.data, block);
  EXPECT_EQ(ep.rx.start, 3u);
  EXPECT_EQ(dc_rx_append(nullptr, bytes.data(), 1, 3), -1);
  dc_endpoint_free(&ep);
}

// The reassembly block holds plaintext: a block given up for a larger one must be
// wiped before it is released, and a failed growth must keep it.
struct HeapSpy {
  // Number of coming allocations that return null. The hooks are plain function pointers without a
  // context argument, so the spy's state is static, outlives a test and has to be reset in SetUp.
  static inline int fail_next = 0;
  static inline std::size_t released = 0;
  static inline bool released_wiped = true;
  static inline std::size_t size_of_last = 0;
  static void *alloc(std::size_t n) {
    if (fail_next > 0) {
      --fail_next;
      return nullptr;
    }
    size_of_last = n;
    return std::malloc(n);
  }
  static void release(void *p) {
    ++released;
    // Only called with blocks whose size the test knows (the 1024-byte first block).
    if (!sodium_is_zero(static_cast<unsigned char *>(p), 1024)) released_wiped = false;
    std::free(p);
  }
};

class DcRxHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    dc_detail::block_alloc = HeapSpy::alloc;
    dc_detail::block_free = HeapSpy::release;
    HeapSpy::fail_next = 0;
    HeapSpy::released = 0;
    HeapSpy::released_wiped = true;
  }
  // The hooks are global, so later tests would run on the spy if they were not restored. Its
  // blocks come from std::malloc, so std::free can still release them.
  void TearDown() override {
    dc_detail::block_alloc = std::malloc;
    dc_detail::block_free = std::free;
    dc_endpoint_free(&ep);
  }
  dc_endpoint ep{};
};

// 1000 + 1000 = 2000 bytes no longer fit in 1024, so the second append moves to a 2048-byte block.
// Wiping the old block before copying it would lose the first 1000 bytes.
TEST_F(DcRxHeap, GrowthWipesTheOldBlockBeforeReleasingIt) {
  Bytes a = dctest::pattern(1000, 1), b = dctest::pattern(1000, 2);
  ASSERT_EQ(dc_rx_append(&ep.rx, a.data(), a.size(), 1), 0);
  ASSERT_EQ(ep.rx.capacity, 1024u);
  ASSERT_EQ(dc_rx_append(&ep.rx, b.data(), b.size(), 1), 0);
  EXPECT_EQ(ep.rx.capacity, 2048u);
  EXPECT_EQ(HeapSpy::released, 1u);
  EXPECT_TRUE(HeapSpy::released_wiped);
  EXPECT_EQ(std::memcmp(ep.rx.data, a.data(), a.size()), 0);
  EXPECT_EQ(std::memcmp(ep.rx.data + a.size(), b.data(), b.size()), 0);
}

// The free is explicit because TearDown restores the standard hooks before its own, which the spy
// would not see.
TEST_F(DcRxHeap, FreeWipesTheBlockBeforeReleasingIt) {
  Bytes a = dctest::pattern(1000, 3);
  ASSERT_EQ(dc_rx_append(&ep.rx, a.data(), a.size(), 1), 0);
  ASSERT_EQ(ep.rx.capacity, 1024u);
  dc_endpoint_free(&ep);
  EXPECT_EQ(HeapSpy::released, 1u);
  EXPECT_TRUE(HeapSpy::released_wiped);
  EXPECT_EQ(ep.rx.data, nullptr);
}

TEST_F(DcRxHeap, FailedGrowthResetsTheStateAndKeepsTheBlock) {
  Bytes a = dctest::pattern(1000, 1);
  ASSERT_EQ(dc_rx_append(&ep.rx, a.data(), a.size(), 1), 0);
  std::uint8_t *block = ep.rx.data;
  // Fails just the allocation of the larger block. The partial message is lost, but the buffer
  // still owns the old block, so nothing is released.
  HeapSpy::fail_next = 1;
  EXPECT_EQ(dc_rx_append(&ep.rx, a.data(), a.size(), 1), -1);
  EXPECT_EQ(ep.rx.data, block);
  EXPECT_EQ(ep.rx.capacity, 1024u);
  EXPECT_FALSE(ep.rx.assembling);
  EXPECT_EQ(ep.rx.used, 0u);
  EXPECT_EQ(HeapSpy::released, 0u);
}

TEST_F(DcRxHeap, FirstBlockFailureRejectsThePacket) {
  Bytes key = dctest::key_of(0x55);
  ASSERT_EQ(dc_endpoint_init(&ep, key.data()), 0);
  HeapSpy::fail_next = 1;
  // The more flag has to be 1, since a message complete in one packet is delivered without a
  // block. last_rx still moves to 4 because the packet had decrypted before the allocation failed.
  Bytes p = dctest::data_packet(key, 1, dctest::pattern(100));
  EXPECT_EQ(dc_endpoint_receive(&ep, p.data(), p.size(), 4, nullptr, nullptr), -1);
  EXPECT_EQ(ep.rx.data, nullptr);
  EXPECT_FALSE(ep.rx.assembling);
  EXPECT_EQ(ep.last_rx, 4u);
}

}  // namespace
}  // namespace vpn
