// Case tables shared by the TUN offload's unit tests and its tests against the kernel:
// super-packets to cut, and runs of packets to coalesce with the groups they must form.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "hostnet/tun_offload.h"
#include "packet_craft.h"

namespace offload_test {

// The shape and payload are the recipe, and bytes is the packet built from them. Changing either
// leaves bytes stale until remake runs.
struct Pkt {
  PacketShape shape;
  Bytes payload;
  Bytes bytes;
};

// Rebuilds the whole packet, checksums included, so any byte edited by hand is lost. Cases that
// damage bytes do so after the last remake.
inline void remake(Pkt &p) { p.bytes = make_packet(p.shape, p.payload); }

// A TCP flow's segments of the given payload sizes, sequence numbers and ids running on.
inline std::vector<Pkt> stream(PacketShape s, const std::vector<std::size_t> &sizes) {
  std::vector<Pkt> out;
  for (std::size_t n : sizes) {
    Pkt p{s, pattern(n, s.seq), {}};
    remake(p);
    out.push_back(p);
    // An empty segment leaves the sequence number where it is, while the id below still goes up by
    // one.
    s.seq += static_cast<std::uint32_t>(n);
    s.id = static_cast<std::uint16_t>(s.id + 1);
  }
  return out;
}

// The segments the kernel's segmentation makes of a super-packet, built one by one.
inline std::vector<Bytes> expected_segments(PacketShape s, const Bytes &payload, std::size_t gso) {
  std::vector<Bytes> out;
  const std::uint8_t flags = s.flags;
  std::size_t off = 0;
  // The test comes last so that an empty payload still gives one segment, headers only. For a
  // payload that is not empty, gso must be above zero or off would never advance.
  do {
    const std::size_t n = std::min(gso, payload.size() - off);
    // For example, 5000 bytes at 1228 start segments at 0, 1228, 2456, 3684 and 4912, and the last
    // one carries 88 bytes.
    const bool last = off + n >= payload.size();
    PacketShape e = s;
    e.flags = flags;
    if (!last) e.flags = static_cast<std::uint8_t>(e.flags & ~(FIN | PSH));
    if (off != 0) e.flags = static_cast<std::uint8_t>(e.flags & ~CWR);
    // The 32-bit sum may wrap: from 0xfffffc00 the second segment, at offset 1228, has sequence
    // number 204.
    e.seq = s.seq + static_cast<std::uint32_t>(off);
    // out.size() is still the index of this segment, since it is pushed afterwards. From 0xfffe
    // the ids run 0xfffe, 0xffff, 0, 1.
    e.id = static_cast<std::uint16_t>(s.id + out.size());
    out.push_back(make_packet(e, Bytes(payload.begin() + static_cast<std::ptrdiff_t>(off),
                                       payload.begin() + static_cast<std::ptrdiff_t>(off + n))));
    off += n;
  } while (off < payload.size());
  return out;
}

// Changes the 16-bit word at payload offset `at` so that the packet's layer-4 sum becomes
// 0xffff: its checksum is then the one value with two forms.
inline void make_sum_ffff(PacketShape s, Bytes *payload, std::size_t at) {
  const Bytes p = make_packet(s, *payload);
  const std::uint16_t c = get16(p, csum_at(p));
  std::uint32_t w = static_cast<std::uint32_t>((*payload)[at] << 8 | (*payload)[at + 1]) + c;
  // Folds the carry back in, as one's-complement addition needs: 0x1234 + 0xf000 = 0x10234 becomes
  // 0x0235. One fold is enough for two 16-bit values.
  w = (w & 0xffff) + (w >> 16);
  (*payload)[at] = static_cast<std::uint8_t>(w >> 8);
  (*payload)[at + 1] = static_cast<std::uint8_t>(w);
}

// 2500 bytes whose second 1000-byte segment (of a super-packet of s) sums to 0xffff.
inline Bytes zero_sum_payload(const PacketShape &s) {
  Bytes payload = pattern(2500, 3);
  // The sum covers the headers too, so sequence number and id must be those expected_segments
  // gives the segment at offset 1000. Flags are copied unchanged, so s should carry no FIN, PSH or
  // CWR, which a middle segment loses.
  PacketShape second = s;
  second.seq = s.seq + 1000;
  second.id = static_cast<std::uint16_t>(s.id + 1);
  Bytes part(payload.begin() + 1000, payload.begin() + 2000);
  make_sum_ffff(second, &part, 10);
  std::copy(part.begin(), part.end(), payload.begin() + 1000);
  return payload;
}

struct SplitCase {
  const char *name;
  PacketShape shape;
  // Payload length in bytes; gso below is the payload carried by each segment, headers not
  // counted.
  std::size_t payload;
  std::uint16_t gso;
};

// Starts from the default shape, so a case spells out only the fields it is about.
inline PacketShape with(std::function<void(PacketShape &)> f) {
  PacketShape s;
  f(s);
  return s;
}

// A gso of 1228 plus 52 bytes of IPv4, TCP and timestamp headers makes 1280-byte packets. The 64
// KiB case takes off the same 52 so that the total length just fits IPv4's 16-bit field.
const SplitCase SPLIT_CASES[] = {
    {"tcp4 timestamps, last short", PacketShape{}, 5000, 1228},
    {"tcp4 exact multiple", PacketShape{}, 3 * 1228, 1228},
    {"tcp4 PSH and FIN on the last only", with([](PacketShape &s) { s.flags = ACK | PSH | FIN; }), 4000, 1228},
    {"tcp4 CWR on the first only", with([](PacketShape &s) { s.flags = ACK | CWR | ECE; }), 4000, 1228},
    {"tcp4 no options, one segment", with([](PacketShape &s) { s.timestamps = false; }), 1, 1240},
    {"tcp4 odd segment size", with([](PacketShape &s) { s.tos = 0x02; }), 4000, 999},
    {"tcp4 id wraps", with([](PacketShape &s) { s.id = 0xfffe; }), 5000, 1228},
    {"tcp4 sequence wraps", with([](PacketShape &s) { s.seq = 0xfffffc00u; }), 5000, 1228},
    {"tcp4 headers only", PacketShape{}, 0, 1228},
    {"tcp4 64 KiB in small segments", PacketShape{}, 65535 - 52, 88},
    {"tcp6 timestamps", with([](PacketShape &s) { s.v6 = true; }), 5000, 1208},
    {"tcp6 PSH, FIN, CWR", with([](PacketShape &s) { s.v6 = true; s.flags = ACK | PSH | FIN | CWR; }), 3000, 1208},
    {"udp4", with([](PacketShape &s) { s.udp = true; }), 4000, 1252},
    {"udp6 odd", with([](PacketShape &s) { s.udp = true; s.v6 = true; }), 3001, 1000},
};

using Groups = std::vector<std::vector<int>>;

// Groups hold indices into the vector that packets returns, not segment numbers of the flow. Each
// call of packets builds a fresh vector.
struct CoalesceCase {
  const char *name;
  std::function<std::vector<Pkt>()> packets;
  Groups groups;  // in the order they are written
  // With a room of 3000, two 1000-byte segments and 52 header bytes take 2052, and a third would
  // need 3052.
  std::size_t room = vpn::TUN_COALESCE_ROOM;
};

inline std::vector<Pkt> flow4(const std::vector<std::size_t> &sizes) { return stream(PacketShape{}, sizes); }
// Applies f to each packet from index from to the end. The changed packets still agree with one
// another, which is why many cases expect {0, 1}, {2, 3}.
inline std::vector<Pkt> changed(std::vector<Pkt> v, std::size_t from, std::function<void(PacketShape &)> f) {
  for (std::size_t i = from; i < v.size(); ++i) {
    f(v[i].shape);
    remake(v[i]);
  }
  return v;
}
// Splits 0 to n - 1 into groups of per, the last perhaps shorter: runs(5, 2) gives {0, 1}, {2, 3},
// {4}. per must be positive.
inline Groups runs(int n, int per) {
  Groups g;
  for (int i = 0; i < n; i += per) {
    g.emplace_back();
    for (int j = i; j < std::min(n, i + per); ++j) g.back().push_back(j);
  }
  return g;
}

const std::vector<std::size_t> FOUR = {1000, 1000, 1000, 1000};

// In the 65535-byte case, 54 segments of 1200 with 52 header bytes make 64852, and one more would
// make 66052.
const CoalesceCase COALESCE_CASES[] = {
    {"in order, last short", [] { return flow4({1000, 1000, 1000, 500}); }, {{0, 1, 2, 3}}},
    {"a short one ends the group", [] { return flow4({1000, 500, 1000, 1000}); }, {{0, 1}, {2, 3}}},
    {"a larger one does not join", [] { return flow4({500, 1000, 1000}); }, {{0}, {1, 2}}},
    {"out of order",
     [] {
       auto v = flow4(FOUR);
       // Packet 2 continues packet 0, and packet 3 continues packet 1, yet neither joins: a group
       // is not taken up again once its flow has moved on.
       return std::vector<Pkt>{v[0], v[2], v[1], v[3]};
     },
     {{0}, {1}, {2}, {3}}},
    {"retransmitted",
     [] {
       auto v = flow4(FOUR);
       // Index 2 repeats data already in the first group, so it starts a new one, which the next
       // two continue.
       return std::vector<Pkt>{v[0], v[1], v[1], v[2], v[3]};
     },
     {{0, 1}, {2, 3, 4}}},
    {"PSH ends the group", [] { return changed(flow4(FOUR), 1, [](PacketShape &s) { s.flags = ACK | PSH; }); },
     {{0, 1}, {2}, {3}}},
    {"PSH only on the second",
     [] {
       auto v = flow4(FOUR);
       // A packet with PSH may still join, but nothing may follow it in its group.
       v[1].shape.flags = ACK | PSH;
       remake(v[1]);
       return v;
     },
     {{0, 1}, {2, 3}}},
    {"CWR starts a group",
     [] {
       auto v = flow4(FOUR);
       // CWR is allowed only on the first packet of a group; packet 3 joins behind it without the
       // flag.
       v[2].shape.flags = ACK | CWR;
       remake(v[2]);
       return v;
     },
     {{0, 1}, {2, 3}}},
    {"ECE differs", [] { return changed(flow4(FOUR), 2, [](PacketShape &s) { s.flags = ACK | ECE; }); }, {{0, 1}, {2, 3}}},
    {"IPv4 id not counting up", [] { return changed(flow4(FOUR), 0, [](PacketShape &s) { s.id = 7; }); },
     {{0}, {1}, {2}, {3}}},
    {"TTL differs", [] { return changed(flow4(FOUR), 2, [](PacketShape &s) { s.ttl = 63; }); }, {{0, 1}, {2, 3}}},
    {"TOS differs", [] { return changed(flow4(FOUR), 2, [](PacketShape &s) { s.tos = 1; }); }, {{0, 1}, {2, 3}}},
    {"DF differs", [] { return changed(flow4(FOUR), 2, [](PacketShape &s) { s.df = false; }); }, {{0, 1}, {2, 3}}},
    {"ack differs", [] { return changed(flow4(FOUR), 2, [](PacketShape &s) { s.ack += 1; }); }, {{0, 1}, {2, 3}}},
    {"window differs", [] { return changed(flow4(FOUR), 2, [](PacketShape &s) { s.win += 1; }); }, {{0, 1}, {2, 3}}},
    {"timestamp differs", [] { return changed(flow4(FOUR), 2, [](PacketShape &s) { s.tsval += 1; }); }, {{0, 1}, {2, 3}}},
    {"two flows interleaved",
     [] {
       auto a = flow4({1000, 1000, 1000});
       PacketShape sb;
       sb.sport = 40001;
       sb.id = 900;
       auto b = stream(sb, {1000, 1000});
       return std::vector<Pkt>{a[0], b[0], a[1], b[1], a[2]};
     },
     {{0, 2, 4}, {1, 3}}},
    {"a bad TCP checksum",
     [] {
       auto v = flow4(FOUR);
       // Byte 100 lies in the payload, past 52 header bytes, and there is no remake, so the
       // checksum no longer matches. Packet 2 cannot join packet 0 across the gap.
       v[1].bytes[100] ^= 1;
       return v;
     },
     {{0}, {1}, {2, 3}}},
    {"a bad IPv4 header checksum",
     [] {
       auto v = flow4(FOUR);
       // Bytes 10 and 11 hold the IPv4 header checksum, so the TCP part stays valid.
       v[1].bytes[10] ^= 1;
       return v;
     },
     {{0}, {1}, {2, 3}}},
    {"FIN, SYN, RST, URG are not joined",
     [] {
       std::vector<Pkt> v;
       for (std::uint8_t f : {FIN, SYN, RST, URG}) {
         auto t = flow4({1000});
         t[0].shape.flags = static_cast<std::uint8_t>(ACK | f);
         remake(t[0]);
         v.push_back(t[0]);
       }
       auto s = flow4({1000, 1000, 1000});
       s[2].shape.flags = ACK | FIN;
       remake(s[2]);
       v.insert(v.end(), s.begin(), s.end());
       return v;
     },
     {{0}, {1}, {2}, {3}, {4, 5}, {6}}},
    {"a pure ACK breaks the chain",
     [] {
       // The third packet follows the first in sequence, but its id is two higher because the
       // empty one used an id.
       auto v = flow4({1000, 0, 1000});
       return v;
     },
     {{0}, {1}, {2}}},
    {"UDP between passes beside",
     [] {
       auto v = flow4({1000, 1000});
       PacketShape u;
       u.udp = true;
       Pkt p{u, pattern(300, 1), {}};
       remake(p);
       return std::vector<Pkt>{v[0], p, v[1]};
     },
     {{0, 2}, {1}}},
    {"an IPv4 fragment holds everything back",
     [] {
       auto v = flow4({1000, 1000});
       Pkt frag = v[0];
       frag.bytes[6] |= 0x20;  // MF
       // The checksum field must be zero while the header is summed. With a correct checksum, the
       // fragment bit alone sets this packet apart.
       set16(frag.bytes, 10, 0);
       set16(frag.bytes, 10, static_cast<std::uint16_t>(~ref_fold(ref_add(frag.bytes.data(), 20, 0))));
       return std::vector<Pkt>{v[0], frag, v[1]};
     },
     {{0}, {1}, {2}}},
    {"IPv6 in order",
     [] {
       PacketShape s;
       s.v6 = true;
       return stream(s, {1200, 1200, 1200, 7});
     },
     {{0, 1, 2, 3}}},
    {"IPv6 flow label differs",
     [] {
       PacketShape s;
       s.v6 = true;
       return changed(stream(s, {1200, 1200, 1200}), 1, [](PacketShape &x) { x.flow = 9; });
     },
     {{0}, {1, 2}}},
    {"an IPv6 extension header holds everything back",
     [] {
       PacketShape s;
       s.v6 = true;
       auto v = stream(s, {1200, 1200});
       Pkt ext = v[0];
       // Byte 6 is the IPv6 next-header field; the bytes after the header stay as they were.
       ext.bytes[6] = 0;  // hop-by-hop
       return std::vector<Pkt>{v[0], ext, v[1]};
     },
     {{0}, {1}, {2}}},
    {"at most 65535 bytes", [] { return flow4(std::vector<std::size_t>(60, 1200)); },
     {runs(54, 54)[0], {54, 55, 56, 57, 58, 59}}},
    {"at most 64 segments", [] { return flow4(std::vector<std::size_t>(70, 100)); },
     {runs(64, 64)[0], {64, 65, 66, 67, 68, 69}}},
    {"a full room is written first", [] { return flow4({1000, 1000, 1000, 1000, 1000}); },
     {{0, 1}, {2, 3}, {4}}, 3000},
};

}  // namespace offload_test
