// The TUN offload's segmenter and coalescer on crafted packets: every packet they make is
// compared byte for byte with one built independently (tests/hostnet/packet_craft.h,
// with its own checksum), and what the coalescer joins is cut apart again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "hostnet/tun_offload.h"
#include "hostnet_test_util.h"
#include "offload_cases.h"
#include "packet_craft.h"

namespace {

using namespace offload_test;

// Runs a whole frame, virtio-net header and packet, through begin and next, and returns copies of
// the packets that come out. They are copied because p may point into buf, which the next call
// uses again. 70000 bytes hold even the longest IPv4 packet, 65535. rc_out gets the code of the
// step that refused, or 0 once all is cut; segments made before a failure are still returned.
std::vector<Bytes> split_all(Bytes f, int *rc_out = nullptr) {
  vpn::TunSplit s;
  std::vector<Bytes> out;
  int rc = vpn::tun_split_begin(&s, f.data(), f.size());
  if (rc_out != nullptr) *rc_out = rc;
  if (rc != 0) return out;
  std::vector<std::uint8_t> buf(70000);
  const std::uint8_t *p = nullptr;
  std::size_t n = 0;
  while ((rc = vpn::tun_split_next(&s, buf, &p, &n)) == 1) out.emplace_back(p, p + n);
  if (rc_out != nullptr) *rc_out = rc;
  return out;
}

TEST(TunSplit, CutsLikeTheKernel) {
  for (const SplitCase &c : SPLIT_CASES) {
    SCOPED_TRACE(c.name);
    const Bytes payload = pattern(c.payload, 7);
    const auto got = split_all(super_frame(c.shape, payload, c.gso));
    PacketShape s = c.shape;
    // Comparing the whole vectors checks the number and order of the segments as well as their
    // bytes, so a cut that stops early fails here although split_all's code is not looked at.
    EXPECT_EQ(got, expected_segments(s, payload, c.gso));
    for (const Bytes &g : got) {
      // Verified from the segment's own bytes, so finding a wrong sum does not rest on
      // expected_segments alone.
      EXPECT_TRUE(ref_ip4_ok(g));
      EXPECT_TRUE(ref_l4_ok(g));
    }
  }
}

// A segment whose sum is 0xffff: TCP keeps the checksum 0 the fold gives, UDP sends
// 0xffff, as the kernel's segmentation does.
TEST(TunSplit, ZeroChecksumForms) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    PacketShape s;
    s.udp = udp;
    const std::size_t gso = 1000;
    const Bytes payload = zero_sum_payload(s);
    const auto got = split_all(super_frame(s, payload, gso));
    // The payload is made so that the middle one of the three segments sums to 0xffff, whose
    // complement is 0. In UDP over IPv4 a checksum field of 0 means that none was computed, which
    // is why the two protocols differ here.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(get16(got[1], csum_at(got[1])), udp ? 0xffff : 0x0000);
    EXPECT_TRUE(ref_l4_ok(got[1]));
    EXPECT_EQ(got, expected_segments(s, payload, gso));
  }
}

// A packet without segmentation whose checksum the kernel left to the device.
TEST(TunSplit, CompletesPendingChecksum) {
  for (bool udp : {false, true}) {
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(std::string(udp ? "udp" : "tcp") + (v6 ? "6" : "4"));
      PacketShape s;
      s.udp = udp;
      s.v6 = v6;
      Bytes payload = pattern(700, 9);
      const Bytes want = make_packet(s, payload);
      const Bytes partial = make_packet(s, payload, true);
      Vnet v;
      // Flag 1 is virtio's request to complete the checksum. csum_start counts from the start of
      // the packet, not of the frame, and csum_offset is the place of the field in the transport
      // header: 6 in UDP, 16 in TCP.
      v.flags = 1;
      v.csum_start = static_cast<std::uint16_t>(l4_of(partial));
      v.csum_offset = udp ? 6 : 16;
      EXPECT_EQ(split_all(frame(v, partial)), std::vector<Bytes>{want});
      // Without the flag the packet is passed as it is.
      EXPECT_EQ(split_all(frame(Vnet{}, partial)), std::vector<Bytes>{partial});
      // A sum of 0xffff is completed as 0xffff, TCP included.
      make_sum_ffff(s, &payload, 20);
      // The payload has changed, so the packet is built again; v still fits, because it depends on
      // the headers only.
      Bytes p = make_packet(s, payload, true);
      const auto got = split_all(frame(v, p));
      ASSERT_EQ(got.size(), 1u);
      // Unlike a cut segment, a completed TCP packet carries 0xffff and not 0. In ones' complement
      // both stand for zero, so a receiver's sum comes out right with either.
      EXPECT_EQ(get16(got[0], csum_at(got[0])), 0xffff);
      EXPECT_TRUE(ref_l4_ok(got[0]));
    }
  }
}

TEST(TunSplit, RefusesWhatItCannotCut) {
  const Bytes payload = pattern(3000, 1);
  const Bytes good = super_frame(PacketShape{}, payload, 1000);
  PacketShape s6;
  s6.v6 = true;
  const Bytes good6 = super_frame(s6, payload, 1000);
  struct Bad {
    const char *name;
    std::function<void(Bytes &)> spoil;
    bool v6;
  };
  // Offsets include the 10 bytes of virtio header: the IP header starts at 10, TCP over IPv4 at
  // 30, and what follows an IPv6 header at 50. The right total length is f.size() - 10, so the two
  // length cases are one byte off each way. Cases that leave only a part of the packet also set
  // its length field to match, so that a plain length mismatch is not the reason for the refusal:
  // with 0x4f the packet has 40 bytes and says so, but claims a header of 60.
  const Bad cases[] = {
      {"header only", [](Bytes &f) { f.resize(10); }, false},
      {"header cut", [](Bytes &f) { f.resize(7); }, false},
      {"unknown gso type", [](Bytes &f) { f[1] = 3; }, false},
      {"gso size 0", [](Bytes &f) { f[4] = f[5] = 0; }, false},
      {"tcp4 type on an IPv6 packet", [](Bytes &f) { f[1] = 1; }, true},
      {"total length too long", [](Bytes &f) { set16(f, 12, static_cast<std::uint16_t>(f.size() - 9)); }, false},
      {"total length too short", [](Bytes &f) { set16(f, 12, static_cast<std::uint16_t>(f.size() - 11)); }, false},
      {"header length below 20", [](Bytes &f) { f[10] = 0x44; }, false},
      {"header length past the end", [](Bytes &f) { f[10] = 0x4f; f.resize(50); set16(f, 12, 40); }, false},
      {"fragment", [](Bytes &f) { f[16] |= 0x20; }, false},
      {"fragment offset", [](Bytes &f) { f[17] = 1; }, false},
      {"not TCP", [](Bytes &f) { f[19] = 17; }, false},
      {"TCP header below 20", [](Bytes &f) { f[30 + 12] = 0x40; }, false},
      {"TCP header past the end", [](Bytes &f) { f[30 + 12] = 0xf0; f.resize(70); set16(f, 12, 60); }, false},
      {"packet too short for TCP", [](Bytes &f) { f.resize(40); set16(f, 12, 30); }, false},
      {"payload length wrong", [](Bytes &f) { set16(f, 14, 100); }, true},
      {"extension header past the end", [](Bytes &f) { f[16] = 0; f.resize(54); set16(f, 14, 4); }, true},
      {"extension header length past the end", [](Bytes &f) { f[16] = 60; f[51] = 200; }, true},
      {"extension headers without TCP", [](Bytes &f) { f[16] = 60; f[50] = 17; f[51] = 0; }, true},
  };
  for (const Bad &b : cases) {
    SCOPED_TRACE(b.name);
    Bytes f = b.v6 ? good6 : good;
    b.spoil(f);
    // Starts as 0, so the -1 expected below can only come from the splitter, be it from begin or
    // from next.
    int rc = 0;
    (void)split_all(f, &rc);
    EXPECT_EQ(rc, -1);
  }
  // A pending checksum outside the packet.
  Bytes plain = frame(Vnet{}, make_packet(PacketShape{}, payload, true));
  // The packet has 20 + 32 + 3000 = 3052 bytes. From 3050 the sum would start inside it but the
  // checksum field, at 3066, would lie outside; 3100 is already past the end.
  for (std::uint16_t start : {std::uint16_t(3050), std::uint16_t(3100)}) {
    Bytes f = plain;
    f[0] = 1;
    std::memcpy(f.data() + 6, &start, 2);
    std::uint16_t off = 16;
    std::memcpy(f.data() + 8, &off, 2);
    int rc = 0;
    (void)split_all(f, &rc);
    EXPECT_EQ(rc, -1) << start;
  }
  // Room for the first segment only.
  vpn::TunSplit s;
  Bytes f = good;
  ASSERT_EQ(vpn::tun_split_begin(&s, f.data(), f.size()), 0);
  // Exactly one full segment: 52 bytes of headers and 1000 of payload.
  std::vector<std::uint8_t> out(1052);
  const std::uint8_t *p = nullptr;
  std::size_t n = 0;
  EXPECT_EQ(vpn::tun_split_next(&s, out, &p, &n), 1);
  EXPECT_EQ(n, 1052u);
  // One byte too few gives -1 but must not use up the segment: the two calls after it still return
  // the second and third of the three, and only then comes 0.
  EXPECT_EQ(vpn::tun_split_next(&s, std::span<std::uint8_t>(out.data(), 1051), &p, &n), -1);
  EXPECT_EQ(vpn::tun_split_next(&s, out, &p, &n), 1);
  EXPECT_EQ(vpn::tun_split_next(&s, out, &p, &n), 1);
  EXPECT_EQ(vpn::tun_split_next(&s, out, &p, &n), 0);
}

using hostnet_test::Pipe;

TEST(TunReader, PlainAndOffloadReads) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  // The first part takes the raw read, and the 8 KiB behind it are the room for the segments cut
  // from it.
  std::vector<std::uint8_t> buf(vpn::TUN_OFFLOAD_READ_MAX + 8 * 1024);
  vpn::TunReader r;
  vpn::tun_reader_init(&r, p.r, buf);
  EXPECT_FALSE(r.vnet);  // a pipe is no offload TUN
  const Bytes pkt = make_packet(PacketShape{}, pattern(100, 2));
  ASSERT_EQ(::write(p.w, pkt.data(), pkt.size()), static_cast<ssize_t>(pkt.size()));
  const std::uint8_t *q = nullptr;
  std::size_t n = 0;
  ASSERT_EQ(vpn::tun_reader_read(&r), 0);
  ASSERT_EQ(vpn::tun_reader_next(&r, &q, &n), 1);
  EXPECT_EQ(Bytes(q, q + n), pkt);
  EXPECT_EQ(vpn::tun_reader_next(&r, &q, &n), 0);
  // Nothing to read at the moment is -2, which the caller can tell from the -1 for end of file
  // below.
  EXPECT_EQ(vpn::tun_reader_read(&r), -2);

  // As an offload TUN: the segments of one read all stay valid until the next read.
  r.vnet = true;
  const Bytes payload = pattern(5000, 4);
  const Bytes f = super_frame(PacketShape{}, payload, 1228);
  // A pipe keeps no packet boundaries, so each frame is written only after the one before it has
  // been read; two waiting together could arrive as one read.
  ASSERT_EQ(::write(p.w, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  ASSERT_EQ(vpn::tun_reader_read(&r), 0);
  // Holds pointers and not copies, on purpose: the bytes are compared only after the last next, so
  // a segment that overwrote an earlier one would show. 5000 bytes at 1228 make five segments,
  // 5260 bytes with headers, which fit into the 8 KiB.
  std::vector<std::pair<const std::uint8_t *, std::size_t>> got;
  while (vpn::tun_reader_next(&r, &q, &n) == 1) got.emplace_back(q, n);
  const auto want = expected_segments(PacketShape{}, payload, 1228);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Bytes(got[i].first, got[i].first + got[i].second), want[i]);
  EXPECT_EQ(r.dropped, 0u);

  // Room behind the read for five segments of a larger packet: the rest is counted.
  const Bytes big = super_frame(PacketShape{}, pattern(20000, 5), 1228);
  ASSERT_EQ(::write(p.w, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ASSERT_EQ(vpn::tun_reader_read(&r), 0);
  int count = 0;
  while (vpn::tun_reader_next(&r, &q, &n) == 1) ++count;
  EXPECT_EQ(count, 6);  // 6 x 1280 bytes fit into 8 KiB
  // dropped counts the frame once, not its lost segments: 20000 bytes at 1228 would make 17, and
  // 11 of them are missing here.
  EXPECT_EQ(r.dropped, 1u);

  // A frame that cannot be cut yields nothing, and the reader goes on.
  Bytes bad = f;
  bad[1] = 3;
  ASSERT_EQ(::write(p.w, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  ASSERT_EQ(vpn::tun_reader_read(&r), 0);
  EXPECT_EQ(vpn::tun_reader_next(&r, &q, &n), 0);
  EXPECT_EQ(r.dropped, 2u);
  ::close(p.w);
  p.w = -1;
  // With no writer left, the empty pipe reports end of file instead of "try again", hence -1 and
  // not -2.
  EXPECT_EQ(vpn::tun_reader_read(&r), -1);  // end of file
}

// --- the coalescer, writing to a datagram socket in place of the TUN

struct Dgram {
  // The coalescer writes to a and the test reads from b. Datagrams keep their boundaries, so one
  // write comes out as one frame, as on a TUN. Both stay -1 if socketpair fails, which the tests
  // check through a.
  int a = -1, b = -1;
  Dgram() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
      // Nobody reads b until take(), and a write to a full non-blocking socket fails instead of
      // waiting, so the queue should hold all frames of a test. The system may grant less, and the
      // result is not checked.
      int big = 4 << 20;
      (void)::setsockopt(a, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      (void)::setsockopt(b, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
  }
  ~Dgram() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  // Empties the socket without waiting: recv fails once nothing is queued, and that ends the loop.
  // With nothing written the result is empty.
  std::vector<Bytes> take() const {
    std::vector<Bytes> out;
    Bytes buf(70000);
    for (int i = 0; i < 10000; ++i) {
      const ssize_t n = ::recv(b, buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
};

// What the coalescer must write for a group of the packets: the packet itself behind an
// empty header, or the super-packet built from the first one's headers.
Bytes group_frame(const std::vector<Pkt> &pk, const std::vector<int> &g) {
  if (g.size() == 1) return frame(Vnet{}, pk[static_cast<std::size_t>(g[0])].bytes);
  const Pkt &head = pk[static_cast<std::size_t>(g[0])];
  PacketShape h = head.shape;
  // Segmentation leaves PSH on the last segment only, so the joined packet must take it from the
  // last packet of the group.
  h.flags = static_cast<std::uint8_t>(h.flags | (pk[static_cast<std::size_t>(g.back())].shape.flags & PSH));
  Bytes pay;
  for (int i : g) pay.insert(pay.end(), pk[static_cast<std::size_t>(i)].payload.begin(),
                             pk[static_cast<std::size_t>(i)].payload.end());
  const Bytes p = make_packet(h, pay, true);
  Vnet v;
  v.flags = 1;
  // 1 and 4 are virtio's types for TCP over IPv4 and IPv6. The bit 0x80 marks ECN: CWR then goes
  // on the first segment only when the packet is cut.
  v.gso_type = static_cast<std::uint8_t>((h.v6 ? 4 : 1) | ((h.flags & CWR) != 0 ? 0x80 : 0));
  v.hdr_len = static_cast<std::uint16_t>(p.size() - pay.size());
  // The first payload sets the size, and only the last may be shorter: 1000, 1000 and 300 bytes
  // joined with size 1000 are cut back into the same three.
  v.gso_size = static_cast<std::uint16_t>(head.payload.size());
  v.csum_start = static_cast<std::uint16_t>(l4_of(p));
  v.csum_offset = 16;
  return frame(v, p);
}

TEST(TunCoalescer, JoinsOnlyWhatTheKernelCutsBackTheSame) {
  for (const CoalesceCase &c : COALESCE_CASES) {
    SCOPED_TRACE(c.name);
    Dgram d;
    ASSERT_GE(d.a, 0);
    vpn::TunCoalescer co;
    // The last argument switches the virtio header on by hand, since a socket could not report it.
    ASSERT_EQ(vpn::tun_coalescer_init(&co, d.a, c.room, 1), 0);
    const auto pk = c.packets();
    for (const Pkt &p : pk) vpn::tun_coalescer_add(&co, p.bytes);
    // Packets still held for joining are written only now, so take() has to come after it.
    vpn::tun_coalescer_flush(&co);
    const auto got = d.take();
    ASSERT_EQ(got.size(), c.groups.size());
    std::size_t joined = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i], group_frame(pk, c.groups[i]));
      // Cut apart again, a group gives back its packets.
      std::vector<Bytes> want;
      for (int j : c.groups[i]) want.push_back(pk[static_cast<std::size_t>(j)].bytes);
      if (c.groups[i].size() > 1) {
        EXPECT_EQ(split_all(got[i]), want);
        joined += c.groups[i].size();
      }
    }
    // Counts the packets that went into joined groups, not the groups: groups of 3, 2 and 1 give
    // 5.
    EXPECT_EQ(co.coalesced, joined);
    EXPECT_EQ(co.failed, 0u);
    vpn::tun_coalescer_free(&co);
  }
}

TEST(TunCoalescer, PlainDescriptorWritesAtOnce) {
  Dgram d;
  ASSERT_GE(d.a, 0);
  vpn::TunCoalescer co;
  ASSERT_EQ(vpn::tun_coalescer_init(&co, d.a, vpn::TUN_COALESCE_ROOM, 0), 0);
  const auto pk = flow4({1000, 1000});
  vpn::tun_coalescer_add(&co, pk[0].bytes);
  // Taken before any flush: without the virtio header a packet is written by add itself, and with
  // no 10 bytes in front.
  auto got = d.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], pk[0].bytes);
  vpn::tun_coalescer_add(&co, pk[1].bytes);
  vpn::tun_coalescer_flush(&co);
  got = d.take();
  // Still one frame, so the flush had nothing left to write and did not repeat the packet.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], pk[1].bytes);
  vpn::tun_coalescer_free(&co);
  // A socket answers no TUN question: plain.
  ASSERT_EQ(vpn::tun_coalescer_init(&co, d.a), 0);
  EXPECT_FALSE(co.vnet);
  EXPECT_EQ(vpn::tun_vnet_enabled(d.a), -1);
}

}  // namespace
