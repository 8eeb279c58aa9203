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

// dc_send_message's callback for a batch in memory: appends the sealed packet to the
// std::string arg as one type-2 frame.
int test_client_append_data_frame(const std::uint8_t *sealed, std::size_t len, void *arg);
// An IPv4 UDP packet of len bytes (at least 28; zero payload) from src to dst, port 12345 to
// 9, with its header checksum and no UDP checksum. False for an address that is not one.
[[nodiscard]] bool test_client_udp_packet(const char *src, const char *dst, std::size_t len, std::uint8_t *p);

}  // namespace vpn
