// The refusal rules for a client's request report: what a client would refuse of its peer.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "handshake/handshake.h"
#include "server/server.h"

namespace vpn {

// Fills req and returns 0, or returns -1 at the first broken rule, giving the reason if reason is
// not null. Of the fields, only the type, protocol_minor and eph_pub_c can refuse; an address that
// is absent or does not parse is ignored.
int server_check_request(const char *report, ClientRequest *req, std::string *reason) {
  auto refuse = [reason](std::string why) {
    if (reason != nullptr) *reason = std::move(why);
    return -1;
  };
  if (report == nullptr || req == nullptr) return refuse("no request");
  // assign_address takes a desired_ip4 of 0 as no preference, so req starts zeroed. memset also
  // needs ClientRequest to stay plain data.
  std::memset(req, 0, sizeof *req);
  std::uint64_t type = 0;
  if (json_find_uint(report, "message_type", &type) != 0 || type != MESSAGE_REQUEST)
    return refuse("not a request (message_type=" + std::to_string(type) + ")");
  std::uint64_t minor = 0;
  if (json_find_uint(report, "protocol_minor", &minor) != 0 || minor == 0)
    return refuse("legacy handshake without ephemeral keys (protocol_minor=0)");
  // The text is kept beside the decoded key because build_response copies it into the response.
  if (json_find_string(report, "eph_pub_c", req->eph_pub_c_text, sizeof req->eph_pub_c_text) != 0 ||
      req->eph_pub_c_text[0] == '\0' || hs_key_from_base64(req->eph_pub_c_text, req->eph_pub_c) != 0)
    return refuse("no eph_pub_c");

  char addr[64];
  struct in_addr a4;
  if (json_find_string(report, "desired_ip", addr, sizeof addr) == 0 && inet_pton(AF_INET, addr, &a4) == 1)
    req->desired_ip4 = ntohl(a4.s_addr);
  static const std::uint8_t any6[16] = {};
  if (json_find_string(report, "desired_ip6", addr, sizeof addr) == 0 &&
      inet_pton(AF_INET6, addr, req->desired_ip6) == 1)
    req->has_desired_ip6 = std::memcmp(req->desired_ip6, any6, 16) != 0;
  if (json_find_string(report, "session_id", req->session_id, sizeof req->session_id) != 0)
    req->session_id[0] = '\0';
  return 0;
}

}  // namespace vpn
