// The parser's error report: a line and a message cut to fit its buffer.
#include <cstdarg>
#include <cstdio>

#include "lists/lists.h"

namespace vpn {

namespace {

// A message cut to fit must not end inside a UTF-8 sequence: most of ours are Russian.
void cut_at_char_boundary(char *msg, std::size_t n) {
  std::size_t i = n;
  std::size_t cont = 0;
  while (i > 0 && cont < 4 && (static_cast<unsigned char>(msg[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++cont;
  }
  if (i == 0) return;
  const auto lead = static_cast<unsigned char>(msg[i - 1]);
  std::size_t want = 0;
  if ((lead & 0xE0) == 0xC0) want = 2;
  else if ((lead & 0xF0) == 0xE0) want = 3;
  else if ((lead & 0xF8) == 0xF0) want = 4;
  if (want != 0 && cont + 1 < want) msg[i - 1] = '\0';
}

}  // namespace

void lists_set_error(ListsError *err, int line, const char *fmt, ...) {
  if (err == nullptr) return;
  err->line = line;
  err->message[0] = '\0';
  if (fmt == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(err->message, sizeof(err->message), fmt, ap);
  va_end(ap);
  if (n < 0) {
    err->message[0] = '\0';
  } else if (static_cast<std::size_t>(n) >= sizeof(err->message)) {
    cut_at_char_boundary(err->message, sizeof(err->message) - 1);
  }
}

}  // namespace vpn
