/*
 * Tests names and formats paths for the profile store, without allocating or keeping state.
 */
#include "profile/store_paths.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vpn::store {

bool name_ok(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

bool format_path(char *buf, std::size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  // n leaves out the terminator, so 8 characters need a size of 9.
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace vpn::store
