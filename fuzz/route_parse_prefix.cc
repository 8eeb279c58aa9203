// Prefix texts: the first byte picks the family, the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lists/lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const int family = (data[0] & 1) != 0 ? 6 : 4;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  std::uint8_t addr[16];
  unsigned prefix = 999;
  const int rc = vpn::route_parse_prefix(family, text.c_str(), addr, &prefix);
  if (rc == 0) {
    const unsigned bits = family == 4 ? 32 : 128;
    if (prefix > bits) std::abort();
    for (unsigned i = 0; i < 16; ++i) {  // nothing set beyond the prefix or the family
      const unsigned first = i * 8;
      std::uint8_t keep = 0;
      if (first + 8 <= prefix) keep = 0xFF;
      else if (first < prefix) keep = static_cast<std::uint8_t>(0xFF00u >> (prefix - first));
      if ((addr[i] & ~keep & 0xFF) != 0) std::abort();
    }
  } else if (rc != -22) {
    std::abort();
  }
  return 0;
}
