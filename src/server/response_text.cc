// The key=value text of the server's response, sealed into the response packet.
#include <cstdint>
#include <string>

#include "server/server.h"

namespace vpn {

// Builds one key=value line per field in a fixed order. Both key texts are appended as C strings,
// so they must be terminated within their arrays; empty addresses and an empty dns list leave
// their lines out.
std::string server_response_text(const ResponseFields &f) {
  static const char hex[] = "0123456789abcdef";
  std::string sid;
  for (std::uint8_t b : f.session_id) {
    sid += hex[b >> 4];
    sid += hex[b & 15];
  }
  std::string t;
  t += "message_type=response\n";
  t += "protocol_minor=1\n";
  t += "session_id=" + sid + "\n";
  t += std::string("eph_pub_c=") + f.eph_pub_c + "\n";
  t += std::string("eph_pub_s=") + f.eph_pub_s + "\n";
  if (!f.assigned_ip.empty()) t += "assigned_ip=" + f.assigned_ip + "\n";
  if (!f.assigned_ip6.empty()) t += "assigned_ip6=" + f.assigned_ip6 + "\n";
  t += "keepalive_interval=" + std::to_string(f.keepalive_interval) + "\n";
  t += "keepalive_timeout=" + std::to_string(f.keepalive_timeout) + "\n";
  if (!f.dns.empty()) {
    t += "dns=";
    for (std::size_t i = 0; i < f.dns.size(); ++i) {
      if (i != 0) t += ',';
      t += f.dns[i];
    }
    t += "\n";
  }
  t += "pad_len=random\n";
  return t;
}

}  // namespace vpn
