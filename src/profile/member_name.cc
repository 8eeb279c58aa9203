// Member names in canonical form: nothing a name holds can point outside the archive's tree.
#include <cstdint>
#include <cstring>

#include "profile/profile.h"

namespace vpn {

int archive_normalize_path(const char *name, std::size_t max_len, char *out, std::size_t out_size,
                           int allow_absolute) {
  if (name == nullptr || out == nullptr || out_size <= 1 || max_len == 0) return -1;
  // Bounded: never scan more than one byte past what could be accepted (SIZE_MAX means
  // no bound, and max_len + 1 would wrap to 0).
  std::size_t len = max_len == SIZE_MAX ? std::strlen(name) : strnlen(name, max_len + 1);
  if (len > max_len) return -1;
  out[0] = '\0';
  std::size_t i = 0;
  if (name[0] == '/') {
    if (!allow_absolute) return -1;
    while (i < len && name[i] == '/') ++i;
  }
  if (i == len) return -1;

  std::size_t used = 0;  // bytes in out, without the NUL
  while (i < len) {
    while (i < len && name[i] == '/') ++i;
    if (i == len) break;
    std::size_t start = i;
    while (i < len && name[i] != '/') ++i;
    std::size_t clen = i - start;
    if (clen == 1 && name[start] == '.') continue;
    if (clen == 2 && name[start] == '.' && name[start + 1] == '.') {
      out[0] = '\0';
      return -1;
    }
    std::size_t need = (used > 0 ? 1 : 0) + clen;
    if (used + need + 1 > out_size || used + need > max_len) {
      out[0] = '\0';
      return -1;
    }
    if (used > 0) out[used++] = '/';
    std::memcpy(out + used, name + start, clen);
    used += clen;
    out[used] = '\0';
  }
  return used == 0 ? -1 : 0;
}

}  // namespace vpn
