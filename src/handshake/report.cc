// The one-line JSON report of a received handshake packet.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "handshake/handshake.h"
#include "handshake/hex_and_space.h"

namespace vpn {
namespace {

// A type outside the three cases still gets a report, named "unknown"; its number goes out beside
// the name as message_type.
const char *message_name(std::uint8_t type) {
  switch (type) {
    case MESSAGE_REQUEST: return "request";
    case MESSAGE_RESPONSE: return "response";
    case MESSAGE_ERROR: return "error";
    default: return "unknown";
  }
}

// Appends text to a bounded buffer; false when it would not fit.
bool append(char *buf, std::size_t cap, std::size_t *len, const char *text) {
  std::size_t n = std::strlen(text);
  // n leaves out the terminator, so a sum equal to cap is refused: with cap 512, a length of 510
  // takes one more character and puts the zero at index 511, while a length of 511 takes none. On
  // refusal the text and its length stay as they were.
  if (*len + n >= cap) return false;
  std::memcpy(buf + *len, text, n + 1);
  *len += n;
  return true;
}

}  // namespace

// Turns addresses, keys and session id into text in local buffers first, then fills buf with a
// single snprintf. A conversion that fails therefore returns 10 before buf is touched, and out_len
// is set only on success.
int hs_report_success(char *buf, std::size_t cap, const HandshakeMessage *msg, std::uint32_t pad_len,
                      std::size_t *out_len) {
  if (buf == nullptr || cap == 0 || msg == nullptr) return 10;
  char sid[2 * HS_SESSION_ID_LEN + 1];
  hs_text::hex_encode_lower(msg->session_id, HS_SESSION_ID_LEN, sid);
  sid[2 * HS_SESSION_ID_LEN] = '\0';

  // Only the low two bits count, and a message with neither set is reported as ip_version 1. This
  // adjusted value, not the raw field, picks the address families converted below.
  unsigned ipv = msg->ip_version & 3u;
  if (ipv == 0) ipv = 1;
  char dip4[INET_ADDRSTRLEN] = "0.0.0.0", aip4[INET_ADDRSTRLEN] = "0.0.0.0";
  char dip6[INET6_ADDRSTRLEN] = "", aip6[INET6_ADDRSTRLEN] = "";
  if ((ipv & IP_FAMILY_V4) != 0 && (inet_ntop(AF_INET, msg->desired_ip4, dip4, sizeof dip4) == nullptr ||
                                    inet_ntop(AF_INET, msg->assigned_ip4, aip4, sizeof aip4) == nullptr))
    return 10;
  if ((ipv & IP_FAMILY_V6) != 0 && (inet_ntop(AF_INET6, msg->desired_ip6, dip6, sizeof dip6) == nullptr ||
                                    inet_ntop(AF_INET6, msg->assigned_ip6, aip6, sizeof aip6) == nullptr))
    return 10;

  // An absent key stays an empty string, so both members appear in the report either way.
  char epc[HS_KEY_BASE64_LEN + 1] = "", eps[HS_KEY_BASE64_LEN + 1] = "";
  if (msg->has_eph_pub_c && hs_key_to_base64(msg->eph_pub_c, epc) != 0) return 10;
  if (msg->has_eph_pub_s && hs_key_to_base64(msg->eph_pub_s, eps) != 0) return 10;

  // Counts above 3 never reach here from the parser; the cut keeps the arrays in bounds
  // for any caller.
  unsigned n4 = msg->dns4_count < 3 ? msg->dns4_count : 3u;
  unsigned n6 = msg->dns6_count < 3 ? msg->dns6_count : 3u;
  // Six entries fit: three of up to 15 characters and three of up to 45, with quotes, commas and
  // brackets, come to 199.
  char dns[512];
  std::size_t dlen = 0;
  dns[0] = '\0';
  bool ok = append(dns, sizeof dns, &dlen, "[");
  bool first = true;
  // One index walks both lists, IPv4 first: with n4 = 2 and n6 = 1, k = 2 reads dns6[0]. A failed
  // conversion or append clears ok, which ends the loop and leads to the return of 10.
  for (unsigned k = 0; ok && k < n4 + n6; ++k) {
    char a[INET6_ADDRSTRLEN];
    bool conv = k < n4 ? inet_ntop(AF_INET, msg->dns4[k], a, sizeof a) != nullptr
                       : inet_ntop(AF_INET6, msg->dns6[k - n4], a, sizeof a) != nullptr;
    ok = conv && (first || append(dns, sizeof dns, &dlen, ",")) && append(dns, sizeof dns, &dlen, "\"") &&
         append(dns, sizeof dns, &dlen, a) && append(dns, sizeof dns, &dlen, "\"");
    first = false;
  }
  if (!ok || !append(dns, sizeof dns, &dlen, "]")) return 10;

  int n = std::snprintf(
      buf, cap,
      "{\"status\":\"ok\",\"error_code\":0,\"protocol\":\"%u.%u\",\"protocol_major\":%u,"
      "\"protocol_minor\":%u,\"program\":\"%u.%u\",\"message_type\":%u,\"message_name\":\"%s\","
      "\"default_route\":%s,\"ip_version\":%u,\"desired_ip\":\"%s\",\"desired_ip6\":\"%s\","
      "\"assigned_ip\":\"%s\",\"assigned_ip6\":\"%s\",\"dns\":%s,\"keepalive_interval\":%u,"
      "\"keepalive_timeout\":%u,\"session_id\":\"%s\",\"sequence\":%llu,\"pad_len\":%u,"
      "\"eph_pub_c\":\"%s\",\"eph_pub_s\":\"%s\"}",
      unsigned{msg->protocol_major}, unsigned{msg->protocol_minor}, unsigned{msg->protocol_major},
      unsigned{msg->protocol_minor}, unsigned{msg->program_major}, unsigned{msg->program_minor},
      unsigned{msg->message_type}, message_name(msg->message_type),
      (msg->flags & HS_FLAG_DEFAULT_ROUTE) != 0 ? "true" : "false", ipv, dip4, dip6, aip4, aip6, dns,
      unsigned{msg->keepalive_interval}, unsigned{msg->keepalive_timeout}, sid,
      static_cast<unsigned long long>(msg->sequence), unsigned{pad_len}, epc, eps);
  // snprintf returns the full length without the terminator, so n equal to cap already means a cut
  // line. buf then holds the cut text, and only the code 10 tells the caller so.
  if (n < 0 || static_cast<std::size_t>(n) >= cap) return 10;
  if (out_len != nullptr) *out_len = static_cast<std::size_t>(n);
  return 0;
}

// Hands code back on every path, so a caller can report and return in one statement. With no
// buffer nothing is written and out_len keeps its old value.
int hs_report_error(char *buf, std::size_t cap, std::size_t *out_len, int code, const char *stage) {
  if (buf == nullptr || cap == 0) return code;
  int n = std::snprintf(buf, cap, "{\"status\":\"error\",\"error_code\":%d,\"error\":\"%s\"}", code,
                        stage != nullptr ? stage : "");
  // Unlike in the success report a cut line is accepted here, and the length is what buf really
  // holds: with cap 32, a longer line gives 31.
  if (out_len != nullptr) {
    if (n < 0)
      *out_len = 0;
    else
      *out_len = static_cast<std::size_t>(n) < cap ? static_cast<std::size_t>(n) : cap - 1;
  }
  return code;
}

}  // namespace vpn
