/*
 * Turns socket addresses into text in two forms. For naming a connection, a descriptor is resolved
 * to its peer address, then to host and port. For counting connections, the port is dropped and
 * the address is reduced to a shared key.
 */
#include "server/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vpn {

std::string server_endpoint_text(const std::string &host, unsigned port) {
  // A colon occurs in IPv6 text only, and without brackets it would run into the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// An IPv4 address mapped into IPv6 keeps its IPv6 form here, unlike in server_source_of. For
// another family *host is left untouched.
std::string server_address_text(const struct sockaddr_storage &ss, std::string *host) {
  char h[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto *a = reinterpret_cast<const struct sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, h, sizeof h);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto *a = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, h, sizeof h);
    port = ntohs(a->sin6_port);
  } else {
    return "?";
  }
  *host = h;
  return server_endpoint_text(*host, port);
}

std::string server_peer_text(int fd, std::string *host) {
  struct sockaddr_storage ss;
  socklen_t sl = sizeof ss;
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &sl) != 0) return "?";
  return server_address_text(ss, host);
}

std::string server_source_of(const struct sockaddr_storage &ss) {
  char h[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(&ss)->sin_addr, h, sizeof h);
    return h;
  }
  if (ss.ss_family != AF_INET6) return "?";
  const struct in6_addr &a = reinterpret_cast<const struct sockaddr_in6 *>(&ss)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    inet_ntop(AF_INET, a.s6_addr + 12, h, sizeof h);
    return h;
  }
  struct in6_addr prefix;
  std::memset(&prefix, 0, sizeof prefix);
  // Only the first 8 bytes survive: 2001:db8:0:1::5 becomes 2001:db8:0:1::/64.
  std::memcpy(prefix.s6_addr, a.s6_addr, 8);
  inet_ntop(AF_INET6, &prefix, h, sizeof h);
  return std::string(h) + "/64";
}

}  // namespace vpn
