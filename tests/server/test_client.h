// The client's half of a handshake, for the server's tests (the unit tests and the
// end-to-end test client): the request a client sends, and the checks it makes of the
// response before it derives the session keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/common.h"

namespace vpn {

struct TestSession {
  SecretArray<32> eph_secret;
  std::uint8_t eph_pub[32] = {};
  SecretArray<32> c2s;
  SecretArray<32> s2c;
  char assigned_ip[64] = "";
  char assigned_ip6[64] = "";
  std::uint64_t interval = 25;
  std::uint64_t timeout = 75;
  std::vector<std::uint8_t> request;  // the handshake packet as sent
};

// Sends conf + "protocol_minor=1" + "eph_pub_c=..." sealed under key as one type-1 frame.
// 0; 1 when the packet cannot be built; 2 when it cannot be sent. *why says what failed.
[[nodiscard]] int test_client_send_request(int fd, const std::uint8_t *key, const std::string &conf,
                                           TestSession *s, std::string *why);
// Reads the response (a blocking read: the caller sets the receive time-out), checks it
// as a client does and derives the keys. 0, or 2 with the reason in *why.
[[nodiscard]] int test_client_read_response(int fd, const std::uint8_t *key, TestSession *s, std::string *why);

}  // namespace vpn
