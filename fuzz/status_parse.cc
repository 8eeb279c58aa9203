// The client's status file on arbitrary bytes, as vpn_tool reads it. A parse that succeeds
// leaves a record of printable, terminated text fields and a known mode, and writing it out
// reads back as the same record and the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/status_file.h"

namespace {
bool printable(const char *s, std::size_t cap) {
  const std::size_t n = strnlen(s, cap);
  if (n == cap) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] < 0x20 || s[i] > 0x7e) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  vpn::ClientStatus s;
  std::string why;
  if (vpn::status_parse(reinterpret_cast<const char *>(data), size, &s, &why) != 0) {
    if (why.empty()) std::abort();  // every refusal says why
    return 0;
  }
  if (s.pid <= 0 || s.tun[0] == '\0' || s.port > 65535) std::abort();
  if (!printable(s.tun, sizeof s.tun) || !printable(s.server, sizeof s.server) ||
      !printable(s.assigned_ip, sizeof s.assigned_ip) || !printable(s.assigned_ip6, sizeof s.assigned_ip6))
    std::abort();
  if (std::strcmp(s.mode, "full") != 0 && std::strcmp(s.mode, "blacklist") != 0 && std::strcmp(s.mode, "whitelist") != 0)
    std::abort();
  const std::string out = vpn::status_to_json(s);
  vpn::ClientStatus again;
  if (vpn::status_parse(out.data(), out.size(), &again, &why) != 0 || !(again == s) || vpn::status_to_json(again) != out)
    std::abort();
  return 0;
}
