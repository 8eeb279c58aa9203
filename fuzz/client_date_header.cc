// curl's output as a web server may shape it, cut into two pieces at a point byte 0 picks:
// the Date value found is the same whatever the cut, never longer than 127 characters, and
// any date made of it is DD.MM.YYYY.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "client/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const auto *text = reinterpret_cast<const char *>(data + 1);
  const std::size_t n = size - 1;
  const std::size_t cut = n == 0 ? 0 : data[0] % (n + 1);
  vpn::date_header_scan whole, pieces;
  whole.feed(text, n);
  whole.finish();
  pieces.feed(text, cut);
  pieces.feed(text + cut, n - cut);
  pieces.finish();
  if (whole.found != pieces.found || std::strcmp(whole.value, pieces.value) != 0) std::abort();
  if (!whole.found) return 0;
  if (std::strlen(whole.value) > vpn::date_header_scan::VALUE_CHARS) std::abort();
  char date[11];
  if (vpn::date_from_http_value(whole.value, date) == 0) {
    if (std::strlen(date) != 10 || date[2] != '.' || date[5] != '.') std::abort();
    for (int i : {0, 1, 3, 4, 6, 7, 8, 9})
      if (date[i] < '0' || date[i] > '9') std::abort();
  }
  return 0;
}
