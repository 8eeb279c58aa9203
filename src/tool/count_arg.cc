// Counts given on the command line: strict decimal within bounds.
#include "tool/tool.h"

namespace vpn::tool {

bool parse_count(const char *s, long lo, long hi, long *out) {
  if (s == nullptr || *s == '\0' || out == nullptr) return false;
  long v = 0;
  for (const char *p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > hi) return false;
  }
  if (v < lo) return false;
  *out = v;
  return true;
}

}  // namespace vpn::tool
