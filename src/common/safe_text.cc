// Text from files and archives on its way to a terminal: every byte that could drive it
// (an escape sequence can clear the screen or hide the rest of a line) becomes '?'.
#include <cstring>

#include "common/common.h"

namespace vpn {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the character at s when it may reach a terminal as it is, else 0 (the byte
// is then replaced and the next one looked at). Beyond printable ASCII only well-formed
// UTF-8 of U+00A0 and above is kept: not C1 controls, overlong forms, surrogates or
// stray bytes.
std::size_t safe_length(const unsigned char *s, bool ascii_only) {
  const unsigned char c = s[0];
  if (c >= 0x20 && c < 0x7F) return 1;
  if (ascii_only || c < 0xC2 || c > 0xF4) return 0;
  const std::size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  for (std::size_t i = 1; i < n; ++i)
    if (!continuation(s[i])) return 0;  // also stops at the terminating NUL
  if (n == 2) return c == 0xC2 && s[1] < 0xA0 ? 0 : 2;      // C1 controls
  if (c == 0xE0 && s[1] < 0xA0) return 0;                   // overlong
  if (c == 0xED && s[1] >= 0xA0) return 0;                  // surrogates
  if (c == 0xF0 && s[1] < 0x90) return 0;                   // overlong
  if (c == 0xF4 && s[1] >= 0x90) return 0;                  // above U+10FFFF
  return n;
}

}  // namespace

void copy_safe(char *out, std::size_t size, const char *s, bool ascii_only) {
  if (out == nullptr || size == 0) return;
  std::size_t o = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(s != nullptr ? s : "");
  while (*p != '\0') {
    const std::size_t n = safe_length(p, ascii_only);
    const std::size_t w = n != 0 ? n : 1;
    if (o + w >= size) break;  // cut before a character that does not fit whole
    if (n != 0) std::memcpy(out + o, p, n);
    else out[o] = '?';
    o += w;
    p += w;
  }
  out[o] = '\0';
}

void print_safe(std::FILE *f, const char *s) {
  if (s == nullptr) return;
  for (const auto *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; ++p)
    std::fputc(safe_length(p, true) != 0 ? *p : '?', f);
}

}  // namespace vpn
