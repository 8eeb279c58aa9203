// The loop's own rules at their boundaries: the max_clients refusal, the handshake
// deadline, the idle rule and the keep-alives.
#include <poll.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "datachannel/datachannel.h"
#include "server/loop_fixture.h"
#include "transport/transport.h"

namespace vpn::test {
namespace {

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
}  // namespace vpn::test
