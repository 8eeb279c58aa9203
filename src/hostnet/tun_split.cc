// Cutting a super-packet from an offload TUN into the IP packets a plain TUN would give:
// what the kernel's software segmentation does to it (IPv4 ids counted up from the
// first, FIN and PSH on the last segment only, CWR on the first only, checksums derived
// from the partial one the kernel left in the packet).
#include <algorithm>

#include "hostnet/ip_wire.h"
#include "hostnet/tun_offload.h"

namespace vpn {

using namespace hostnet;

namespace {

constexpr std::uint16_t IP4_FRAG_MASK = 0x3fff;  // MF and the fragment offset
constexpr int IP6_EXT_MAX = 8;

bool ip6_ext(std::uint8_t nh) { return nh == 0 || nh == 43 || nh == 60; }  // hop-by-hop, routing, dest. opts

// Offset of the layer-4 header of proto, or 0 when the packet is not a whole, unfragmented
// one of that protocol.
std::size_t l4_offset(const std::uint8_t *p, std::size_t len, bool v6, std::uint8_t proto) {
  if (!v6) {
    const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
    if (len < IP4_HLEN || (p[0] >> 4) != 4 || ihl < IP4_HLEN || ihl > len || be16(p + IP4_TOT_LEN) != len ||
        (be16(p + IP4_FRAG) & IP4_FRAG_MASK) != 0 || p[IP4_PROTO] != proto)
      return 0;
    return ihl;
  }
  if (len < IP6_HLEN || (p[0] >> 4) != 6 || be16(p + IP6_PLEN) + IP6_HLEN != len) return 0;
  std::uint8_t nh = p[IP6_NEXT];
  std::size_t off = IP6_HLEN;
  for (int i = 0; i < IP6_EXT_MAX && ip6_ext(nh); ++i) {
    if (len - off < 8) return 0;
    nh = p[off];
    off += (std::size_t{p[off + 1]} + 1) * 8;
    if (off > len) return 0;
  }
  return nh == proto ? off : 0;
}

// The packet's own checksum, completed as the kernel completes one for a device that
// cannot: a sum of 0 goes out as 0xffff.
int complete_checksum(std::uint8_t *p, std::size_t len, std::size_t start, std::size_t field) {
  if (start >= len || len - start < 2 || field > len - start - 2) return -1;
  std::uint16_t c = static_cast<std::uint16_t>(~csum_fold(csum_add(p + start, len - start, 0)));
  put16(p + start + field, c == 0 ? 0xffff : c);
  return 0;
}

}  // namespace

int tun_split_begin(TunSplit *s, std::uint8_t *frame, std::size_t len) {
  if (s == nullptr) return -1;
  *s = TunSplit{};
  if (frame == nullptr || len <= VNET_HDR_LEN) return -1;
  const std::uint8_t flags = frame[VNET_FLAGS];
  const std::uint8_t type = frame[VNET_GSO_TYPE] & static_cast<std::uint8_t>(~VNET_GSO_ECN);
  const std::size_t gso_size = host16(frame + VNET_GSO_SIZE);
  s->pkt = frame + VNET_HDR_LEN;
  s->len = len - VNET_HDR_LEN;
  if (type == VNET_GSO_NONE) {
    if ((flags & VNET_F_NEEDS_CSUM) != 0 &&
        complete_checksum(s->pkt, s->len, host16(frame + VNET_CSUM_START), host16(frame + VNET_CSUM_OFFSET)) != 0)
      return -1;
    return 0;
  }
  if (type == VNET_GSO_TCPV4 || type == VNET_GSO_TCPV6) {
    s->v6 = type == VNET_GSO_TCPV6;
  } else if (type == VNET_GSO_UDP_L4) {
    s->udp = true;
    s->v6 = (s->pkt[0] >> 4) == 6;
  } else {
    return -1;
  }
  if (gso_size == 0) return -1;
  s->l4 = l4_offset(s->pkt, s->len, s->v6, s->udp ? PROTO_UDP : PROTO_TCP);
  if (s->l4 == 0) return -1;
  if (s->udp) {
    if (s->len - s->l4 < UDP_HLEN) return -1;
    s->hdr = s->l4 + UDP_HLEN;
  } else {
    if (s->len - s->l4 < TCP_HLEN) return -1;
    const std::size_t thl = (std::size_t{s->pkt[s->l4 + TCP_DOFF]} >> 4) * 4;
    if (thl < TCP_HLEN || thl > s->len - s->l4) return -1;
    s->hdr = s->l4 + thl;
  }
  s->gso = true;
  s->seg = gso_size;
  return 0;
}

int tun_split_next(TunSplit *s, std::span<std::uint8_t> out, const std::uint8_t **pkt, std::size_t *len) {
  if (s == nullptr || s->pkt == nullptr || s->done) return 0;
  if (!s->gso) {
    s->done = true;
    *pkt = s->pkt;
    *len = s->len;
    return 1;
  }
  const std::uint8_t *p = s->pkt;
  const std::size_t payload = s->len - s->hdr;
  const std::size_t chunk = std::min(s->seg, payload - s->off);
  const std::size_t n = s->hdr + chunk;
  if (out.data() == nullptr || out.size() < n) return -1;
  std::uint8_t *o = out.data();
  std::memcpy(o, p, s->hdr);
  std::memcpy(o + s->hdr, p + s->hdr + s->off, chunk);
  const bool first = s->index == 0;
  const bool last = s->off + chunk >= payload;
  if (s->v6) {
    put16(o + IP6_PLEN, static_cast<std::uint16_t>(n - IP6_HLEN));
  } else {
    put16(o + IP4_TOT_LEN, static_cast<std::uint16_t>(n));
    put16(o + IP4_ID, static_cast<std::uint16_t>(be16(p + IP4_ID) + s->index));
    ip4_set_checksum(o, s->l4);
  }
  // The kernel left the pseudo-header sum over the whole packet's layer-4 length in the
  // checksum field; each segment's sum takes that length out and its own in.
  std::uint8_t *l4 = o + s->l4;
  const std::size_t csum_field = s->udp ? UDP_CSUM : TCP_CSUM;
  const std::uint16_t whole_len = s->udp ? be16(p + s->l4 + UDP_LEN) : static_cast<std::uint16_t>(s->len - s->l4);
  const std::uint16_t seg_len = static_cast<std::uint16_t>(n - s->l4);
  std::uint8_t adjust[6];
  std::memcpy(adjust, p + s->l4 + csum_field, 2);
  put16(adjust + 2, seg_len);
  put16(adjust + 4, static_cast<std::uint16_t>(~whole_len));
  if (s->udp) {
    put16(l4 + UDP_LEN, seg_len);
  } else {
    put32(l4 + TCP_SEQ, static_cast<std::uint32_t>(be32(p + s->l4 + TCP_SEQ) + s->off));
    std::uint8_t f = l4[TCP_FLAGS];
    if (!last) f = static_cast<std::uint8_t>(f & ~(TCP_FIN | TCP_PSH));
    if (!first) f = static_cast<std::uint8_t>(f & ~TCP_CWR);
    l4[TCP_FLAGS] = f;
  }
  put16(l4 + csum_field, 0);
  std::uint16_t c = static_cast<std::uint16_t>(~csum_fold(csum_add(l4, seg_len, csum_add(adjust, 6, 0))));
  // UDP sends a sum of 0 as 0xffff (0 means none); TCP keeps what the fold gives.
  if (s->udp && c == 0) c = 0xffff;
  put16(l4 + csum_field, c);
  s->off += chunk;
  ++s->index;
  if (last) s->done = true;
  *pkt = o;
  *len = n;
  return 1;
}

}  // namespace vpn
