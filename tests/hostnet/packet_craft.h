// Crafted IPv4/IPv6 TCP and UDP packets and super-packets for the TUN offload tests and
// benchmarks, and a checksum of their own (byte by byte, RFC 1071) that shares nothing
// with the library's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace offload_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20, ECE = 0x40,
                              CWR = 0x80;

inline std::uint32_t ref_add(const std::uint8_t *p, std::size_t n, std::uint32_t acc) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if ((n & 1) != 0) acc += static_cast<std::uint32_t>(p[n - 1]) << 8;
  return acc;
}
inline std::uint16_t ref_fold(std::uint32_t acc) {
  while ((acc >> 16) != 0) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}
inline std::uint16_t get16(const Bytes &b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
inline std::uint32_t get32(const Bytes &b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}
inline void set16(Bytes &b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void set32(Bytes &b, std::size_t at, std::uint32_t v) {
  set16(b, at, static_cast<std::uint16_t>(v >> 16));
  set16(b, at + 2, static_cast<std::uint16_t>(v));
}

inline bool is_v6(const Bytes &p) { return !p.empty() && (p[0] >> 4) == 6; }
inline std::size_t l4_of(const Bytes &p) { return is_v6(p) ? 40 : std::size_t{p[0] & 0x0fu} * 4; }
inline std::uint8_t proto_of(const Bytes &p) { return is_v6(p) ? p[6] : p[9]; }

// The pseudo-header sum: addresses, protocol, layer-4 length.
inline std::uint32_t ref_pseudo(const Bytes &p, std::size_t l4_len) {
  std::uint32_t acc = is_v6(p) ? ref_add(p.data() + 8, 32, 0) : ref_add(p.data() + 12, 8, 0);
  return acc + proto_of(p) + static_cast<std::uint32_t>(l4_len);
}
inline bool ref_ip4_ok(const Bytes &p) { return is_v6(p) || ref_fold(ref_add(p.data(), l4_of(p), 0)) == 0xffff; }
// The TCP or UDP checksum over the packet as it stands.
inline bool ref_l4_ok(const Bytes &p) {
  const std::size_t l4 = l4_of(p);
  return ref_fold(ref_add(p.data() + l4, p.size() - l4, ref_pseudo(p, p.size() - l4))) == 0xffff;
}
inline std::size_t csum_at(const Bytes &p) { return l4_of(p) + (proto_of(p) == 17 ? 6 : 16); }

struct PacketShape {
  bool v6 = false;
  bool udp = false;
  std::uint8_t tos = 0;
  std::uint8_t ttl = 64;
  std::uint16_t id = 0x1234;
  bool df = true;
  std::uint32_t flow = 0x12345;
  std::uint8_t src = 2;  // last byte of the source address (198.18.40.x, fd00:198:18:40::x)
  std::uint8_t dst = 2;  // last byte of the destination address (198.18.41.x, fd00:198:18:41::x)
  std::uint16_t sport = 40000;
  std::uint16_t dport = 5201;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 5000;
  std::uint8_t flags = ACK;
  std::uint16_t win = 501;
  bool timestamps = true;
  std::uint32_t tsval = 777;
};

inline Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto &v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// A packet with its headers and payload; both checksums right unless partial, in which
// case the layer-4 checksum field holds the pseudo-header sum, as the kernel leaves it
// for a device to complete.
inline Bytes make_packet(const PacketShape &s, const Bytes &payload, bool partial = false) {
  const std::size_t ip = s.v6 ? 40 : 20;
  const std::size_t l4h = s.udp ? 8 : (s.timestamps ? 32 : 20);
  Bytes p(ip + l4h);
  if (s.v6) {
    p[0] = static_cast<std::uint8_t>(0x60 | s.tos >> 4);
    p[1] = static_cast<std::uint8_t>((s.tos & 0x0f) << 4 | ((s.flow >> 16) & 0x0f));
    set16(p, 2, static_cast<std::uint16_t>(s.flow));
    p[6] = s.udp ? 17 : 6;
    p[7] = s.ttl;
    const std::uint8_t a[16] = {0xfd, 0, 0x01, 0x98, 0, 0x18, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, s.src};
    std::memcpy(p.data() + 8, a, 16);
    std::memcpy(p.data() + 24, a, 16);
    p[31] = 0x41;
    p[39] = s.dst;
  } else {
    p[0] = 0x45;
    p[1] = s.tos;
    set16(p, 4, s.id);
    set16(p, 6, s.df ? 0x4000 : 0);
    p[8] = s.ttl;
    p[9] = s.udp ? 17 : 6;
    const std::uint8_t a[8] = {198, 18, 40, s.src, 198, 18, 41, s.dst};
    std::memcpy(p.data() + 12, a, 8);
  }
  set16(p, ip, s.sport);
  set16(p, ip + 2, s.dport);
  if (!s.udp) {
    set32(p, ip + 4, s.seq);
    set32(p, ip + 8, s.ack);
    p[ip + 12] = static_cast<std::uint8_t>((l4h / 4) << 4);
    p[ip + 13] = s.flags;
    set16(p, ip + 14, s.win);
    if (s.timestamps) {
      const std::uint8_t o[12] = {1, 1, 8, 10};
      std::memcpy(p.data() + ip + 20, o, 12);
      set32(p, ip + 24, s.tsval);
      set32(p, ip + 28, 4242);
    }
  }
  p.insert(p.end(), payload.begin(), payload.end());
  if (s.v6) {
    set16(p, 4, static_cast<std::uint16_t>(p.size() - 40));
  } else {
    set16(p, 2, static_cast<std::uint16_t>(p.size()));
    set16(p, 10, static_cast<std::uint16_t>(~ref_fold(ref_add(p.data(), 20, 0))));
  }
  if (s.udp) set16(p, ip + 4, static_cast<std::uint16_t>(p.size() - ip));
  const std::size_t at = csum_at(p);
  const std::uint32_t pseudo = ref_pseudo(p, p.size() - ip);
  if (partial) {
    set16(p, at, ref_fold(pseudo));
  } else {
    std::uint16_t c = static_cast<std::uint16_t>(~ref_fold(ref_add(p.data() + ip, p.size() - ip, pseudo)));
    if (s.udp && c == 0) c = 0xffff;
    set16(p, at, c);
  }
  return p;
}

struct Vnet {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};

// The virtio-net header (host byte order) followed by the packet.
inline Bytes frame(const Vnet &v, const Bytes &pkt) {
  // Sized once and copied into: g++ 12 sees an insert behind 10 bytes as out of bounds.
  Bytes f(10 + pkt.size());
  if (!pkt.empty()) std::memcpy(f.data() + 10, pkt.data(), pkt.size());
  f[0] = v.flags;
  f[1] = v.gso_type;
  std::memcpy(f.data() + 2, &v.hdr_len, 2);
  std::memcpy(f.data() + 4, &v.gso_size, 2);
  std::memcpy(f.data() + 6, &v.csum_start, 2);
  std::memcpy(f.data() + 8, &v.csum_offset, 2);
  return f;
}
inline Vnet read_vnet(const Bytes &f) {
  Vnet v;
  v.flags = f[0];
  v.gso_type = f[1];
  std::memcpy(&v.hdr_len, f.data() + 2, 2);
  std::memcpy(&v.gso_size, f.data() + 4, 2);
  std::memcpy(&v.csum_start, f.data() + 6, 2);
  std::memcpy(&v.csum_offset, f.data() + 8, 2);
  return v;
}

// A super-packet as the kernel hands it over: payload bytes cut at gso_size.
inline Bytes super_frame(const PacketShape &s, const Bytes &payload, std::uint16_t gso_size) {
  const Bytes p = make_packet(s, payload, true);
  const std::size_t l4 = l4_of(p);
  Vnet v;
  v.flags = 1;
  v.gso_type = s.udp ? 5 : (s.v6 ? 4 : 1);
  if (!s.udp && (s.flags & CWR) != 0) v.gso_type |= 0x80;
  v.hdr_len = static_cast<std::uint16_t>(p.size() - payload.size());
  v.gso_size = gso_size;
  v.csum_start = static_cast<std::uint16_t>(l4);
  v.csum_offset = s.udp ? 6 : 16;
  return frame(v, p);
}

// The bytes behind the TCP or UDP header.
inline Bytes payload_of(const Bytes &p) {
  const std::size_t l4 = l4_of(p);
  const std::size_t h = proto_of(p) == 17 ? l4 + 8 : l4 + (std::size_t{p[l4 + 12]} >> 4) * 4;
  return Bytes(p.begin() + static_cast<std::ptrdiff_t>(h), p.end());
}

}  // namespace offload_test
