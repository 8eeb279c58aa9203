// The commented example message text written for people to edit.
#include <cstdio>

#include "common/atomic_file.h"
#include "handshake/handshake.h"

namespace vpn {

int hs_write_template(const char *path) {
  if (path == nullptr || path[0] == '\0') return 2;
  char text[2048];
  const int n = std::snprintf(
      text, sizeof text,
      "# handshake.conf template\n"
      "\n"
      "# Local client target. It is not transmitted inside the handshake packet.\n"
      "# Use an IPv4 or IPv6 address, optionally with a port.\n"
      "# An IPv6 address with a port must be written in brackets: [fd00::1]:41678\n"
      "server=127.0.0.1:41678\n"
      "\n"
      "protocol_major=1\n"
      "protocol_minor=0\n"
      "program_major=0\n"
      "program_minor=1\n"
      "\n"
      "# request | response | error\n"
      "message_type=request\n"
      "\n"
      "# 1 = use default route 0.0.0.0/0 and ::/0\n"
      "default_route=1\n"
      "\n"
      "# An address selects its own family. 0.0.0.0 / :: mean \"any\".\n"
      "desired_ip=10.8.0.7\n"
      "# Optional second address for dual-stack. Example:\n"
      "# desired_ip6=fd00::7\n"
      "assigned_ip=0.0.0.0\n"
      "assigned_ip6=::\n"
      "\n"
      "# Up to 3 addresses total, IPv4 and/or IPv6, comma separated\n"
      "dns=1.1.1.1,8.8.8.8,9.9.9.9\n"
      "\n"
      "keepalive_interval=25\n"
      "keepalive_timeout=75\n"
      "\n"
      "# random OR 32 hex chars OR user name [A-Za-z0-9._-]\n"
      "# In per-user server mode the name must match keys/<session_id>/\n"
      "\n"
      "session_id=random\n"
      "\n"
      "sequence=0\n"
      "\n"
      "# random OR 0..%d\n"
      "pad_len=random\n",
      static_cast<int>(HS_PAD_LEN_MAX));
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) return 2;
  // Replaced, never written through: a link at the path (even a dangling one) or a FIFO
  // is refused, and a full disk leaves the old file whole.
  return replace_file(path, text, static_cast<std::size_t>(n)) == 0 ? 0 : 2;
}

}  // namespace vpn
