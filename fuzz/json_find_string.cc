// Fuzzes json_find_string on arbitrary text. Byte 0 picks the member name, byte 1 the
// buffer size (0..255); the rest is the text. The result must be the plain reading:
// what follows the first "name":" up to the next quote, when it fits with its NUL.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handshake/handshake.h"
#include "report_member_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::string name = report_fuzz::member_name(data[0]);
  const std::size_t cap = data[1];
  const std::string input(reinterpret_cast<const char *>(data + 2), size - 2);
  const std::string text(input.c_str());  // the reader stops at the first NUL
  std::vector<char> out(cap, '\x7f');     // exact size: ASan sees overruns
  const int rc = vpn::json_find_string(input.c_str(), name.c_str(), out.data(), cap);
  if (rc != 0 && rc != -1) std::abort();

  const std::size_t start = report_fuzz::value_start(text, name, "\"");
  const std::size_t end = start == std::string::npos ? start : text.find('"', start);
  const bool found = end != std::string::npos && end - start < cap;
  if ((rc == 0) != found) std::abort();
  if (rc == 0) {
    const std::size_t n = end - start;
    if (out[n] != '\0' || std::memcmp(out.data(), text.data() + start, n) != 0) std::abort();
  }
  return 0;
}
