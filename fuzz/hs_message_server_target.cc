// Fuzzes the server target lookup: first byte picks the host buffer size.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "handshake/handshake.h"
#include "hs_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hs_fuzz::use_deterministic_random();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t host_size = data[0] + 1u;  // 1..256
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  char *host = static_cast<char *>(std::malloc(host_size));  // exact size: ASan sees overruns
  std::uint16_t port = 0;
  int rc = vpn::hs_message_server_target(text.c_str(), host, host_size, &port);
  if (rc != 0 && rc != 4) std::abort();
  if (rc == 0) {
    // The bounded scan returns host_size when no NUL was written, so a missing terminator aborts
    // here instead of sending inet_pton past the buffer.
    std::size_t len = strnlen(host, host_size);
    if (len == 0 || len >= host_size) std::abort();
    std::uint8_t addr[16];
    // Only numeric addresses may come back, never a host name; 16 bytes hold either family.
    if (inet_pton(AF_INET, host, addr) != 1 && inet_pton(AF_INET6, host, addr) != 1) std::abort();
    // The lookup must agree with the full parser: the same text has to parse, with the same host
    // and port.
    vpn::HandshakeMessage m;
    if (!vpn::hs_message_parse(text.c_str(), &m) || std::strcmp(m.server_host, host) != 0 || m.server_port != port)
      std::abort();
  }
  std::free(host);
  return 0;
}
