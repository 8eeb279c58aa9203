// How the server names the ends of connections in its lines: "198.18.0.2:40000",
// "[fd00::2]:40000"; and the source a connection counts against.
#pragma once

#include <sys/socket.h>

#include <string>

namespace vpn {

// host:port, with the host in brackets when it is an IPv6 address.
[[nodiscard]] std::string server_endpoint_text(const std::string &host, unsigned port);
// The address in ss as above, its host alone in *host; "?" for another family.
[[nodiscard]] std::string server_address_text(const struct sockaddr_storage &ss, std::string *host);
// The connected peer of fd as above; "?" when unknown.
[[nodiscard]] std::string server_peer_text(int fd, std::string *host);
// The source of a connection from ss, for the bounds on waiting handshakes: the IPv4
// address (also when mapped into IPv6), or the /64 of an IPv6 address, as "2001:db8::/64":
// one subscriber usually holds a whole /64.
[[nodiscard]] std::string server_source_of(const struct sockaddr_storage &ss);

}  // namespace vpn
