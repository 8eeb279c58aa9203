// Reading a client's request report, the refusal rules, and the response text.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "handshake/handshake.h"
#include "server/server.h"

namespace vpn {

namespace {

// Finds "name": followed by tail ("\"" or ""), as the report writes its members.
const char *find_member(const char *report, const char *name, const char *tail) {
  char pattern[128];
  int n = std::snprintf(pattern, sizeof pattern, "\"%s\":%s", name, tail);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof pattern) return nullptr;
  const char *p = std::strstr(report, pattern);
  return p == nullptr ? nullptr : p + n;
}

}  // namespace

int report_find_string(const char *report, const char *name, char *out, std::size_t cap) {
  if (report == nullptr || name == nullptr || out == nullptr || cap == 0) return -1;
  const char *v = find_member(report, name, "\"");
  if (v == nullptr) return -1;
  const char *end = std::strchr(v, '"');
  if (end == nullptr) return -1;
  auto n = static_cast<std::size_t>(end - v);
  if (n >= cap) return -1;
  std::memcpy(out, v, n);
  out[n] = '\0';
  return 0;
}

int report_find_uint(const char *report, const char *name, std::uint64_t *out) {
  if (report == nullptr || name == nullptr || out == nullptr) return -1;
  const char *p = find_member(report, name, "");
  if (p == nullptr) return -1;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  if (*p < '0' || *p > '9') return -1;
  std::uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    auto d = static_cast<std::uint64_t>(*p - '0');
    if (v > (UINT64_MAX - d) / 10) return -1;
    v = v * 10 + d;
  }
  *out = v;
  return 0;
}

int server_check_request(const char *report, ClientRequest *req, std::string *reason) {
  auto refuse = [reason](std::string why) {
    if (reason != nullptr) *reason = std::move(why);
    return -1;
  };
  if (report == nullptr || req == nullptr) return refuse("no request");
  std::memset(req, 0, sizeof *req);
  std::uint64_t type = 0;
  if (report_find_uint(report, "message_type", &type) != 0 || type != MESSAGE_REQUEST)
    return refuse("not a request (message_type=" + std::to_string(type) + ")");
  std::uint64_t minor = 0;
  if (report_find_uint(report, "protocol_minor", &minor) != 0 || minor == 0)
    return refuse("legacy handshake without ephemeral keys (protocol_minor=0)");
  if (report_find_string(report, "eph_pub_c", req->eph_pub_c_text, sizeof req->eph_pub_c_text) != 0 ||
      req->eph_pub_c_text[0] == '\0' || hs_key_from_base64(req->eph_pub_c_text, req->eph_pub_c) != 0)
    return refuse("no eph_pub_c");

  char addr[64];
  struct in_addr a4;
  if (report_find_string(report, "desired_ip", addr, sizeof addr) == 0 && inet_pton(AF_INET, addr, &a4) == 1)
    req->desired_ip4 = ntohl(a4.s_addr);
  static const std::uint8_t any6[16] = {};
  if (report_find_string(report, "desired_ip6", addr, sizeof addr) == 0 &&
      inet_pton(AF_INET6, addr, req->desired_ip6) == 1)
    req->has_desired_ip6 = std::memcmp(req->desired_ip6, any6, 16) != 0;
  if (report_find_string(report, "session_id", req->session_id, sizeof req->session_id) != 0)
    req->session_id[0] = '\0';
  return 0;
}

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
  t += "pad_len=random\n";
  return t;
}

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
