// Member name normalisation. Byte 0: allow_absolute (bit 0) and output size; byte 1:
// max_len. A result never has a leading '/', an empty, "." or ".." component, fits its
// buffer and max_len, and normalises to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "profile/profile.h"

namespace {

void check(const char *out, std::size_t out_size, std::size_t max_len) {
  const std::size_t n = strnlen(out, out_size);
  if (n == 0 || n >= out_size || n > max_len) std::abort();
  if (out[0] == '/' || out[n - 1] == '/') std::abort();
  const char *p = out;
  while (p < out + n) {
    const char *slash = std::strchr(p, '/');
    const std::size_t len = slash != nullptr ? static_cast<std::size_t>(slash - p) : std::strlen(p);
    if (len == 0) std::abort();
    if (len == 1 && p[0] == '.') std::abort();
    if (len == 2 && p[0] == '.' && p[1] == '.') std::abort();
    p += len + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const int allow_absolute = data[0] & 1;
  const std::size_t out_size = static_cast<std::size_t>(data[0] >> 1) + 1;  // 1..128
  const std::size_t max_len = data[1];
  const std::string name(reinterpret_cast<const char *>(data + 2), size - 2);
  char out[129];
  if (vpn::archive_normalize_path(name.c_str(), max_len, out, out_size, allow_absolute) != 0)
    return 0;
  check(out, out_size, max_len);
  char again[129];
  if (vpn::archive_normalize_path(out, max_len, again, out_size, 0) != 0) std::abort();
  if (std::strcmp(out, again) != 0) std::abort();
  return 0;
}
