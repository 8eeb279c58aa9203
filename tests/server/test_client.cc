/*
 * Plays the client's side of the handshake against a server and builds frames and packets to send
 * through it. A session object carries the state: sending a request stores the ephemeral key pair
 * in it, and reading the response needs that pair to check the echoed key and derive the two
 * traffic keys. The calls must therefore come in that order on the same session, and each response
 * needs a new request, because the secret is wiped after use.
 */
#include "server/test_client.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "datachannel/datachannel.h"
#include "handshake/handshake.h"
#include "transport/transport.h"

namespace vpn {

namespace {

// Callers return 1 when preparing the request fails and 2 when the exchange with the server does.
int fail(std::string *why, int rc, const std::string &text) {
  *why = text;
  return rc;
}

}  // namespace

int test_client_append_data_frame(const std::uint8_t *sealed, std::size_t len, void *arg) {
  auto *out = static_cast<std::string *>(arg);
  // The length counts the type byte as well and is sent high byte first: 300 sealed bytes give
  // 301, so the header is 00 00 01 2d and then the type.
  const auto n = static_cast<std::uint32_t>(len + 1);
  const char head[5] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n), static_cast<char>(FRAME_TYPE_DATA)};
  out->append(head, 5);
  out->append(reinterpret_cast<const char *>(sealed), len);
  return 0;
}

bool test_client_udp_packet(const char *src, const char *dst, std::size_t len, std::uint8_t *p) {
  // 28 is the 20-byte IPv4 header plus the 8-byte UDP header; 65535 is the most the 16-bit length
  // field holds. p must have room for len bytes.
  if (len < 28 || len > 65535) return false;
  std::memset(p, 0, len);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len & 0xff);
  p[8] = 64;
  p[9] = 17;
  if (inet_pton(AF_INET, src, p + 12) != 1 || inet_pton(AF_INET, dst, p + 16) != 1) return false;
  // The sum covers the finished header while its checksum field is still zero, so it has to come
  // after all other header bytes. Carries are folded back in before the result is inverted.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = 0x30;  // ports 12345 -> 9
  p[21] = 0x39;
  p[23] = 9;
  // The UDP length leaves out the IPv4 header. The UDP checksum stays zero, which in IPv4 means
  // none was computed.
  p[24] = static_cast<std::uint8_t>((len - 20) >> 8);
  p[25] = static_cast<std::uint8_t>((len - 20) & 0xff);
  return true;
}

int test_client_send_request(int fd, const std::uint8_t *key, const std::string &conf, TestSession *s,
                             std::string *why) {
  char eph_text[45];
  if (hs_ephemeral_keypair(s->eph_secret.data(), s->eph_pub) != 0 || hs_key_to_base64(s->eph_pub, eph_text) != 0)
    return fail(why, 1, "cannot make an ephemeral key pair");
  std::string request = conf;
  // Without the newline the last line of conf would run into protocol_minor.
  if (!request.empty() && request.back() != '\n') request += "\n";
  request += "protocol_minor=1\neph_pub_c=";
  request += eph_text;
  request += "\n";
  std::uint8_t packet[HS_PACKET_MAX];
  std::size_t plen = 0;
  if (hs_packet_build(key, request.c_str(), packet, sizeof packet, &plen, 0) != 0)
    return fail(why, 1, "failed to build handshake packet");
  // Stored before sending, so the caller has the exact packet bytes.
  s->request.assign(packet, packet + plen);
  if (net_send_frame(fd, FRAME_TYPE_HANDSHAKE, packet, plen) != 0) return fail(why, 2, "cannot send the request");
  return 0;
}

int test_client_read_response(int fd, const std::uint8_t *key, TestSession *s, std::string *why) {
  std::uint8_t resp[FRAME_MAX_PAYLOAD];
  std::uint8_t type = 0;
  std::size_t rlen = 0;
  int r = net_recv_frame(fd, &type, resp, sizeof resp, &rlen);
  if (r != 0) return fail(why, 2, "no handshake response (rc=" + std::to_string(r) + ")");
  if (type != FRAME_TYPE_HANDSHAKE || rlen > HS_PACKET_MAX)
    return fail(why, 2, "unexpected handshake frame type=" + std::to_string(type) + " len=" + std::to_string(rlen));
  char report[8192] = "";
  std::size_t tlen = 0;
  r = hs_packet_parse(key, resp, rlen, report, sizeof report, &tlen);
  // Ends the text within the buffer before it is used as a C string, also for the rejection
  // message just below.
  report[tlen < sizeof report ? tlen : sizeof report - 1] = '\0';
  if (r != 0) return fail(why, 2, std::string("handshake response rejected: ") + report);
  std::uint64_t mtype = 0, minor = 0;
  char sid_hex[64], pub_s_text[45], pub_c_text[45];
  std::uint8_t sid[16], pub_s[32], pub_c[32];
  // The echoed eph_pub_c must equal this session's own key, so a response to some other request is
  // refused.
  if (json_find_uint(report, "message_type", &mtype) != 0 || mtype != 2 ||
      json_find_uint(report, "protocol_minor", &minor) != 0 || minor == 0 ||
      json_find_string(report, "session_id", sid_hex, sizeof sid_hex) != 0 || std::strlen(sid_hex) != 32 ||
      hs_session_id_from_text(sid_hex, sid) != 0 ||
      json_find_string(report, "eph_pub_c", pub_c_text, sizeof pub_c_text) != 0 ||
      hs_key_from_base64(pub_c_text, pub_c) != 0 || sodium_memcmp(pub_c, s->eph_pub, 32) != 0 ||
      json_find_string(report, "eph_pub_s", pub_s_text, sizeof pub_s_text) != 0 ||
      hs_key_from_base64(pub_s_text, pub_s) != 0)
    return fail(why, 2, std::string("response refused: ") + report);
  SecretArray<32> shared;
  if (hs_ecdh_shared(s->eph_secret.data(), pub_s, shared.data()) != 0 ||
      dc_derive_session_keys_v2(shared.data(), key, sid, s->eph_pub, pub_s, s->c2s.data(), s->s2c.data()) != 0)
    return fail(why, 2, "key exchange failed");
  // Reached only after both traffic keys exist; the failure returns above leave the secret in
  // place.
  wipe(s->eph_secret.data(), s->eph_secret.size());
  // A missing address is not a failure; the caller sees an empty string.
  if (json_find_string(report, "assigned_ip", s->assigned_ip, sizeof s->assigned_ip) != 0) s->assigned_ip[0] = 0;
  if (json_find_string(report, "assigned_ip6", s->assigned_ip6, sizeof s->assigned_ip6) != 0)
    s->assigned_ip6[0] = 0;
  (void)json_find_uint(report, "keepalive_interval", &s->interval);
  (void)json_find_uint(report, "keepalive_timeout", &s->timeout);
  return 0;
}

}  // namespace vpn
