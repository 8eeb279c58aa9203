// VPN_DATE_URL as anyone may set it: a host is found only in an http:// or https:// URL,
// is never empty, fits its buffer and holds no blank, control character, '/', '?', '#'
// or '@'.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "client/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cap = static_cast<std::size_t>(data[0] % 64) + 1;
  const std::string url(reinterpret_cast<const char *>(data + 1), size - 1);
  char host[65];
  std::memset(host, 0x7f, sizeof host);
  if (vpn::date_url_host(url.c_str(), host, cap) != 0) return 0;
  if (strncasecmp(url.c_str(), "http://", 7) != 0 && strncasecmp(url.c_str(), "https://", 8) != 0) std::abort();
  const std::size_t n = strnlen(host, cap);
  if (n == 0 || n >= cap) std::abort();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c <= ' ' || c >= 0x7f || std::strchr("/?#@", c) != nullptr) std::abort();
  }
  if (std::strstr(url.c_str(), host) == nullptr) std::abort();
  return 0;
}
