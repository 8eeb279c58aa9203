// Reading members of a handshake report (the JSON line hs_packet_parse writes). The
// report is our own output, so a pattern search is enough: no escapes, no nesting.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "handshake/handshake.h"
#include "handshake/hex_and_space.h"

namespace vpn {
namespace {

constexpr std::size_t kPatternMax = 127;

// Points just past the first "name": followed by tail, or null.
const char *find_member(const char *text, const char *name, const char *tail) {
  char pattern[kPatternMax + 1];
  int n = std::snprintf(pattern, sizeof pattern, "\"%s\":%s", name, tail);
  if (n < 0 || static_cast<std::size_t>(n) > kPatternMax) return nullptr;
  const char *p = std::strstr(text, pattern);
  return p == nullptr ? nullptr : p + n;
}

}  // namespace

int json_find_string(const char *text, const char *name, char *out, std::size_t cap) {
  if (text == nullptr || name == nullptr || out == nullptr || cap == 0) return -1;
  const char *v = find_member(text, name, "\"");
  if (v == nullptr) return -1;
  const char *end = std::strchr(v, '"');
  if (end == nullptr) return -1;
  auto n = static_cast<std::size_t>(end - v);
  if (n >= cap) return -1;
  std::memcpy(out, v, n);
  out[n] = '\0';
  return 0;
}

int json_find_uint(const char *text, const char *name, std::uint64_t *out) {
  if (text == nullptr || name == nullptr || out == nullptr) return -1;
  const char *p = find_member(text, name, "");
  if (p == nullptr) return -1;
  // strtoull skips the same white space and reads the number; only "no digit" fails.
  char *end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 10);
  if (end == p) return -1;
  *out = static_cast<std::uint64_t>(v);
  return 0;
}

int hex_to_bytes(const char *hex, std::uint8_t *out, std::size_t n) {
  if (hex == nullptr || (out == nullptr && n != 0)) return -1;
  std::size_t len = strnlen(hex, 2 * n + 1);
  return hs_text::hex_decode(std::string_view(hex, len), out, n) ? 0 : -1;
}

}  // namespace vpn
