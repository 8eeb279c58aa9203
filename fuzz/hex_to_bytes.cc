// Fuzzes hex_to_bytes. Byte 0 picks n (0..63); the rest is the text. It is accepted
// exactly when it is 2n hex digits, and then every pair is one byte, high digit first.
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "handshake/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t n = data[0] % 64u;
  const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string text(input.c_str());  // the reader stops at the first NUL
  std::vector<std::uint8_t> out(n);       // exact size: ASan sees overruns
  const int rc = vpn::hex_to_bytes(input.c_str(), out.data(), n);
  if (rc != 0 && rc != -1) std::abort();

  bool valid = text.size() == 2 * n;
  for (std::size_t i = 0; valid && i < text.size(); ++i)
    valid = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  if ((rc == 0) != valid) std::abort();
  for (std::size_t i = 0; rc == 0 && i < n; ++i) {
    if (out[i] != std::strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16)) std::abort();
  }
  return 0;
}
