// The bytes of a route request and the reading of the kernel's replies. This program
// stands in for sendto(2) and recvfrom(2): requests are recorded instead of sent, and
// replies (with the sender's port id) come from a script. No route reaches a kernel.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lists/lists.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One scripted result of recvfrom. A datagram may carry several netlink messages back to back.
struct Datagram {
  std::uint32_t sender;  // netlink port id; 0 is the kernel
  Bytes bytes;
};

bool g_fake = false;
// Holds the last request only, so a test that compares several must copy it after each call.
Bytes g_sent;
std::vector<Datagram> g_replies;
std::size_t g_next = 0;

}  // namespace

// Defined with the C library's name and signature, so calls in this program bind here instead. The
// full length is returned, which the caller reads as a complete send.
extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to, socklen_t tolen) {
  if (!g_fake) return static_cast<ssize_t>(syscall(SYS_sendto, fd, buf, len, flags, to, tolen));
  const auto *p = static_cast<const std::uint8_t *>(buf);
  g_sent.assign(p, p + len);
  return static_cast<ssize_t>(len);
}

extern "C" ssize_t recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *from, socklen_t *fromlen) {
  if (!g_fake) return static_cast<ssize_t>(syscall(SYS_recvfrom, fd, buf, len, flags, from, fromlen));
  // Once the script is used up, each further read fails, so a reader that goes on waiting for its
  // answer ends instead of hanging.
  if (g_next == g_replies.size()) {
    errno = EAGAIN;  // what the 2-second receive time-out gives
    return -1;
  }
  const Datagram &d = g_replies[g_next++];
  // As with a real datagram, whatever does not fit the caller's buffer is lost.
  const std::size_t n = d.bytes.size() < len ? d.bytes.size() : len;
  std::memcpy(buf, d.bytes.data(), n);
  // The sender is reported only if the caller left room for it. The code under test needs it to
  // tell the kernel, port id 0, from other senders.
  if (from != nullptr && fromlen != nullptr && *fromlen >= sizeof(sockaddr_nl)) {
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_pid = d.sender;
    std::memcpy(from, &nl, sizeof(nl));
    *fromlen = sizeof(nl);
  }
  return static_cast<ssize_t>(n);
}

using namespace vpn;

namespace {

// memcpy reads the field at any alignment. Netlink headers are in host byte order, so nothing is
// swapped.
std::uint16_t u16(const Bytes &b, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
std::uint32_t u32(const Bytes &b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

void put32(Bytes &b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// One netlink message of the given type; for NLMSG_ERROR, body_len 4 holds the error.
Bytes nl_message(std::uint16_t type, std::uint32_t seq, int error, std::size_t body_len = 4) {
  // 16 is the size of the netlink header: length at 0, type at 4, flags at 6, sequence at 8, port
  // id at 12. With the default body the message is 20 bytes long, and the error lies at 16.
  Bytes m(16 + body_len, 0);
  put32(m, 0, static_cast<std::uint32_t>(m.size()));
  std::memcpy(m.data() + 4, &type, 2);
  put32(m, 8, seq);
  // With an empty body there is no place for the error, and the argument is ignored.
  if (body_len >= 4) std::memcpy(m.data() + 16, &error, 4);
  return m;
}

// Requests carry the process id as their sequence number, so by default the ack answers our own
// request.
Bytes ack(int error, std::uint32_t seq = static_cast<std::uint32_t>(getpid())) {
  return nl_message(NLMSG_ERROR, seq, error);
}

struct Attr {
  std::uint16_t type;
  Bytes data;
};

// Splits a request into its route attributes. They start at 28, after the 16-byte netlink header
// and the 12-byte route header.
std::vector<Attr> attributes(const Bytes &m) {
  std::vector<Attr> out;
  std::size_t off = 28;
  while (off + 4 <= m.size()) {
    const std::uint16_t len = u16(m, off);
    // A length below 4 would not even cover the attribute header, and a length of 0 would keep the
    // loop in place. Stopping early leaves fewer attributes, which the caller's count check
    // reports.
    if (len < 4 || off + len > m.size()) break;
    const auto at = m.begin() + static_cast<long>(off);
    out.push_back({u16(m, off + 2), Bytes(at + 4, at + len)});
    // Attributes start on 4-byte boundaries, so the step is rounded up: a length of 5 moves on by
    // 8, a length of 20 by 20.
    off += (len + 3u) & ~3u;
  }
  return out;
}

class ListsRouteWire : public ::testing::Test {
 protected:
  void SetUp() override {
    lo_ = if_nametoindex("lo");
    ASSERT_NE(lo_, 0u);
    g_sent.clear();
    g_replies.clear();
    g_next = 0;
    // Set last, so that a failed assertion above leaves the real calls in place.
    g_fake = true;
  }
  void TearDown() override { g_fake = false; }
  // Loads a new script and rewinds it. It has to be called before each request, or the reader
  // finds the script used up.
  void reply(std::vector<Datagram> d) {
    g_replies = std::move(d);
    g_next = 0;
  }
  Bytes oif() const {
    Bytes b(4);
    std::memcpy(b.data(), &lo_, 4);
    return b;
  }
  unsigned lo_ = 0;
};

}  // namespace

// The requests are sent while the table is being built: script an ack, call, copy the bytes. The
// loop below then compares each copy with its row, field by field.
TEST_F(ListsRouteWire, RequestLayout) {
  const std::uint8_t dst4[16] = {198, 18, 9, 0};
  const std::uint8_t dst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const Bytes gw4 = {198, 18, 1, 254};
  const Bytes gw6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char *what;
    int rc;
    std::uint16_t type, flags;
    std::uint8_t family, dst_len, protocol, scope;
    std::vector<Attr> attrs;  // RTA_OIF last, filled in below
    std::uint8_t kind = RTN_UNICAST;
    bool has_oif = true;  // unreachable routes have no device
  };
  std::vector<Case> cases;
  reply({{0, ack(0)}});
  // The flags add up as request 0x1, ack 0x4, exclusive 0x200 and create 0x400. A gateway route
  // has scope 0, universe.
  cases.push_back({"exclusive add via a gateway", route_add(4, dst4, 24, "198.18.1.254", "lo"), 24, 0x0605, 2, 24,
                   4, 0, {{RTA_DST, Bytes(dst4, dst4 + 4)}, {RTA_GATEWAY, gw4}}});
  Bytes sent_add = g_sent;
  reply({{0, ack(0)}});
  // Replace 0x100 stands in place of exclusive 0x200, hence 0x0505. The empty gateway yields no
  // gateway attribute, and the scope becomes 253, link.
  cases.push_back({"replace without a gateway", route_add_replace(4, dst4, 24, "", "lo"), 24, 0x0505, 2, 24, 4,
                   253, {{RTA_DST, Bytes(dst4, dst4 + 4)}}});
  Bytes sent_replace = g_sent;
  reply({{0, ack(0)}});
  // dst4 holds a real address, but with prefix length 0 it must not appear in the request.
  cases.push_back({"prefix 0: no destination", route_add(4, dst4, 0, nullptr, "lo"), 24, 0x0605, 2, 0, 4, 253, {}});
  Bytes sent_zero = g_sent;
  reply({{0, ack(0)}});
  // A delete asks only for request and ack, 0x0005, and leaves the protocol at 0 instead of
  // static.
  cases.push_back({"IPv6 delete", route_del(6, dst6, 128, "2001:db8::1", "lo"), 25, 0x0005, 10, 128, 0, 0,
                   {{RTA_DST, Bytes(dst6, dst6 + 16)}, {RTA_GATEWAY, gw6}}});
  Bytes sent_del = g_sent;
  const std::uint8_t half6[16] = {};
  reply({{0, ack(0)}});
  // The destination is all zero bytes but is still sent, since only prefix length 0 drops the
  // attribute.
  cases.push_back({"IPv6 unreachable add", route_unreachable_text(ROUTE_MSG_NEW, 6, "::/1"), 24, 0x0505, 10, 1, 4, 0,
                   {{RTA_DST, Bytes(half6, half6 + 16)}}, RTN_UNREACHABLE, false});
  Bytes sent_unreach = g_sent;
  reply({{0, ack(0)}});
  cases.push_back({"IPv4 unreachable delete", route_unreachable(ROUTE_MSG_DEL, 4, dst4, 24, 0), 25, 0x0005, 2, 24, 0,
                   0, {{RTA_DST, Bytes(dst4, dst4 + 4)}}, RTN_UNREACHABLE, false});
  Bytes sent_unreach_del = g_sent;
  // Must stay in the order in which the cases were pushed: the loop pairs them by index.
  const Bytes *sent[] = {&sent_add, &sent_replace, &sent_zero, &sent_del, &sent_unreach, &sent_unreach_del};

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    const Bytes &m = *sent[i];
    EXPECT_EQ(c.rc, 0) << c.what;
    // Fatal, because the reads below go up to byte 27 without checking the size.
    ASSERT_GE(m.size(), 28u) << c.what;
    EXPECT_EQ(u32(m, 0), m.size()) << c.what;
    EXPECT_EQ(u16(m, 4), c.type) << c.what;
    EXPECT_EQ(u16(m, 6), c.flags) << c.what;
    EXPECT_EQ(u32(m, 8), static_cast<std::uint32_t>(getpid())) << c.what;
    EXPECT_EQ(u32(m, 12), 0u) << c.what;
    // From here on the bytes belong to the route header: family, destination length, source
    // length, TOS, table, protocol, scope and type, then four bytes of flags.
    EXPECT_EQ(m[16], c.family) << c.what;
    EXPECT_EQ(m[17], c.dst_len) << c.what;
    EXPECT_EQ(m[18], 0) << c.what;
    EXPECT_EQ(m[19], 0) << c.what;
    EXPECT_EQ(m[20], RT_TABLE_MAIN) << c.what;
    EXPECT_EQ(m[21], c.protocol) << c.what;
    EXPECT_EQ(m[22], c.scope) << c.what;
    EXPECT_EQ(m[23], c.kind) << c.what;
    EXPECT_EQ(u32(m, 24), 0u) << c.what;
    std::vector<Attr> want = c.attrs;
    // Attributes are compared by position, so the device goes last, as the requests have it.
    if (c.has_oif) want.push_back({RTA_OIF, oif()});
    const std::vector<Attr> got = attributes(m);
    ASSERT_EQ(got.size(), want.size()) << c.what;
    // Adds up the padded attributes to show that nothing follows them. For the gateway add this is
    // 28 + 8 + 8 + 8 = 52, for the IPv6 delete 28 + 20 + 20 + 8 = 76.
    std::size_t len = 28;
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].type, want[k].type) << c.what << " attribute " << k;
      EXPECT_EQ(got[k].data, want[k].data) << c.what << " attribute " << k;
      len += (4 + want[k].data.size() + 3) & ~std::size_t{3};
    }
    EXPECT_EQ(m.size(), len) << c.what;
  }
}

// The reader has to go past messages that are not its answer. Most skip cases put a different
// result after the message to be skipped, so taking the wrong one changes the return code. Where
// nothing follows, -EAGAIN shows that the message was not taken.
TEST_F(ListsRouteWire, RepliesThatAreTheAnswer) {
  const std::uint8_t dst[16] = {198, 18, 9, 0};
  const auto seq = static_cast<std::uint32_t>(getpid());
  // Two messages in one datagram: another request's error, then ours.
  Bytes two = nl_message(NLMSG_ERROR, seq + 1, -EPERM);
  const Bytes ours = ack(-EEXIST);
  // Both messages are 20 bytes, a multiple of 4, so the second needs no padding in front of it.
  two.insert(two.end(), ours.begin(), ours.end());
  Bytes short_then_ack = nl_message(NLMSG_ERROR, seq, 0, 0);  // no room for the error field
  const Bytes refusal = ack(-ENETUNREACH);
  short_then_ack.insert(short_then_ack.end(), refusal.begin(), refusal.end());
  struct Case {
    const char *what;
    std::vector<Datagram> replies;
    bool del;
    int want;
  } cases[] = {
      {"kernel ack", {{0, ack(0)}}, false, 0},
      {"kernel refusal", {{0, ack(-EEXIST)}}, false, -EEXIST},
      {"done", {{0, nl_message(NLMSG_DONE, seq, 0)}}, false, 0},
      {"other sequence skipped", {{0, ack(-EPERM, seq + 1)}, {0, ack(-EEXIST)}}, false, -EEXIST},
      {"ours after another in one datagram", {{0, two}}, false, -EEXIST},
      {"short error skipped", {{0, short_then_ack}}, false, -ENETUNREACH},
      {"short error alone is no answer", {{0, nl_message(NLMSG_ERROR, seq, 0, 0)}}, false, -EAGAIN},
      {"not from the kernel", {{4242, ack(0)}, {0, ack(-EEXIST)}}, false, -EEXIST},
      {"only others answer", {{4242, ack(0)}}, false, -EAGAIN},
      {"delete of a missing route (ESRCH)", {{0, ack(-ESRCH)}}, true, 0},
      {"delete of a missing route (ENOENT)", {{0, ack(-ENOENT)}}, true, 0},
      {"ESRCH on add stays", {{0, ack(-ESRCH)}}, false, -ESRCH},
      {"no reply", {}, false, -EAGAIN},
  };
  for (const auto &c : cases) {
    reply(c.replies);
    // The same errors mean different things by direction: ESRCH on a delete says the route is
    // already gone and becomes 0, on an add it is passed on.
    const int rc = c.del ? route_del(4, dst, 24, nullptr, "lo") : route_add(4, dst, 24, nullptr, "lo");
    EXPECT_EQ(rc, c.want) << c.what;
  }
}
