// The matching rules: a name against a stored domain, an address against a stored prefix.
#include <cstring>

#include "lists/lists.h"
#include "lists/match.h"

namespace vpn {

int lists_domain_match(const char *domain, const char *name) {
  if (domain == nullptr || name == nullptr) return 0;
  return detail::domain_match_n(domain, std::strlen(domain), name);
}

int lists_ip_match(const ListEntry *entry, const std::uint8_t *address, int family) {
  if (entry == nullptr || address == nullptr) return 0;
  if (entry->kind != LIST_BYPASS_IP && entry->kind != LIST_VPN_IP) return 0;
  const std::uint8_t *a = address;
  if (family == 6 && detail::is_v4_mapped(address)) {
    a = address + 12;
    family = 4;
  }
  if (family != entry->ip.family) return 0;
  const unsigned n = entry->ip.prefix;
  // A prefix longer than the family's address is malformed and would read past it.
  if (n > (family == 4 ? 32u : 128u)) return 0;
  if (std::memcmp(a, entry->ip.addr, n / 8) != 0) return 0;
  if (n % 8 != 0) {
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> (n % 8));
    if (((a[n / 8] ^ entry->ip.addr[n / 8]) & mask) != 0) return 0;
  }
  return 1;
}

}  // namespace vpn
