// The query table behind DNS snooping: an answer counts only when it comes from the
// resolver a query went to, to the port it came from, with its id and question name,
// within the window.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lists/lists.h"
#include "lists_helpers.h"

using namespace vpn;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Writes the low 16 bits of v in network byte order: 0x1234 becomes 0x12, 0x34. Higher bits are
// lost, and b must already reach at + 1.
void put16(Bytes &b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// A DNS message with one question (type A) and, for a response, one A record.
Bytes dns(unsigned id, bool response, const std::string &name, unsigned questions = 1) {
  Bytes m(12, 0);
  put16(m, 0, id);
  // 0x01 asks for recursion; a response adds the top bit, 0x80, which is what tells it from a
  // query. In the next byte 0x80 says that recursion is available.
  m[2] = response ? 0x81 : 0x01;
  m[3] = response ? 0x80 : 0x00;
  put16(m, 4, questions);
  put16(m, 6, response ? 1 : 0);
  if (questions > 0) {
    std::size_t start = 0;
    // Turns the dotted name into labels with a length byte in front: "a.test" becomes 1, a, 4,
    // test, and the 0 after the loop ends it. The last label has no dot, so its end is the end of
    // the name, and start then moves past name.size() and stops the loop.
    while (start <= name.size()) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      m.push_back(static_cast<std::uint8_t>(dot - start));
      m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    m.push_back(0);
    m.insert(m.end(), {0, 1, 0, 1});
  }
  // The record's name is a pointer to offset 12, the question name right behind the header. Then
  // come type A, class IN, a TTL of 60, the length 4 and the address, whose last byte is 7.
  if (response) m.insert(m.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 18, 7, 7});
  return m;
}

// An IPv4 or IPv6 UDP packet, chosen by the form of the addresses.
Bytes ip_udp(const char *src, unsigned sport, const char *dst, unsigned dport, const Bytes &payload) {
  Bytes u(8);
  put16(u, 0, sport);
  put16(u, 2, dport);
  // The UDP length counts its own 8 header bytes. The checksum behind it stays 0, as does the one
  // in the IPv4 header below, so these packets serve only code that does not verify them.
  put16(u, 4, static_cast<unsigned>(payload.size() + 8));
  u.insert(u.end(), payload.begin(), payload.end());
  const auto s = lists_test::addr(src);
  const auto d = lists_test::addr(dst);
  Bytes p;
  // Only the source decides the family, so both addresses must be of the same one.
  if (lists_test::family_of(src) == 4) {
    p.assign(20, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<unsigned>(20 + u.size()));
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], s.data(), 4);
    std::memcpy(&p[16], d.data(), 4);
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    // IPv6 gives the length without its 40-byte header, while the IPv4 total length above includes
    // its 20.
    put16(p, 4, static_cast<unsigned>(u.size()));
    p[6] = 17;
    p[7] = 64;
    std::memcpy(&p[8], s.data(), 16);
    std::memcpy(&p[24], d.data(), 16);
  }
  p.insert(p.end(), u.begin(), u.end());
  return p;
}

constexpr const char *CLIENT = "198.18.100.2";
constexpr const char *RESOLVER = "198.18.1.2";

// Owns a table of its own, so a test that makes a new one for each case carries no query over.
// Both calls return 1 when the packet was noted or matched, and 0 otherwise.
struct Table {
  std::unique_ptr<DnsQueryTable> t = std::make_unique<DnsQueryTable>();
  int note(const Bytes &p, std::uint64_t now) { return dns_query_note(t.get(), p.data(), p.size(), now); }
  int answered(const Bytes &p, std::uint64_t now) { return dns_query_answered(t.get(), p.data(), p.size(), now); }
};

}  // namespace

TEST(ListsDnsQuery, OnlyTheAnswerToANotedQueryCounts) {
  struct Case {
    const char *what;
    Bytes answer;
    std::uint64_t at;
    int result;
  };
  const std::string name = "www.example.test";
  // The query is noted at 100, so the window reaches to 110 inclusive, and 99 and 111 fall
  // outside. Apart from the truncated one, each refused answer differs from the right one in a
  // single respect. The mapped IPv6 addresses carry the same IPv4 numbers, so only the family
  // keeps them apart.
  const Case cases[] = {
      {"the answer", ip_udp(RESOLVER, 53, CLIENT, 40000, dns(0x1234, true, name)), 100, 1},
      {"the answer at the end of the window", ip_udp(RESOLVER, 53, CLIENT, 40000, dns(0x1234, true, name)), 110, 1},
      {"the name in other letter case", ip_udp(RESOLVER, 53, CLIENT, 40000, dns(0x1234, true, "WWW.Example.TEST")),
       100, 1},
      {"after the window", ip_udp(RESOLVER, 53, CLIENT, 40000, dns(0x1234, true, name)), 111, 0},
      {"before the query", ip_udp(RESOLVER, 53, CLIENT, 40000, dns(0x1234, true, name)), 99, 0},
      {"another resolver", ip_udp("198.18.1.3", 53, CLIENT, 40000, dns(0x1234, true, name)), 100, 0},
      {"another port of the client", ip_udp(RESOLVER, 53, CLIENT, 40001, dns(0x1234, true, name)), 100, 0},
      {"another id", ip_udp(RESOLVER, 53, CLIENT, 40000, dns(0x1235, true, name)), 100, 0},
      {"another name", ip_udp(RESOLVER, 53, CLIENT, 40000, dns(0x1234, true, "www.example.tes")), 100, 0},
      {"no question", ip_udp(RESOLVER, 53, CLIENT, 40000, dns(0x1234, true, name, 0)), 100, 0},
      {"not from port 53", ip_udp(RESOLVER, 5353, CLIENT, 40000, dns(0x1234, true, name)), 100, 0},
      {"a query, not an answer", ip_udp(RESOLVER, 53, CLIENT, 40000, dns(0x1234, false, name)), 100, 0},
      {"IPv6 from the same numbers", ip_udp("::ffff:198.18.1.2", 53, "::ffff:198.18.100.2", 40000,
                                            dns(0x1234, true, name)),
       100, 0},
      {"truncated", Bytes(30, 0x45), 100, 0},
  };
  for (const auto &c : cases) {
    Table t;
    // Noted anew for every case, since a matched answer uses the query up.
    ASSERT_EQ(t.note(ip_udp(CLIENT, 40000, RESOLVER, 53, dns(0x1234, false, name)), 100), 1);
    EXPECT_EQ(t.answered(c.answer, c.at), c.result) << c.what;
    // One answer per query: the same answer again finds nothing.
    EXPECT_EQ(t.answered(c.answer, c.at), 0) << c.what;
  }
}

TEST(ListsDnsQuery, WhatIsNotedAsAQuery) {
  struct Case {
    const char *what;
    Bytes packet;
    int result;
  };
  // The short message has 11 bytes, one less than a DNS header, and the 40 zero bytes have neither
  // 4 nor 6 as IP version.
  const Case cases[] = {
      {"IPv4 query", ip_udp(CLIENT, 40000, RESOLVER, 53, dns(1, false, "a.test")), 1},
      {"IPv6 query", ip_udp("fd00::2", 40000, "fd00::53", 53, dns(1, false, "a.test")), 1},
      {"to another port", ip_udp(CLIENT, 40000, RESOLVER, 5353, dns(1, false, "a.test")), 0},
      {"a response going out", ip_udp(CLIENT, 40000, RESOLVER, 53, dns(1, true, "a.test")), 0},
      {"no question", ip_udp(CLIENT, 40000, RESOLVER, 53, dns(1, false, "a.test", 0)), 0},
      {"short message", ip_udp(CLIENT, 40000, RESOLVER, 53, Bytes(11, 0)), 0},
      {"not IP", Bytes(40, 0), 0},
  };
  for (const auto &c : cases) {
    Table t;
    EXPECT_EQ(t.note(c.packet, 5), c.result) << c.what;
  }
  // Without a table both calls must return 0 and not touch it; the packet is a good query, so the
  // missing table is the only reason.
  EXPECT_EQ(dns_query_note(nullptr, cases[0].packet.data(), cases[0].packet.size(), 5), 0);
  EXPECT_EQ(dns_query_answered(nullptr, cases[0].packet.data(), cases[0].packet.size(), 5), 0);
  Table t;
  EXPECT_EQ(t.note(Bytes{}, 5), 0);
  // IPv6 round trip.
  ASSERT_EQ(t.note(ip_udp("fd00::2", 41000, "fd00::53", 53, dns(9, false, "six.test")), 5), 1);
  EXPECT_EQ(t.answered(ip_udp("fd00::53", 53, "fd00::2", 41000, dns(9, true, "six.test")), 6), 1);
}

TEST(ListsDnsQuery, AFullTableForgetsTheOldestQuery) {
  Table t;
  // Runs one past the number of slots, so the last note has to push one out. All are noted at time
  // 1 and differ only in the id, so the oldest is the one noted first and not the one with the
  // lowest time: id 0 is gone, while 1 and the newest remain. The ids have 16 bits, so the number
  // of slots must stay below 65536 for them to differ.
  for (unsigned i = 0; i <= DNS_QUERY_SLOTS; ++i)
    ASSERT_EQ(t.note(ip_udp(CLIENT, 40000, RESOLVER, 53, dns(i, false, "q.test")), 1), 1);
  EXPECT_EQ(t.answered(ip_udp(RESOLVER, 53, CLIENT, 40000, dns(0, true, "q.test")), 2), 0);
  EXPECT_EQ(t.answered(ip_udp(RESOLVER, 53, CLIENT, 40000, dns(1, true, "q.test")), 2), 1);
  EXPECT_EQ(t.answered(ip_udp(RESOLVER, 53, CLIENT, 40000, dns(DNS_QUERY_SLOTS, true, "q.test")), 2), 1);
}

TEST(ListsDnsQuery, AMatchedAnswerIsAlsoASnoopableAnswer) {
  Table t;
  const Bytes q = ip_udp(CLIENT, 40000, RESOLVER, 53, dns(7, false, "w.test"));
  const Bytes a = ip_udp(RESOLVER, 53, CLIENT, 40000, dns(7, true, "w.test"));
  ASSERT_EQ(t.note(q, 1), 1);
  ASSERT_EQ(t.answered(a, 1), 1);
  int calls = 0;
  // Captures nothing, so that it can be passed as a plain function pointer; the counter travels
  // through ctx instead.
  auto cb = [](const char *n, const std::uint8_t *addr, int family, std::uint32_t ttl, void *ctx) {
    EXPECT_STREQ(n, "w.test");
    EXPECT_EQ(family, 4);
    EXPECT_EQ(ttl, 60u);
    EXPECT_EQ(addr[3], 7);
    ++*static_cast<int *>(ctx);
  };
  EXPECT_EQ(dns_snoop_packet(a.data(), a.size(), cb, &calls), 0);
  // One A record gives one call. Without this count the checks inside the callback would pass even
  // if it never ran.
  EXPECT_EQ(calls, 1);
}
