// Fuzzes json_find_uint on arbitrary text. Byte 0 picks the member name; the rest is the
// text. The result must be the plain reading of strtoul's rules after the first
// "name": white space, an optional sign, decimal digits (saturating on overflow).
#include <cstdlib>
#include <cstring>
#include <string>

#include "handshake/handshake.h"
#include "report_member_fuzz.h"

namespace {

// False when no digit follows; otherwise the value strtoull gives in base 10.
bool plain_reading(const std::string &text, std::size_t p, std::uint64_t *value) {
  while (p < text.size() && std::strchr(" \t\n\v\f\r", text[p]) != nullptr) ++p;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  std::uint64_t v = 0;
  bool overflow = false;
  std::size_t digits = 0;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p, ++digits) {
    const auto d = static_cast<std::uint64_t>(text[p] - '0');
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (digits == 0) return false;
  *value = overflow ? UINT64_MAX : negative ? 0 - v : v;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::string name = report_fuzz::member_name(data[0]);
  const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string text(input.c_str());  // the reader stops at the first NUL
  std::uint64_t got = 0;
  const int rc = vpn::json_find_uint(input.c_str(), name.c_str(), &got);
  if (rc != 0 && rc != -1) std::abort();

  const std::size_t start = report_fuzz::value_start(text, name, "");
  std::uint64_t want = 0;
  const bool found = start != std::string::npos && plain_reading(text, start, &want);
  if ((rc == 0) != found) std::abort();
  if (rc == 0 && got != want) std::abort();
  return 0;
}
