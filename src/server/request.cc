// The refusal rules for a client's request report, and the response text.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "handshake/handshake.h"
#include "server/server.h"

namespace vpn {

// The message type, protocol version and client key are required, and the first one that fails
// ends the check with a reason. The wished addresses and session id are optional: a missing or
// unparsable one is no refusal.
int server_check_request(const char *report, ClientRequest *req, std::string *reason) {
  auto refuse = [reason](std::string why) {
    if (reason != nullptr) *reason = std::move(why);
    return -1;
  };
  if (report == nullptr || req == nullptr) return refuse("no request");
  // Clears everything first, so a wish that is not found later reads as "none".
  std::memset(req, 0, sizeof *req);
  std::uint64_t type = 0;
  if (json_find_uint(report, "message_type", &type) != 0 || type != MESSAGE_REQUEST)
    return refuse("not a request (message_type=" + std::to_string(type) + ")");
  std::uint64_t minor = 0;
  // A missing field and an explicit 0 are treated alike.
  if (json_find_uint(report, "protocol_minor", &minor) != 0 || minor == 0)
    return refuse("legacy handshake without ephemeral keys (protocol_minor=0)");
  // The text buffer's 45 bytes fit the 44 base64 characters of a 32-byte key and the terminator.
  // The decoded key goes to eph_pub_c, and the text is kept beside it.
  if (json_find_string(report, "eph_pub_c", req->eph_pub_c_text, sizeof req->eph_pub_c_text) != 0 ||
      req->eph_pub_c_text[0] == '\0' || hs_key_from_base64(req->eph_pub_c_text, req->eph_pub_c) != 0)
    return refuse("no eph_pub_c");

  char addr[64];
  struct in_addr a4;
  if (json_find_string(report, "desired_ip", addr, sizeof addr) == 0 && inet_pton(AF_INET, addr, &a4) == 1)
    req->desired_ip4 = ntohl(a4.s_addr);
  static const std::uint8_t any6[16] = {};
  // The all-zero address "::" parses but counts as no wish.
  if (json_find_string(report, "desired_ip6", addr, sizeof addr) == 0 &&
      inet_pton(AF_INET6, addr, req->desired_ip6) == 1)
    req->has_desired_ip6 = std::memcmp(req->desired_ip6, any6, 16) != 0;
  // A failed lookup is reset to an empty string, whatever it left in the buffer.
  if (json_find_string(report, "session_id", req->session_id, sizeof req->session_id) != 0)
    req->session_id[0] = '\0';
  return 0;
}

std::string server_response_text(const ResponseFields &f) {
  static const char hex[] = "0123456789abcdef";
  std::string sid;
  // Each byte gives two digits, high half first: 0xa7 becomes "a7", and 16 bytes make 32 digits.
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
  t += "pad_len=random\n";
  return t;
}

// set_ answers the lookup and order_ keeps the same keys by age. At capacity the oldest leaves
// both before the new one enters; a capacity of 0 stores nothing and reports each key as new.
bool SeenKeys::remember(const std::uint8_t key[32]) {
  std::string k(reinterpret_cast<const char *>(key), 32);
  if (set_.count(k) != 0) return false;
  if (capacity_ == 0) return true;
  if (order_.size() >= capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  set_.insert(k);
  order_.push_back(std::move(k));
  return true;
}

}  // namespace vpn
