// Printing names and values that come from outside (archive members, file contents)
// without letting them drive the terminal.
#include <cstdio>

#include "tool/tool.h"

namespace vpn::tool {

void print_safe(std::FILE *f, const char *s) {
  if (s == nullptr) return;
  for (const char *p = s; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    std::fputc(c >= 0x20 && c < 0x7f ? c : '?', f);
  }
}

}  // namespace vpn::tool
