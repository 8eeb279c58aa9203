// How the server names the ends of connections in its lines: "198.18.0.2:40000",
// "[fd00::2]:40000".
#pragma once

#include <string>

namespace vpn {

// host:port, with the host in brackets when it is an IPv6 address.
[[nodiscard]] std::string server_endpoint_text(const std::string &host, unsigned port);
// The connected peer of fd as above, its address alone in *host; "?" when unknown.
[[nodiscard]] std::string server_peer_text(int fd, std::string *host);

}  // namespace vpn
