// Fuzzes the message text parser; checks the rules every parsed record keeps.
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
  std::string text(reinterpret_cast<const char *>(data), size);
  const std::string before = text;
  vpn::HandshakeMessage m;
  bool ok = vpn::hs_message_parse(text.c_str(), &m);
  if (text != before) std::abort();  // the text is never changed
  if (std::memchr(m.server_host, '\0', sizeof m.server_host) == nullptr) std::abort();
  if (!ok) return 0;
  if (m.dns4_count + m.dns6_count > 3) std::abort();
  if (m.ip_version != 1 && m.ip_version != 3) std::abort();
  if (m.pad_len > vpn::HS_PAD_LEN_MAX) std::abort();
  if (m.message_type < 1 || m.message_type > 3) std::abort();
  if ((m.flags & ~1u) != 0) std::abort();
  // Parsing is a function of the text alone.
  vpn::HandshakeMessage again;
  if (!vpn::hs_message_parse(text.c_str(), &again)) std::abort();
  if (again.keepalive_interval != m.keepalive_interval || again.sequence != m.sequence ||
      std::memcmp(again.session_id, m.session_id, 16) != 0 || std::strcmp(again.server_host, m.server_host) != 0)
    std::abort();
  return 0;
}
