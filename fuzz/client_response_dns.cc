// The dns array of the server's response: whatever the reader keeps is at most three
// canonical server addresses, the only text that reaches resolv.conf and resolvectl.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  vpn::resolv_servers s;
  if (vpn::client_response_dns(text.c_str(), &s) != 0) return 0;
  if (s.count > vpn::RESOLV_SERVERS_MAX) std::abort();
  for (std::size_t i = 0; i < s.count; ++i) {
    vpn::resolv_servers one{};
    if (vpn::resolv_servers_add(&one, s.text[i]) != 0 || std::strcmp(one.text[0], s.text[i]) != 0 ||
        one.family[0] != s.family[i])
      std::abort();
  }
  return 0;
}
