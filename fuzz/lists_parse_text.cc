// lists.conf texts. A text that parses must leave a store of normalised entries, and the
// index must decide as the scan does for names and addresses taken from those entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lists/decision.h"
#include "lists/lists.h"

namespace {

// Stopping the length scan at 256 makes an unterminated name fail the 253 limit. The look at d[i +
// 1] stays in bounds because the last character is followed by the NUL.
bool valid_domain(const char *d) {
  const std::size_t n = strnlen(d, 256);
  if (n == 0 || n > 253 || d[0] == '.' || d[n - 1] == '.') return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = d[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok || (c == '.' && d[i + 1] == '.')) return false;
  }
  return true;
}

// Each byte's mask keeps the bits inside the prefix, and anything outside must be zero. With
// prefix 20, bytes 0 and 1 keep 0xFF, byte 2 gets 0xFF00 >> 4 cut to 0xF0, and later bytes keep
// nothing. For IPv4 this also requires the 12 unused bytes to be zero.
bool host_bits_clear(const vpn::ListAddress &a) {
  const unsigned bits = a.family == 4 ? 32 : 128;
  if ((a.family != 4 && a.family != 6) || a.prefix > bits) return false;
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned first = i * 8;
    std::uint8_t keep = 0;
    if (first + 8 <= a.prefix) keep = 0xFF;
    else if (first < a.prefix) keep = static_cast<std::uint8_t>(0xFF00u >> (a.prefix - first));
    if ((a.addr[i] & ~keep & 0xFF) != 0) return false;
  }
  return true;
}

void same_decision(const vpn::RoutingLists *l, const char *name, const std::uint8_t *a, int family) {
  if (vpn::lists_decide(l, name, a, family) != vpn::lists_decide_linear(l, name, a, family)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  vpn::RoutingLists *l = vpn::lists_create();
  if (l == nullptr) return 0;
  vpn::ListsError err{};
  const int rc = vpn::lists_parse_text(l, reinterpret_cast<const char *>(data), size, &err);
  if (rc != 0) {
    if (rc != 2 && rc != 5) std::abort();  // 4 needs a failed allocation
    if (strnlen(err.message, sizeof(err.message)) >= sizeof(err.message) || l->loaded != 0) std::abort();
    vpn::lists_free(l);
    return 0;
  }
  // Even an empty text, if accepted, must leave at least three entries.
  if (l->loaded != 1 || vpn::lists_size(l) > vpn::LISTS_MAX_ENTRIES || vpn::lists_size(l) < 3) std::abort();
  const std::uint8_t none[16] = {};
  for (std::size_t i = 0; i < vpn::lists_size(l); ++i) {
    const vpn::ListEntry *e = vpn::lists_entry_at(l, i);
    if (e->kind == vpn::LIST_BYPASS_IP || e->kind == vpn::LIST_VPN_IP) {
      if (!host_bits_clear(e->ip)) std::abort();
      // Each address is tried without a name and then with one, so both ways into the decision are
      // compared.
      same_decision(l, nullptr, e->ip.addr, e->ip.family);
      same_decision(l, "x.test", e->ip.addr, e->ip.family);
    } else {
      if (e->kind > vpn::LIST_VPN_IP || !valid_domain(e->domain)) std::abort();
      // A name one label below the entry, with a trailing dot, such as "a.example.com." for
      // "example.com".
      const std::string sub = "a." + std::string(e->domain) + ".";
      same_decision(l, e->domain, none, 4);
      same_decision(l, sub.c_str(), nullptr, 6);
      // Dropping the first character gives a near miss, or an empty name for a one-character
      // entry; valid_domain has already ruled out an empty domain, so the pointer stays within the
      // string.
      same_decision(l, e->domain + 1, none, 6);
    }
  }
  vpn::lists_free(l);
  return 0;
}
