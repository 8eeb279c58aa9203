// Shared by the report-member fuzz targets: the names they look members up by, and a
// plain reading of where a member's value starts, to hold the library against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace report_fuzz {

// Byte `pick` chooses a report member, an odd name, or a name of 120..125 characters,
// which puts both patterns ("name": and "name":") on either side of their limit.
inline std::string member_name(std::uint8_t pick) {
  static const char *const kNames[] = {"session_id", "eph_pub_s", "protocol_minor", "keepalive_interval",
                                       "pad_len",    "dns",       "",               "a\"b",
                                       "%s%n",       "status"};
  constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];
  const std::size_t i = pick % 16u;
  if (i < kCount) return kNames[i];
  return std::string(120 + i - kCount, 'k');
}

// Offset just past the first "name": followed by tail in text, or npos, which is also
// the answer for a pattern above the 127 characters the reader accepts.
inline std::size_t value_start(const std::string &text, const std::string &name, const char *tail) {
  const std::string pattern = "\"" + name + "\":" + tail;
  if (pattern.size() > 127) return std::string::npos;
  const std::size_t at = text.find(pattern);
  return at == std::string::npos ? at : at + pattern.size();
}

}  // namespace report_fuzz
