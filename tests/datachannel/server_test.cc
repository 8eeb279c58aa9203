/*
 * Tests the server's table of sessions: finding the one an incoming packet belongs to by its key,
 * sending by index, expiry by time, and growth of the array. The index returned when a session is
 * added is also the channel passed to the callback and the argument for sending, so it has to
 * survive growth. Times are passed in as numbers, and several tests read the session fields
 * directly.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>

#include "datachannel/datachannel.h"
#include "datachannel/reassembly.h"
#include "dc_test_util.h"

namespace vpn {
namespace {

using dctest::Bytes;

class DcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dc_init(), 0);
    ASSERT_EQ(dc_server_init(&srv), 0);
  }
  void TearDown() override { dc_server_free(&srv); }

  // Session i gets keys filled with 0x10 + i and 0x80 + i, which stay distinct for the few indexes
  // used here.
  static Bytes c2s_of(int i) { return dctest::key_of(static_cast<std::uint8_t>(0x10 + i)); }
  static Bytes s2c_of(int i) { return dctest::key_of(static_cast<std::uint8_t>(0x80 + i)); }
  int add(int i, std::uint64_t now) {
    return dc_server_add_session(&srv, c2s_of(i).data(), s2c_of(i).data(), now);
  }
  int feed(const Bytes &p, std::uint64_t now) {
    return dc_server_receive(&srv, p.data(), p.size(), now, dctest::capture_message, &got);
  }

  dc_server srv{};
  dctest::Delivered got;
};

TEST_F(DcServer, NinthSessionDoublesTheArrayAndKeepsIndexes) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(add(i, 1000), i);
  EXPECT_EQ(srv.capacity, 8u);
  ASSERT_EQ(add(8, 1000), 8);
  EXPECT_EQ(srv.capacity, 16u);
  EXPECT_EQ(srv.count, 9u);
  // Sessions 0 and 5 were added before the array grew and 8 caused the growth; each must still
  // open its own packets.
  for (int i : {0, 5, 8}) {
    SCOPED_TRACE(i);
    got.messages.clear();
    Bytes msg = dctest::pattern(50, static_cast<std::uint32_t>(i));
    ASSERT_EQ(feed(dctest::data_packet(c2s_of(i), 0, msg), 1001), 0);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].first, static_cast<std::size_t>(i));
    EXPECT_EQ(got.messages[0].second, msg);
  }
}

TEST_F(DcServer, UnknownKeyIsRejectedAfterEverySession) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(add(i, 1000), i);
  EXPECT_EQ(feed(dctest::data_packet(dctest::key_of(0xF0), 0, dctest::pattern(9)), 1001), -1);
  EXPECT_TRUE(got.messages.empty());
  // A failed attempt with a session's key must not refresh that session, or junk packets would
  // keep idle sessions alive.
  for (std::size_t i = 0; i < srv.count; ++i) EXPECT_EQ(srv.sessions[i].endpoint.last_rx, 1000u);
}

TEST_F(DcServer, ReceiveRefusesBadPacketsAndEmptyTables) {
  Bytes p = dctest::data_packet(c2s_of(0), 0, dctest::pattern(9));
  EXPECT_EQ(feed(p, 1), -1);  // empty table
  ASSERT_EQ(add(0, 1), 0);
  EXPECT_EQ(dc_server_receive(nullptr, p.data(), p.size(), 1, nullptr, nullptr), -1);
  EXPECT_EQ(dc_server_receive(&srv, nullptr, p.size(), 1, nullptr, nullptr), -1);
  // One byte below the smallest packet of 45.
  EXPECT_EQ(dc_server_receive(&srv, p.data(), 44, 1, nullptr, nullptr), -1);
  Bytes long_packet(1454, 0);
  EXPECT_EQ(feed(long_packet, 1), -1);
  // No callback: the message is accepted and dropped.
  EXPECT_EQ(dc_server_receive(&srv, p.data(), p.size(), 1, nullptr, nullptr), 0);
}

// A session last heard at 1000 is accepted at 1075 and refused at 1076; a packet at 1050 moves
// those times to 1125 and 1126.
TEST_F(DcServer, SessionsStayLiveFor75SecondsAfterTheirLastPacket) {
  struct Case {
    std::uint64_t refresh;  // 0: none
    std::uint64_t at;
    int want;
  } cases[] = {{0, 1075, 0}, {0, 1076, -1}, {1050, 1125, 0}, {1050, 1126, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.at);
    // Freeing leaves an empty table that can be used again, so add needs no new dc_server_init and
    // starts at index 0.
    dc_server_free(&srv);
    ASSERT_EQ(add(0, 1000), 0);
    Bytes p = dctest::data_packet(c2s_of(0), 0, dctest::pattern(9));
    if (c.refresh != 0) {
      ASSERT_EQ(feed(p, c.refresh), 0);
    }
    EXPECT_EQ(feed(p, c.at), c.want);
  }
}

// Opening under a session's key does not end the search when that session then fails.
TEST_F(DcServer, SearchGoesOnPastASessionThatRefuses) {
  // Both sessions share the receiving key. The first opens the packet, which moves its last_rx to
  // 2, but the callback refuses channel 0, so the message goes to session 1.
  ASSERT_EQ(dc_server_add_session(&srv, c2s_of(0).data(), s2c_of(0).data(), 1), 0);
  ASSERT_EQ(dc_server_add_session(&srv, c2s_of(0).data(), s2c_of(1).data(), 1), 1);
  got.refuse_channel = 0;
  ASSERT_EQ(feed(dctest::data_packet(c2s_of(0), 0, dctest::pattern(9)), 2), 0);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].first, 1u);
  EXPECT_EQ(srv.sessions[0].endpoint.last_rx, 2u);
}

TEST_F(DcServer, SendSealsWithTheSessionKeyAndChecksTheIndex) {
  ASSERT_EQ(add(0, 1), 0);
  ASSERT_EQ(add(1, 1), 1);
  Bytes msg = dctest::pattern(2000);
  dctest::SentPackets sent;
  // With two sessions, index 2 is the first invalid one.
  EXPECT_EQ(dc_server_send(&srv, 2, msg.data(), msg.size(), dctest::capture_packet, &sent), -1);
  EXPECT_EQ(dc_server_send(nullptr, 0, msg.data(), msg.size(), dctest::capture_packet, &sent), -1);
  EXPECT_TRUE(sent.packets.empty());
  ASSERT_EQ(dc_server_send(&srv, 1, msg.data(), msg.size(), dctest::capture_packet, &sent), 0);
  ASSERT_EQ(sent.packets.size(), 2u);
  dc_endpoint client{};
  ASSERT_EQ(dc_endpoint_init(&client, s2c_of(1).data()), 0);
  for (const Bytes &p : sent.packets)
    ASSERT_EQ(dc_endpoint_receive(&client, p.data(), p.size(), 2, dctest::capture_message, &got), 0);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].second, msg);
  dc_endpoint_free(&client);
}

// Started at 2000, the assembly is 10 seconds old at 2010 and stays; at 2011 it is dropped and the
// tick returns 1. The block is kept for the next message, and a further tick finds nothing to
// drop.
TEST_F(DcServer, TickDropsAssembliesOlderThanTenSeconds) {
  ASSERT_EQ(add(0, 2000), 0);
  ASSERT_EQ(add(1, 2000), 1);
  ASSERT_EQ(feed(dctest::data_packet(c2s_of(1), 1, dctest::pattern(100)), 2000), 0);
  EXPECT_EQ(dc_server_tick(&srv, 2010), 0);
  EXPECT_TRUE(srv.sessions[1].endpoint.rx.assembling);
  EXPECT_EQ(dc_server_tick(&srv, 2011), 1);
  const dc_rx_buffer &rx = srv.sessions[1].endpoint.rx;
  EXPECT_FALSE(rx.assembling);
  EXPECT_EQ(rx.used, 0u);
  EXPECT_EQ(rx.start, 0u);
  EXPECT_NE(rx.data, nullptr);
  EXPECT_EQ(dc_server_tick(&srv, 2012), 0);
  EXPECT_EQ(dc_server_tick(nullptr, 2012), -1);
}

TEST_F(DcServer, InitAddAndFreeEdgeCases) {
  EXPECT_EQ(dc_server_init(nullptr), -1);
  EXPECT_EQ(dc_server_add_session(nullptr, c2s_of(0).data(), s2c_of(0).data(), 1), -1);
  EXPECT_EQ(dc_server_add_session(&srv, nullptr, s2c_of(0).data(), 1), -1);
  EXPECT_EQ(dc_server_add_session(&srv, c2s_of(0).data(), nullptr, 1), -1);
  // TearDown frees the table again, so a second free has to work as well.
  dc_server_free(&srv);
  EXPECT_EQ(srv.sessions, nullptr);
  EXPECT_EQ(srv.count, 0u);
  dc_server_free(nullptr);
}

// The session array holds keys: it is wiped before a larger one replaces it, and a
// failed growth leaves the table as it was.
struct ArraySpy {
  static inline bool fail = false;
  static inline bool wiped = true;
  // The release hook gets no size, so the test states how many bytes to check; 0 turns the check
  // off.
  static inline std::size_t released_size = 0;
  static void *alloc(std::size_t n) { return fail ? nullptr : std::malloc(n); }
  static void release(void *p) {
    if (released_size != 0 && !sodium_is_zero(static_cast<unsigned char *>(p), released_size))
      wiped = false;
    std::free(p);
  }
};

TEST_F(DcServer, ArrayGrowthWipesTheOldArrayAndFailureKeepsTheTable) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(add(i, 1), i);
  dc_server_session *before = srv.sessions;
  dc_detail::block_alloc = ArraySpy::alloc;
  dc_detail::block_free = ArraySpy::release;
  ArraySpy::fail = true;
  EXPECT_EQ(add(8, 1), -1);
  EXPECT_EQ(srv.sessions, before);
  EXPECT_EQ(srv.count, 8u);
  EXPECT_EQ(srv.capacity, 8u);
  ArraySpy::fail = false;
  // Eight sessions filled the old array, so all of it must be zero when released. The size is set
  // for this one growth and cleared afterwards, because a smaller block checked with it would be
  // read past its end.
  ArraySpy::released_size = 8 * sizeof(dc_server_session);
  EXPECT_EQ(add(8, 1), 8);
  ArraySpy::released_size = 0;
  dc_detail::block_alloc = std::malloc;
  dc_detail::block_free = std::free;
  EXPECT_TRUE(ArraySpy::wiped);
  // Session 3 still opens its packet, which shows that its key was copied before the old array was
  // wiped.
  EXPECT_EQ(feed(dctest::data_packet(c2s_of(3), 0, dctest::pattern(9)), 2), 0);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].first, 3u);
}

}  // namespace
}  // namespace vpn
