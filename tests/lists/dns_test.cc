// DNS snooping: real answers captured from dnsmasq (fixtures/), wrapped in IPv4 and IPv6
// packets built here, and messages corrupted on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lists/lists.h"
#include "lists_helpers.h"

using namespace vpn;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Answer {
  std::string name;
  Bytes address;
  int family;
  std::uint32_t ttl;
};

// Serves as the parser's callback, with ctx pointing at the test's vector. Name and address are
// copied, so they can be checked after the message buffer is gone. Calls that pass a null ctx
// count on being refused before this runs.
void collect(const char *name, const std::uint8_t *a, int family, std::uint32_t ttl, void *ctx) {
  auto *v = static_cast<std::vector<Answer> *>(ctx);
  v->push_back({name, Bytes(a, a + (family == 4 ? 4 : 16)), family, ttl});
}

Bytes fixture(const char *name) {
  const std::string p = std::string(VPN_SOURCE_DIR) + "/tests/lists/fixtures/" + name;
  Bytes b;
  std::FILE *f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return b;
  int c;
  while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  return b;
}

void put16(Bytes &b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Packets are sized once and filled in place: GCC 12 at -O3 reports false array-bounds
// alarms inside vector::insert when a header vector grows by its payload.
Bytes udp(const Bytes &payload, unsigned sport, unsigned dport) {
  Bytes u(8 + payload.size(), 0);
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, static_cast<unsigned>(payload.size() + 8));
  std::copy(payload.begin(), payload.end(), u.begin() + 8);
  return u;
}

// The defaults make an unfragmented UDP packet: protocol 17, and 0x4000 is the don't-fragment bit
// with offset 0. Tests pass other values to make a fragment or another protocol. The header
// checksum stays zero.
Bytes ipv4(const Bytes &l4, std::uint8_t proto = 17, unsigned frag = 0x4000) {
  Bytes p(20 + l4.size(), 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<unsigned>(20 + l4.size()));
  put16(p, 6, frag);
  p[8] = 64;
  p[9] = proto;
  p[12] = 198, p[13] = 18, p[14] = 0, p[15] = 53;
  p[16] = 198, p[17] = 18, p[18] = 0, p[19] = 2;
  std::copy(l4.begin(), l4.end(), p.begin() + 20);
  return p;
}

// IPv6 with the given chain of extension headers (each 8 bytes) before UDP.
Bytes ipv6(const Bytes &l4, const std::vector<std::uint8_t> &chain = {}) {
  const std::size_t ext = 8 * chain.size();
  Bytes p(40 + ext + l4.size(), 0);
  p[0] = 0x60;
  put16(p, 4, static_cast<unsigned>(ext + l4.size()));
  p[6] = chain.empty() ? 17 : chain[0];
  p[7] = 64;
  // The first byte of each extension header names what follows it, and the last one names UDP. For
  // the chain {60, 44}, p[6] is 60, p[40] is 44 and p[48] is 17. The length byte after it stays 0,
  // which stands for a header of 8 bytes.
  for (std::size_t i = 0; i < chain.size(); ++i) p[40 + 8 * i] = i + 1 < chain.size() ? chain[i + 1] : 17;
  std::copy(l4.begin(), l4.end(), p.begin() + static_cast<std::ptrdiff_t>(40 + ext));
  return p;
}

int snoop(const Bytes &p, std::vector<Answer> *out) { return dns_snoop_packet(p.data(), p.size(), collect, out); }

}  // namespace

TEST(ListsDns, CnameThenAddressCountsForTheQuestion) {
  struct Case {
    const char *file;
    const char *name;
    const char *address;
  } cases[] = {{"cname_a.bin", "www.example.test", "198.18.7.7"},
               {"cname_aaaa.bin", "www.example.test", "2001:db8::7"},
               {"mixed_case_a.bin", "mixed.case.test", "198.18.9.9"},
               {"bypass_a.bin", "cdn.bypass.example.test", "203.0.113.5"}};
  for (const auto &c : cases) {
    const Bytes m = fixture(c.file);
    ASSERT_FALSE(m.empty()) << c.file;
    std::vector<Answer> got;
    EXPECT_EQ(dns_parse_answers(m.data(), m.size(), collect, &got), 0) << c.file;
    // One answer only: a CNAME record on the way to the address is not reported, and the address
    // carries the name that was asked for, not the alias target.
    ASSERT_EQ(got.size(), 1u) << c.file;
    EXPECT_EQ(got[0].name, c.name);
    const int fam = lists_test::family_of(c.address);
    EXPECT_EQ(got[0].family, fam);
    auto want = lists_test::addr(c.address);
    EXPECT_EQ(got[0].address, Bytes(want.begin(), want.begin() + (fam == 4 ? 4 : 16)));
    EXPECT_EQ(got[0].ttl, 300u);
  }
}

TEST(ListsDns, SeveralAnswersAndNone) {
  std::vector<Answer> got;
  const Bytes multi = fixture("multi_a.bin");
  EXPECT_EQ(dns_parse_answers(multi.data(), multi.size(), collect, &got), 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].address, (Bytes{198, 18, 8, 3}));
  got.clear();
  const Bytes nx = fixture("nxdomain.bin");
  EXPECT_EQ(dns_parse_answers(nx.data(), nx.size(), collect, &got), 0);
  const Bytes q = fixture("query_a.bin");
  EXPECT_EQ(dns_parse_answers(q.data(), q.size(), collect, &got), 0);  // a query is ignored
  EXPECT_TRUE(got.empty());
}

TEST(ListsDns, CountLimits) {
  const Bytes base = fixture("multi_a.bin");
  struct Case {
    unsigned qd, an;
    int rc;
  } cases[] = {{9, 3, -1}, {1, 129, -1}, {1, 128, -1}};
  // 128 answers are allowed, but this message then runs out of bytes.
  for (const auto &c : cases) {
    Bytes m = base;
    put16(m, 4, c.qd);
    put16(m, 6, c.an);
    std::vector<Answer> got;
    EXPECT_EQ(dns_parse_answers(m.data(), m.size(), collect, &got), c.rc) << c.qd << "/" << c.an;
    // A count over its limit is refused before any answer is handed out. With 1/128 the count is
    // allowed, so the real answers may reach the callback before the bytes run out, and got is
    // left unchecked.
    if (c.qd > 8 || c.an > 128) {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(ListsDns, NoQuestionUsesOwnerName) {
  // Header, no question, one A record owned by "a.test".
  Bytes m = {0x00, 0x01, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'A', 4, 't', 'e', 's', 't', 0,
             0,    1,    0,    1,    0, 0, 0, 9, 0, 4, 198, 18, 0, 9};
  std::vector<Answer> got;
  EXPECT_EQ(dns_parse_answers(m.data(), m.size(), collect, &got), 0);
  ASSERT_EQ(got.size(), 1u);
  // With no question to take the name from, the record's owner is used, and the capital A in the
  // message comes out in lower case.
  EXPECT_EQ(got[0].name, "a.test");
  EXPECT_EQ(got[0].ttl, 9u);
  // Class CH and an A record of 5 bytes are stepped over.
  Bytes ch = m;
  // This is the low byte of the class: 12 header bytes, 8 bytes of name and 2 of type come first,
  // which puts the class at 22 and 23.
  ch[23] = 3;
  got.clear();
  EXPECT_EQ(dns_parse_answers(ch.data(), ch.size(), collect, &got), 0);
  EXPECT_TRUE(got.empty());
}

TEST(ListsDns, EveryTruncationIsRejected) {
  for (const char *file : {"cname_a.bin", "cname_aaaa.bin", "multi_a.bin"}) {
    const Bytes m = fixture(file);
    for (std::size_t n = 0; n < m.size(); ++n) {
      std::vector<Answer> got;
      const int rc = dns_parse_answers(m.data(), n, collect, &got);
      EXPECT_EQ(rc, -1) << file << " cut to " << n;
      // Answers before the cut stand; the cut one never appears.
      if (std::string(file) != "multi_a.bin") {
        EXPECT_TRUE(got.empty()) << file << " cut to " << n;
      }
    }
  }
  EXPECT_EQ(dns_parse_answers(nullptr, 12, collect, nullptr), -1);
  const Bytes m = fixture("cname_a.bin");
  EXPECT_EQ(dns_parse_answers(m.data(), m.size(), nullptr, nullptr), -1);
}

TEST(ListsDns, ReadNameCompressionAndLimits) {
  char name[DNS_NAME_SIZE];
  std::size_t next = 0;
  const Bytes m = fixture("cname_a.bin");
  // The answers' owners are pointers: to the question (0x0c) and to the CNAME target.
  ASSERT_EQ(dns_read_name(m.data(), m.size(), 0x22, name, &next), 0);
  EXPECT_STREQ(name, "www.example.test");
  EXPECT_EQ(next, 0x24u);  // just past the first pointer
  // The CNAME record starts at 0x22. After its 2-byte owner come 10 bytes of type, class, TTL and
  // length, so its target is at 0x2e, takes 21 bytes (1+6+1+7+1+4+1) and ends at 0x43, where the
  // next owner stands.
  ASSERT_EQ(dns_read_name(m.data(), m.size(), 0x43, name, &next), 0);
  EXPECT_STREQ(name, "target.example.test");
  EXPECT_EQ(next, 0x45u);
  ASSERT_EQ(dns_read_name(m.data(), m.size(), 0x2e, name, &next), 0);
  EXPECT_EQ(next, 0x2e + 21u);
  ASSERT_EQ(dns_read_name(m.data(), m.size(), 12, name, &next), 0);
  EXPECT_STREQ(name, "www.example.test");
  EXPECT_EQ(next, 30u);

  // A chain of k pointers, each to the next, ending at the name "a".
  auto chain = [](int k) {
    // The first twelve bytes take the header's place, so the first pointer is at 12 and pointer i
    // leads to 12 + 2 * (i + 1). With k = 64 the last one leads to 140, where the name starts.
    Bytes b(12, 0);
    for (int i = 0; i < k; ++i) {
      const unsigned target = static_cast<unsigned>(12 + 2 * (i + 1));
      b.push_back(static_cast<std::uint8_t>(0xC0 | (target >> 8)));
      b.push_back(static_cast<std::uint8_t>(target));
    }
    b.insert(b.end(), {1, 'a', 0});
    return b;
  };
  // The reader follows 64 jumps and refuses 65. Whatever the number of jumps, next is 14, just
  // past the pointer at 12 where reading began.
  Bytes ok = chain(64), over = chain(65);
  EXPECT_EQ(dns_read_name(ok.data(), ok.size(), 12, name, &next), 0);
  EXPECT_STREQ(name, "a");
  EXPECT_EQ(next, 14u);
  EXPECT_EQ(dns_read_name(over.data(), over.size(), 12, name, &next), -1);
  Bytes loop(12, 0);
  loop.insert(loop.end(), {0xC0, 12});
  EXPECT_EQ(dns_read_name(loop.data(), loop.size(), 12, name, &next), -1);

  // 255 characters fit, 256 do not.
  auto long_name = [](std::size_t last) {
    Bytes b(12, 0);
    for (int i = 0; i < 3; ++i) {
      b.push_back(63);
      b.insert(b.end(), 63, 'x');
    }
    b.push_back(static_cast<std::uint8_t>(last));
    b.insert(b.end(), last, 'y');
    b.push_back(0);
    return b;
  };
  // Four labels of 63 and three dots make 4 * 63 + 3 = 255. The limit is on the text, without a
  // final dot, and DNS_NAME_SIZE must leave room for the terminating zero as well.
  Bytes fits = long_name(63), too_long = long_name(63);
  too_long.insert(too_long.end() - 1, {1, 'z'});  // one more label: 255 + 2
  EXPECT_EQ(dns_read_name(fits.data(), fits.size(), 12, name, &next), 0);
  EXPECT_EQ(std::strlen(name), 255u);
  EXPECT_EQ(dns_read_name(too_long.data(), too_long.size(), 12, name, &next), -1);

  struct Bad {
    const char *what;
    Bytes b;
    std::size_t off;
  } bad[] = {
      {"offset at end", {0}, 1},
      {"reserved 01", {0x41, 'a', 0}, 0},
      {"reserved 10", {0x81, 'a', 0}, 0},
      {"pointer cut", {0xC0}, 0},
      {"pointer past end", {0xC0, 0x09, 0}, 0},
      {"label past end", {3, 'a', 'b'}, 0},
      {"no terminator", {1, 'a'}, 0},
  };
  // These messages have no header, as the reader works on plain offsets. 0x41 and 0x81 have 01 and
  // 10 in their top two bits, which is neither a label (00) nor a pointer (11), and 0xC0 0x09
  // leads to offset 9 of a 3-byte message.
  for (const auto &c : bad) EXPECT_EQ(dns_read_name(c.b.data(), c.b.size(), c.off, name, &next), -1) << c.what;
  EXPECT_EQ(dns_read_name(nullptr, 4, 0, name, &next), -1);
}

TEST(ListsDns, SnoopIpv4) {
  const Bytes m = fixture("cname_a.bin");
  std::vector<Answer> got;
  EXPECT_EQ(snoop(ipv4(udp(m, 53, 40000)), &got), 0);
  EXPECT_EQ(snoop(ipv4(udp(m, 40000, 53)), &got), 0);
  EXPECT_EQ(got.size(), 2u);
  Bytes padded = ipv4(udp(m, 53, 1000));
  padded.insert(padded.end(), 16, 0xEE);  // bytes beyond the total length are not ours
  EXPECT_EQ(snoop(padded, &got), 0);
  EXPECT_EQ(got.size(), 3u);
  got.clear();

  // One thing is wrong in each packet. 0x2000 is more-fragments at offset 0, 0x0001 is an offset
  // of one 8-byte unit, and 19 bytes are one less than the shortest IPv4 header.
  struct Case {
    const char *what;
    Bytes p;
  } bad[] = {
      {"more fragments", ipv4(udp(m, 53, 1000), 17, 0x2000)},
      {"fragment offset", ipv4(udp(m, 53, 1000), 17, 0x0001)},
      {"tcp", ipv4(udp(m, 53, 1000), 6)},
      {"other ports", ipv4(udp(m, 5353, 1000))},
      {"short", Bytes(19, 0x45)},
  };
  for (const auto &c : bad) EXPECT_EQ(snoop(c.p, &got), -1) << c.what;
  Bytes p = ipv4(udp(m, 53, 1000));
  Bytes ihl = p;
  ihl[0] = 0x44;
  EXPECT_EQ(snoop(ihl, &got), -1);
  Bytes ihl_big = p;
  // 15 words are 60 bytes, more than the 50 that both the buffer and the total length then give.
  ihl_big[0] = 0x4F;
  ihl_big.resize(50);
  put16(ihl_big, 2, 50);
  EXPECT_EQ(snoop(ihl_big, &got), -1);  // header would run past the UDP header
  Bytes total_long = p;
  put16(total_long, 2, static_cast<unsigned>(p.size() + 1));
  EXPECT_EQ(snoop(total_long, &got), -1);
  Bytes total_short = p;
  put16(total_short, 2, 19);
  EXPECT_EQ(snoop(total_short, &got), -1);
  Bytes udp_long = p;
  put16(udp_long, 24, static_cast<unsigned>(p.size() - 20 + 1));
  EXPECT_EQ(snoop(udp_long, &got), -1);
  Bytes udp_short = p;
  put16(udp_short, 24, 7);
  EXPECT_EQ(snoop(udp_short, &got), -1);
  Bytes v5 = p;
  v5[0] = 0x55;
  EXPECT_EQ(snoop(v5, &got), -1);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(dns_snoop_packet(p.data(), 0, collect, &got), -1);
  EXPECT_EQ(dns_snoop_packet(nullptr, 10, collect, &got), -1);
  EXPECT_EQ(dns_snoop_packet(p.data(), p.size(), nullptr, nullptr), -1);
}

TEST(ListsDns, SnoopIpv6AndExtensionHeaders) {
  const Bytes m = fixture("cname_aaaa.bin");
  const Bytes u = udp(m, 53, 40000);
  // Header numbers: 0 is hop-by-hop, 60 destination options, 43 routing, 44 fragment and 50 ESP.
  // Up to four extension headers are walked; a fifth, a fragment header or an unknown one ends in
  // a refusal.
  struct Case {
    const char *what;
    std::vector<std::uint8_t> chain;
    int rc;
  } cases[] = {
      {"plain", {}, 0},
      {"hop-by-hop", {0}, 0},
      {"four headers", {0, 60, 43, 60}, 0},
      {"five headers", {0, 60, 43, 60, 60}, -1},
      {"fragment header", {44}, -1},
      {"destination then fragment", {60, 44}, -1},
      {"unknown header", {50}, -1},
  };
  for (const auto &c : cases) {
    std::vector<Answer> got;
    EXPECT_EQ(snoop(ipv6(u, c.chain), &got), c.rc) << c.what;
    EXPECT_EQ(got.size(), c.rc == 0 ? 1u : 0u) << c.what;
  }
  std::vector<Answer> got;
  Bytes over = ipv6(u, {60});
  // The length byte counts 8-byte units after the first one, so 200 claims (200 + 1) * 8 = 1608
  // bytes.
  over[41] = 200;  // the header would end past the packet
  EXPECT_EQ(snoop(over, &got), -1);
  Bytes plen = ipv6(u);
  put16(plen, 4, static_cast<unsigned>(u.size() + 1));
  EXPECT_EQ(snoop(plen, &got), -1);
  Bytes tiny(41, 0);  // an extension header needs more than 41 bytes
  tiny[0] = 0x60;
  // Payload length 1 with next header 0 announces a hop-by-hop header of which only the first byte
  // is there. Its length byte would be at 41, just outside the packet.
  tiny[5] = 1;
  tiny[6] = 0;
  EXPECT_EQ(snoop(tiny, &got), -1);
  EXPECT_TRUE(got.empty());
}

// Messages that really hold the counted questions and answers, so that only the limits
// (8 questions, 128 answers) can refuse them.
TEST(ListsDns, CountLimitsOnWholeMessages) {
  // Builds a message whose counts are true. Question i takes 12 bytes and asks for a.test, b.test
  // and so on. Each answer takes 16 bytes, an A record with TTL 60 whose address ends in its
  // index.
  auto message = [](unsigned qd, unsigned an) {
    Bytes m = {0x12, 0x34, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
    put16(m, 4, qd);
    put16(m, 6, an);
    for (unsigned i = 0; i < qd; ++i)
      m.insert(m.end(), {1, static_cast<std::uint8_t>('a' + i), 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
    for (unsigned i = 0; i < an; ++i)
      m.insert(m.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 18, static_cast<std::uint8_t>(i / 256),
                         static_cast<std::uint8_t>(i)});
    return m;
  };
  struct Case {
    unsigned qd, an;
    int rc;
    std::size_t answers;
  } cases[] = {{8, 1, 0, 1}, {9, 1, -1, 0}, {1, 128, 0, 128}, {1, 129, -1, 0}};
  for (const auto &c : cases) {
    const Bytes m = message(c.qd, c.an);
    std::vector<Answer> got;
    EXPECT_EQ(dns_parse_answers(m.data(), m.size(), collect, &got), c.rc) << c.qd << "/" << c.an;
    EXPECT_EQ(got.size(), c.answers) << c.qd << "/" << c.an;
    if (!got.empty()) {
      // Each answer's owner is a pointer to offset 12, the first question, so the name is a.test
      // even with 8 questions.
      EXPECT_EQ(got[0].name, "a.test");
    }
  }
}
