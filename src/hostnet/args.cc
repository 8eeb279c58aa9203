/*
 * Decides whether interface names, numeric addresses, prefix lengths, MTU and MSS values may be
 * put into a host command. The checks keep no state and change nothing, so they can run in any
 * order. Address texts, with or without a prefix, end in parse_addr, which leaves the verdict to
 * inet_pton; the callers check the family first, because the helpers take anything but 4 as IPv6.
 */
#include "hostnet/args.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vpn::hostnet {

namespace {

bool is_name_char(char c) {
  // Spelled out instead of isalnum(): a locale must not widen what reaches the shell.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.';
}

int max_prefix(int family) { return family == 4 ? 32 : 128; }

// Longest text inet_pton accepts for the family ("ffff:...:ffff:255.255.255.255").
std::size_t max_addr_len(int family) {
  return family == 4 ? INET_ADDRSTRLEN - 1 : INET6_ADDRSTRLEN - 1;
}

bool parse_addr(const char *s, std::size_t len, int family) {
  if (len == 0 || len > max_addr_len(family)) return false;
  char tmp[INET6_ADDRSTRLEN];
  std::memcpy(tmp, s, len);
  tmp[len] = '\0';
  unsigned char out[sizeof(in6_addr)];
  return inet_pton(family == 4 ? AF_INET : AF_INET6, tmp, out) == 1;
}

}  // namespace

bool valid_ifname(const char *name) {
  if (name == nullptr) return false;
  int n = 0;
  for (; name[n] != '\0'; ++n) {
    // At n = 15 a further character means a 16th byte, so the name is refused there and the scan
    // never runs on.
    if (n >= IFNAME_MAX || !is_name_char(name[n])) return false;
  }
  return n > 0;
}

bool valid_addr(const char *addr, int family) {
  if (addr == nullptr || (family != 4 && family != 6)) return false;
  // Looking one byte past the limit is enough for parse_addr to refuse overlong text.
  const std::size_t len = strnlen(addr, max_addr_len(family) + 1);
  return parse_addr(addr, len, family);
}

bool valid_prefixed(const char *dst, int family) {
  if (dst == nullptr || (family != 4 && family != 6)) return false;
  // Address, '/', and three digits at most.
  const std::size_t limit = max_addr_len(family) + 4;
  const std::size_t len = strnlen(dst, limit + 1);
  if (len > limit) return false;
  const char *slash = static_cast<const char *>(std::memchr(dst, '/', len));
  if (slash == nullptr) return parse_addr(dst, len, family);
  const std::size_t alen = static_cast<std::size_t>(slash - dst);
  const char *digits = slash + 1;
  const std::size_t dlen = len - alen - 1;
  // No leading zeros: ip reads "024" as octal.
  if (dlen == 0 || dlen > 3 || (dlen > 1 && digits[0] == '0')) return false;
  int value = 0;
  for (std::size_t i = 0; i < dlen; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    value = value * 10 + (digits[i] - '0');
  }
  return value <= max_prefix(family) && parse_addr(dst, alen, family);
}

bool valid_prefix_len(int prefix, int family) {
  return (family == 4 || family == 6) && prefix >= 0 && prefix <= max_prefix(family);
}

bool valid_mtu(int mtu) { return mtu > 0 && mtu <= MTU_MAX; }

bool valid_mss(int mss) { return mss > 0 && mss <= MSS_MAX; }

}  // namespace vpn::hostnet
