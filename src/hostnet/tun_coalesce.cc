// Joining consecutive TCP segments of one flow into one super-packet per TUN write. A
// segment joins only where the kernel, cutting the super-packet again for a device
// without offloads, gives back exactly the segments that went in: same headers but for
// the lengths, IPv4 ids counting up by one, contiguous sequence numbers, equal sizes but
// for the last, PSH only on the last and CWR only on the first, checksums that were right.
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>

#include "common/common.h"
#include "hostnet/hostnet.h"
#include "hostnet/ip_wire.h"
#include "hostnet/tun_offload.h"

namespace vpn {

using namespace hostnet;

namespace {

constexpr std::uint32_t MAX_SEGS = 64;
constexpr std::uint8_t TCP_NO_JOIN = TCP_SYN | TCP_FIN | TCP_RST | TCP_URG;
const std::uint8_t ZERO_VNET[VNET_HDR_LEN] = {};

enum class Kind { other, tcp_unkeyed, tcp };

struct TcpView {
  bool v6 = false;
  std::size_t l4 = 0;
  std::size_t hdr = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
  bool joinable = false;
};

bool ip6_may_hide_tcp(std::uint8_t nh) {
  return nh == 0 || nh == 43 || nh == 44 || nh == 50 || nh == 51 || nh == 60 || nh == 135 || nh == 139 || nh == 140;
}

bool checksums_ok(const std::uint8_t *p, std::size_t len, const TcpView &t) {
  if (!t.v6 && csum_fold(csum_add(p, IP4_HLEN, 0)) != 0xffff) return false;
  const std::uint64_t acc = csum_pseudo(p, t.v6, PROTO_TCP, len - t.l4);
  return csum_fold(csum_add(p + t.l4, len - t.l4, acc)) == 0xffff;
}

// TCP with its ports in reach (tcp), TCP whose ports are out of reach (a fragment, an
// IPv6 extension header) or anything else.
Kind classify(const std::uint8_t *p, std::size_t len, TcpView *t) {
  if (len < IP4_HLEN) return Kind::other;
  std::size_t ihl = IP6_HLEN;
  if ((p[0] >> 4) == 4) {
    ihl = std::size_t{p[0] & 0x0fu} * 4;
    if (ihl < IP4_HLEN || ihl > len || be16(p + IP4_TOT_LEN) != len || p[IP4_PROTO] != PROTO_TCP) return Kind::other;
    if ((be16(p + IP4_FRAG) & 0x3fff) != 0) return Kind::tcp_unkeyed;
  } else if ((p[0] >> 4) == 6) {
    if (len < IP6_HLEN || be16(p + IP6_PLEN) + IP6_HLEN != len) return Kind::other;
    if (p[IP6_NEXT] != PROTO_TCP) return ip6_may_hide_tcp(p[IP6_NEXT]) ? Kind::tcp_unkeyed : Kind::other;
    t->v6 = true;
  } else {
    return Kind::other;
  }
  if (len - ihl < TCP_HLEN) return Kind::other;
  const std::size_t thl = (std::size_t{p[ihl + TCP_DOFF]} >> 4) * 4;
  if (thl < TCP_HLEN || thl > len - ihl) return Kind::other;
  t->l4 = ihl;
  t->hdr = ihl + thl;
  t->payload = len - t->hdr;
  t->seq = be32(p + ihl + TCP_SEQ);
  t->flags = p[ihl + TCP_FLAGS];
  t->joinable = t->payload > 0 && (t->flags & TCP_NO_JOIN) == 0 && (t->v6 || ihl == IP4_HLEN) &&
                checksums_ok(p, len, *t);
  return Kind::tcp;
}

// Addresses and ports.
std::uint32_t flow_hash(const std::uint8_t *p, const TcpView &t) {
  const std::size_t at = t.v6 ? IP6_ADDRS : IP4_ADDRS;
  const std::size_t n = t.v6 ? 32 : 8;
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[at + i]) * 16777619u;
  for (std::size_t i = 0; i < 4; ++i) h = (h ^ p[t.l4 + i]) * 16777619u;
  return h;
}

bool same(const std::uint8_t *a, const std::uint8_t *b, std::size_t from, std::size_t to) {
  return std::memcmp(a + from, b + from, to - from) == 0;
}

// The group is the latest of the flows with p's hash; an open one has a joinable head
// with headers as long as p's, so the comparisons stay inside it.
bool joins(const TunCoalescer::Group &g, const std::uint8_t *head, const std::uint8_t *p, const TcpView &t) {
  if (!g.open || !t.joinable || g.v6 != t.v6 || t.hdr != g.hdr || g.segs >= MAX_SEGS ||
      g.total + t.payload > IP_MAX_LEN || t.seq != g.next_seq || t.payload > g.seg)
    return false;
  const std::size_t l4 = t.l4;
  if (t.v6) {
    if (!same(head, p, 0, IP6_PLEN) || !same(head, p, IP6_NEXT, l4 + 4)) return false;
  } else {
    if (!same(head, p, 0, IP4_TOT_LEN) || !same(head, p, IP4_FRAG, IP4_CSUM) || !same(head, p, IP4_ADDRS, l4 + 4) ||
        be16(p + IP4_ID) != g.next_id)
      return false;
  }
  const std::uint8_t hf = head[l4 + TCP_FLAGS];
  return (t.flags & TCP_CWR) == 0 && (t.flags & ~TCP_PSH) == (hf & ~TCP_CWR) && same(head, p, l4 + TCP_ACK, l4 + TCP_FLAGS) &&
         same(head, p, l4 + TCP_FLAGS + 1, l4 + TCP_CSUM) && same(head, p, l4 + TCP_CSUM + 2, t.hdr);
}

void write_one(TunCoalescer *c, const std::uint8_t *pkt, std::size_t len) {
  iovec iov[2] = {{const_cast<std::uint8_t *>(ZERO_VNET), VNET_HDR_LEN}, {const_cast<std::uint8_t *>(pkt), len}};
  ++c->writes;
  for (;;) {
    const ssize_t n = ::writev(c->fd, iov, 2);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) != VNET_HDR_LEN + len) ++c->failed;
      return;
    }
    if (errno != EINTR) {
      ++c->failed;
      return;
    }
  }
}

// The super-packet: the first segment's headers with the whole length, the last one's
// PSH, and the pseudo-header sum in the TCP checksum for the kernel to complete.
void write_group(TunCoalescer *c, const TunCoalescer::Group &g) {
  const std::uint8_t *head = c->room + c->packets[g.first].off;
  if (g.segs == 1) return write_one(c, head, c->packets[g.first].len);
  const std::size_t l4 = g.v6 ? IP6_HLEN : IP4_HLEN;
  std::uint8_t h[VNET_HDR_LEN + IP6_HLEN + 60];
  std::uint8_t *ip = h + VNET_HDR_LEN;
  std::memcpy(ip, head, g.hdr);
  const std::uint8_t *last = c->room + c->packets[g.last].off;
  ip[l4 + TCP_FLAGS] = static_cast<std::uint8_t>(ip[l4 + TCP_FLAGS] | (last[l4 + TCP_FLAGS] & TCP_PSH));
  if (g.v6) {
    put16(ip + IP6_PLEN, static_cast<std::uint16_t>(g.total - IP6_HLEN));
  } else {
    put16(ip + IP4_TOT_LEN, static_cast<std::uint16_t>(g.total));
    ip4_set_checksum(ip, IP4_HLEN);
  }
  put16(ip + l4 + TCP_CSUM, csum_fold(csum_pseudo(ip, g.v6, PROTO_TCP, g.total - l4)));
  h[VNET_FLAGS] = VNET_F_NEEDS_CSUM;
  h[VNET_GSO_TYPE] = static_cast<std::uint8_t>((g.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4) |
                                               ((head[l4 + TCP_FLAGS] & TCP_CWR) != 0 ? VNET_GSO_ECN : 0));
  put_host16(h + VNET_HDR_LEN_F, g.hdr);
  put_host16(h + VNET_GSO_SIZE, static_cast<std::uint16_t>(g.seg));
  put_host16(h + VNET_CSUM_START, static_cast<std::uint16_t>(l4));
  put_host16(h + VNET_CSUM_OFFSET, static_cast<std::uint16_t>(TCP_CSUM));
  iovec iov[1 + MAX_SEGS];
  iov[0] = {h, VNET_HDR_LEN + g.hdr};
  int n = 1;
  for (std::int32_t i = g.first; i >= 0; i = c->packets[i].next) {
    const TunCoalescer::Packet &pk = c->packets[i];
    iov[n++] = {c->room + pk.off + g.hdr, pk.len - g.hdr};
  }
  ++c->writes;
  ssize_t w;
  do {
    w = ::writev(c->fd, iov, n);
  } while (w < 0 && errno == EINTR);
  if (w == static_cast<ssize_t>(VNET_HDR_LEN + g.total)) {
    c->coalesced += g.segs;
    return;
  }
  // Refused whole: the segments one by one, as they came.
  ++c->failed;
  for (std::int32_t i = g.first; i >= 0; i = c->packets[i].next)
    write_one(c, c->room + c->packets[i].off, c->packets[i].len);
}

void reset(TunCoalescer *c) {
  c->used = 0;
  c->npackets = 0;
  c->ngroups = 0;
  for (std::int32_t &b : c->buckets) b = -1;
}

}  // namespace

int tun_coalescer_init(TunCoalescer *c, int fd, std::size_t room, int vnet) {
  c->fd = fd;
  c->vnet = fd >= 0 && (vnet < 0 ? tun_vnet_enabled(fd) == 1 : vnet == 1);
  c->room = nullptr;
  c->cap = 0;
  c->writes = c->coalesced = c->failed = 0;
  reset(c);
  if (!c->vnet) return 0;
  // Offsets into the room are 32-bit.
  if (room > UINT32_MAX) room = UINT32_MAX;
  c->room = static_cast<std::uint8_t *>(std::malloc(room));
  if (c->room == nullptr) return -1;
  c->cap = room;
  return 0;
}

void tun_coalescer_free(TunCoalescer *c) {
  if (c->room != nullptr) {
    wipe(c->room, c->cap);
    std::free(c->room);
  }
  c->room = nullptr;
  c->cap = 0;
  reset(c);
}

void tun_coalescer_add(TunCoalescer *c, std::span<const std::uint8_t> pkt) {
  if (c->fd < 0 || pkt.empty() || pkt.data() == nullptr) return;
  if (!c->vnet) {
    (void)tun_write(c->fd, pkt);
    return;
  }
  if (pkt.size() > c->cap || pkt.size() > IP_MAX_LEN) return write_one(c, pkt.data(), pkt.size());
  if (c->used + pkt.size() > c->cap || c->npackets == TUN_COALESCE_PACKETS) tun_coalescer_flush(c);
  const auto index = static_cast<std::int32_t>(c->npackets++);
  std::uint8_t *p = c->room + c->used;
  std::memcpy(p, pkt.data(), pkt.size());
  c->packets[index] = {static_cast<std::uint32_t>(c->used), static_cast<std::uint32_t>(pkt.size()), -1};
  c->used += pkt.size();

  TcpView t;
  const Kind kind = classify(p, pkt.size(), &t);
  std::int32_t *bucket = nullptr;
  if (kind == Kind::tcp) {
    bucket = &c->buckets[flow_hash(p, t) % TUN_COALESCE_BUCKETS];
    if (*bucket >= 0) {
      TunCoalescer::Group &g = c->groups[*bucket];
      if (joins(g, c->room + c->packets[g.first].off, p, t)) {
        c->packets[g.last].next = index;
        g.last = index;
        ++g.segs;
        g.total += static_cast<std::uint32_t>(t.payload);
        g.next_seq += static_cast<std::uint32_t>(t.payload);
        ++g.next_id;
        if (t.payload < g.seg || (t.flags & TCP_PSH) != 0) g.open = false;
        return;
      }
    }
  } else if (kind == Kind::tcp_unkeyed) {
    // It may belong to any flow: nothing held may be overtaken by a later segment.
    for (std::size_t i = 0; i < c->ngroups; ++i) c->groups[i].open = false;
  }
  const auto gi = static_cast<std::int32_t>(c->ngroups++);
  TunCoalescer::Group &g = c->groups[gi];
  g = TunCoalescer::Group{index, index, 1, static_cast<std::uint32_t>(pkt.size()), 0, 0, 0, 0, false, t.v6};
  if (kind == Kind::tcp) {
    *bucket = gi;
    if (t.joinable) {
      g.open = (t.flags & TCP_PSH) == 0;
      g.seg = static_cast<std::uint32_t>(t.payload);
      g.next_seq = t.seq + static_cast<std::uint32_t>(t.payload);
      g.next_id = t.v6 ? 0 : static_cast<std::uint16_t>(be16(p + IP4_ID) + 1);
      g.hdr = static_cast<std::uint8_t>(t.hdr);
    }
  }
}

void tun_coalescer_flush(TunCoalescer *c) {
  for (std::size_t i = 0; i < c->ngroups; ++i) write_group(c, c->groups[i]);
  reset(c);
}

}  // namespace vpn
