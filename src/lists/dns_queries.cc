// The DNS queries the client itself sent into the tunnel, so that only an answer to one
// of them is believed: a packet from port 53 proves nothing by itself.
#include <cstring>

#include "lists/dns_packet.h"
#include "lists/lists.h"

namespace vpn {

using lists_detail::be16;
using lists_detail::DNS_HEADER;
using lists_detail::DNS_PORT;

namespace {

// The id and the first question's name of a DNS message with the given QR bit.
bool read_header(const lists_detail::UdpView &u, bool response, std::uint16_t *id, char name[DNS_NAME_SIZE]) {
  if (u.payload_len < DNS_HEADER) return false;
  if (((u.payload[2] & 0x80) != 0) != response) return false;
  if (be16(u.payload + 4) == 0) return false;  // no question to tie the answer to
  *id = be16(u.payload);
  std::size_t next = 0;
  return dns_read_name(u.payload, u.payload_len, DNS_HEADER, name, &next) == 0;
}

std::size_t addr_len(int family) { return family == 4 ? 4 : 16; }

}  // namespace

int dns_query_note(DnsQueryTable *t, const std::uint8_t *packet, std::size_t len, std::uint64_t now) {
  if (t == nullptr) return 0;
  lists_detail::UdpView u{};
  if (lists_detail::udp_locate(packet, len, &u) != 0 || u.dport != DNS_PORT) return 0;
  std::uint16_t id = 0;
  char name[DNS_NAME_SIZE];
  if (!read_header(u, false, &id, name)) return 0;
  // A ring: the oldest query makes room, whether answered or not.
  DnsQuery &q = t->slots[t->next];
  t->next = (t->next + 1) % DNS_QUERY_SLOTS;
  q.in_use = 1;
  q.family = static_cast<std::uint8_t>(u.family);
  q.port = u.sport;
  q.id = id;
  q.sent = now;
  std::memset(q.resolver, 0, sizeof q.resolver);
  std::memcpy(q.resolver, u.dst, addr_len(u.family));
  std::memcpy(q.name, name, std::strlen(name) + 1);
  return 1;
}

int dns_query_answered(DnsQueryTable *t, const std::uint8_t *packet, std::size_t len, std::uint64_t now) {
  if (t == nullptr) return 0;
  lists_detail::UdpView u{};
  if (lists_detail::udp_locate(packet, len, &u) != 0 || u.sport != DNS_PORT) return 0;
  std::uint16_t id = 0;
  char name[DNS_NAME_SIZE];
  if (!read_header(u, true, &id, name)) return 0;
  for (DnsQuery &q : t->slots) {
    if (q.in_use == 0 || q.family != u.family || q.port != u.dport || q.id != id) continue;
    if (now < q.sent || now - q.sent > DNS_QUERY_WINDOW_S) continue;
    if (std::memcmp(q.resolver, u.src, addr_len(u.family)) != 0 || std::strcmp(q.name, name) != 0) continue;
    q.in_use = 0;  // one answer per query
    return 1;
  }
  return 0;
}

}  // namespace vpn
