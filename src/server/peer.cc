#include "server/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vpn {

std::string server_endpoint_text(const std::string &host, unsigned port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string server_peer_text(int fd, std::string *host) {
  struct sockaddr_storage ss;
  socklen_t sl = sizeof ss;
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &sl) != 0) return "?";
  char h[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    auto *a = reinterpret_cast<struct sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, h, sizeof h);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, h, sizeof h);
    port = ntohs(a->sin6_port);
  } else {
    return "?";
  }
  *host = h;
  return server_endpoint_text(*host, port);
}

}  // namespace vpn
