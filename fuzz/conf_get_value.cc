// client.conf lookups on arbitrary text. Byte 0 picks the key, byte 1 the buffer size;
// the rest is the text. A stored value never holds a comment, a line break or
// surrounding blanks, and always fits the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "profile/profile.h"

namespace {
const char *const kKeys[] = {"server", "tun_if", "key", "desired_ip", "date_source", "", "a=b", "#"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const char *key = kKeys[data[0] % (sizeof kKeys / sizeof kKeys[0])];
  const std::size_t out_size = static_cast<std::size_t>(data[1] % 64) + 1;
  const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
  const std::string before = text;
  char out[65];
  std::memset(out, 0x7f, sizeof out);
  if (vpn::conf_get_value(text.c_str(), key, out, out_size) == 0) {
    const std::size_t n = strnlen(out, out_size);
    if (n >= out_size) std::abort();
    if (std::strpbrk(out, "#;\n") != nullptr) std::abort();
    if (n > 0 && std::strchr(" \t\r", out[0]) != nullptr) std::abort();
    if (n > 0 && std::strchr(" \t\r", out[n - 1]) != nullptr) std::abort();
  } else if (static_cast<unsigned char>(out[0]) != 0x7f) {
    std::abort();  // the buffer is written only when a value is found
  }
  if (std::memcmp(text.c_str(), before.c_str(), before.size()) != 0) std::abort();
  char trim[128];
  const std::size_t t = size - 2 < sizeof trim - 1 ? size - 2 : sizeof trim - 1;
  std::memcpy(trim, data + 2, t);
  trim[t] = '\0';
  (void)vpn::conf_trim(trim);
  return 0;
}
