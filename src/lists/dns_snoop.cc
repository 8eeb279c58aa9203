// Reads DNS answers out of tunnelled packets in place: IP and UDP framing, the DNS
// message and its names. Anything malformed is dropped; the packet itself is untouched.
#include <cstring>

#include "lists/dns_packet.h"
#include "lists/lists.h"

namespace vpn {

using lists_detail::be16;
using lists_detail::DNS_HEADER;
using lists_detail::DNS_PORT;

namespace {

// Finds the addresses in DNS answers carried by raw IP packets and passes each one to a callback.
// dns_snoop_packet has udp_locate find the UDP payload, keeps only port 53 traffic and gives the
// message to dns_parse_answers, which steps through the records with dns_read_name. No state is
// kept between calls. Parsing stops with -1 at the first inconsistency, so the callback may
// already have run for earlier records of a message that then fails.
constexpr unsigned MAX_QUESTIONS = 8;
constexpr unsigned MAX_ANSWERS = 128;
constexpr int MAX_POINTERS = 64;
constexpr std::size_t MAX_NAME_CHARS = 255;
constexpr int MAX_EXT_HEADERS = 4;
constexpr std::uint8_t PROTO_UDP = 17;

std::uint32_t be32(const std::uint8_t *p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// Writes the name in lower case with dots between labels; the root name gives an empty string. On
// success next is the offset just past the name where it was first met, not where a pointer led.
int dns_read_name(const std::uint8_t *msg, std::size_t len, std::size_t offset, char name[DNS_NAME_SIZE],
                  std::size_t *next) {
  if (msg == nullptr || name == nullptr || offset >= len) return -1;
  std::size_t pos = offset;
  std::size_t out = 0;
  std::size_t after_first_pointer = 0;
  int pointers = 0;
  // Every step either moves forward over a label or follows one of at most 64 pointers.
  while (pos < len) {
    const std::uint8_t b = msg[pos];
    if (b == 0) {
      name[out] = '\0';
      // A name whose first pointer sits at offsets 40 and 41 resumes at 42, however many pointers
      // follow.
      if (next != nullptr) *next = pointers > 0 ? after_first_pointer : pos + 1;
      return 0;
    }
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= len) return -1;
      // The low 14 bits of the two bytes are an offset from the message start: C0 0C points to 12,
      // right after the header.
      const std::size_t target = (static_cast<std::size_t>(b & 0x3F) << 8) | msg[pos + 1];
      if (target >= len || pointers == MAX_POINTERS) return -1;
      if (pointers == 0) after_first_pointer = pos + 2;
      ++pointers;
      pos = target;
      continue;
    }
    if (b >= 64) return -1;  // reserved label types 01 and 10
    const std::size_t l = b;
    if (pos + 1 + l >= len) return -1;  // the label and at least one byte after it
    // The separating dot is counted before anything is written, so the text never exceeds 255
    // characters and its terminator still needs one more byte.
    const std::size_t grow = l + (out > 0 ? 1 : 0);
    if (out + grow > MAX_NAME_CHARS) return -1;
    if (out > 0) name[out++] = '.';
    for (std::size_t i = 0; i < l; ++i) {
      const std::uint8_t c = msg[pos + 1 + i];
      name[out++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    }
    pos += 1 + l;
  }
  return -1;
}

// Returns 0 for a query without calling back, and also for a response with no usable address; -1
// means malformed or over the limits.
int dns_parse_answers(const std::uint8_t *msg, std::size_t len, dns_answer_fn cb, void *ctx) {
  if (msg == nullptr || cb == nullptr || len < DNS_HEADER) return -1;
  if ((msg[2] & 0x80) == 0) return 0;  // a query
  const unsigned qd = be16(msg + 4);
  const unsigned an = be16(msg + 6);
  if (qd > MAX_QUESTIONS || an > MAX_ANSWERS) return -1;
  char qname[DNS_NAME_SIZE] = {};
  char owner[DNS_NAME_SIZE];
  std::size_t off = DNS_HEADER;
  for (unsigned i = 0; i < qd; ++i) {
    // Only the first question's name is kept; later ones go to owner, which serves as scratch
    // space.
    char *dst = i == 0 ? qname : owner;
    if (dns_read_name(msg, len, off, dst, &off) != 0) return -1;
    // A successful read leaves off no greater than len, so this subtraction cannot wrap. The four
    // bytes are the question's type and class.
    if (len - off < 4) return -1;
    off += 4;
  }
  for (unsigned i = 0; i < an; ++i) {
    if (dns_read_name(msg, len, off, owner, &off) != 0) return -1;
    // Ten fixed bytes follow the owner name: type 2, class 2, TTL 4 and data length 2.
    if (len - off < 10) return -1;
    const std::uint16_t type = be16(msg + off);
    const std::uint16_t cls = be16(msg + off + 2);
    const std::uint32_t ttl = be32(msg + off + 4);
    const std::size_t rdlen = be16(msg + off + 8);
    off += 10;
    if (len - off < rdlen) return -1;
    // The length must fit the type, because the callback is told only the family and reads 4 or 16
    // bytes accordingly. Other records, CNAME included, are stepped over by rdlen.
    if (cls == 1 && ((type == 1 && rdlen == 4) || (type == 28 && rdlen == 16))) {
      // The question's name, so that an address reached through a CNAME chain counts
      // for the name the application asked for.
      const char *name = qname[0] != '\0' ? qname : owner;
      cb(name, msg + off, type == 1 ? 4 : 6, ttl, ctx);
    }
    off += rdlen;
  }
  return 0;
}

namespace lists_detail {

// own is the packet's length by its IP header, and bytes beyond it are ignored. On -1, out may be
// partly filled.
int udp_locate(const std::uint8_t *packet, std::size_t len, UdpView *out) {
  if (packet == nullptr || out == nullptr || len == 0) return -1;
  const unsigned version = packet[0] >> 4;
  std::size_t udp = 0;
  std::size_t own = 0;
  if (version == 4) {
    if (len < 20) return -1;
    const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    const std::size_t total = be16(packet + 2);
    if (ihl < 20 || ihl > len || total < ihl || total > len) return -1;
    // The mask leaves out the don't-fragment bit, so 0x4000 passes.
    if ((be16(packet + 6) & 0x3FFF) != 0) return -1;  // a fragment: the answer is not whole
    if (packet[9] != PROTO_UDP) return -1;
    udp = ihl;
    own = total;
    out->family = 4;
    out->src = packet + 12;
    out->dst = packet + 16;
  } else if (version == 6) {
    if (len < 40) return -1;
    own = 40 + static_cast<std::size_t>(be16(packet + 4));
    if (own > len) return -1;
    std::uint8_t nh = packet[6];
    std::size_t off = 40;
    for (int i = 0; i < MAX_EXT_HEADERS && nh != PROTO_UDP; ++i) {
      if (nh != 0 && nh != 43 && nh != 60) return -1;  // Fragment (44) and the rest
      if (own < off + 2) return -1;
      // The length byte counts 8-byte units after the first, so 0 means 8 bytes and 1 means 16.
      const std::size_t hlen = (static_cast<std::size_t>(packet[off + 1]) + 1) * 8;
      if (hlen > own - off) return -1;
      nh = packet[off];
      off += hlen;
    }
    if (nh != PROTO_UDP) return -1;
    udp = off;
    out->family = 6;
    out->src = packet + 8;
    out->dst = packet + 24;
  } else {
    return -1;
  }
  if (own < udp || own - udp < 8) return -1;
  const std::size_t ulen = be16(packet + udp + 4);
  // The payload ends where the UDP length says, even if the IP packet has more: a length of 40
  // gives 32 payload bytes.
  if (ulen < 8 || ulen > own - udp) return -1;
  out->sport = be16(packet + udp);
  out->dport = be16(packet + udp + 2);
  out->payload = packet + udp + 8;
  out->payload_len = ulen - 8;
  return 0;
}

}  // namespace lists_detail

int dns_snoop_packet(const std::uint8_t *packet, std::size_t len, dns_answer_fn cb, void *ctx) {
  if (packet == nullptr || cb == nullptr || len == 0) return -1;
  lists_detail::UdpView u{};
  if (lists_detail::udp_locate(packet, len, &u) != 0) return -1;
  // Either port will do here; queries are then turned away by dns_parse_answers with 0.
  if (u.sport != DNS_PORT && u.dport != DNS_PORT) return -1;
  return dns_parse_answers(u.payload, u.payload_len, cb, ctx);
}

}  // namespace vpn
