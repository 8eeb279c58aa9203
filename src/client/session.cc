// Session establishment: one connect attempt with its handshake, the checks on the
// server's response, and the TUN addresses and routes once the first channel is up.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/run.h"
#include "common/common.h"
#include "hostnet/hostnet.h"
#include "profiler/profiler.h"
#include "transport/transport.h"

namespace vpn {

namespace {

// Request text beyond the configuration: "\n", the two lines and their key, NUL.
constexpr std::size_t REQUEST_EXTRA = 109;

// Safe to call twice: the descriptor becomes -1 once closed, so a number the system has since
// given to another file is not closed by mistake.
void close_session_socket(client_session *s) {
  if (s->socket >= 0) {
    UniqueFd(s->socket).close();
    s->socket = -1;
  }
}

// An absent or unreadable value, 0, and anything above CLIENT_KEEPALIVE_MAX all give the fallback:
// with a fallback of 25, 0 and 1000001 become 25, while 1000000 is kept. The upper bound also
// means the narrowing cast cannot lose bits.
std::uint32_t keepalive_value(const char *text, const char *name, std::uint32_t fallback) {
  std::uint64_t v = 0;
  if (json_find_uint(text, name, &v) != 0 || v < 1 || v > CLIENT_KEEPALIVE_MAX) return fallback;
  return static_cast<std::uint32_t>(v);
}

// Steps 2-5: a fresh key pair and the sealed request. 0 or -1 after the step's message.
int build_request(client_session *s, const std::uint8_t static_key[HS_KEY_LEN], const char *conf_text,
                  std::uint8_t *packet, std::size_t *packet_len) {
  // The key pair lives in the session, not in locals, because the response is checked later
  // against eph_public and the shared secret is computed from eph_secret. Each attempt replaces
  // both.
  wipe(s->eph_secret, sizeof s->eph_secret);
  std::memset(s->eph_public, 0, sizeof s->eph_public);
  *packet_len = 0;
  if (hs_ephemeral_keypair(s->eph_secret, s->eph_public) != 0) {
    std::fprintf(stderr, "[client] failed to generate ephemeral keypair\n");
    return -1;
  }
  if (hs_key_to_base64(s->eph_public, s->eph_pub_c_text) != 0) {
    std::fprintf(stderr, "[client] failed to encode ephemeral public key\n");
    return -1;
  }
  const std::size_t conf_len = std::strlen(conf_text);
  const std::size_t cap = conf_len + REQUEST_EXTRA;
  char *text = static_cast<char *>(std::malloc(cap));
  if (text == nullptr) {
    std::fprintf(stderr, "[client] out of memory\n");
    return -1;
  }
  // The added lines must start on a line of their own. A configuration ending in "a=1" gets a line
  // break first; one ending in "a=1\n", or an empty one, gets none, so no blank line appears.
  const char *sep = (conf_len == 0 || conf_text[conf_len - 1] == '\n') ? "" : "\n";
  std::snprintf(text, cap, "%s%sprotocol_minor=1\neph_pub_c=%s\n", conf_text, sep, s->eph_pub_c_text);
  const int rc = hs_packet_build(static_key, text, packet, HS_PACKET_MAX, packet_len, 0);
  // The buffer holds a copy of the whole configuration text, so it is wiped over its full capacity
  // before it goes back to the heap, whether or not the packet was built.
  wipe(text, cap);
  std::free(text);
  return rc == 0 ? 0 : -1;
}

// Steps 10-12: the connection, its options and the request.
int connect_and_send(client_session *s, const char *host, std::uint16_t port, const std::uint8_t *packet,
                     std::size_t packet_len) {
  int fd;
  {
    // The inner block ends the profiler scope with the connect call, so the socket options and the
    // send are not counted in it.
    PROF_SCOPE("client.net_connect");
    fd = net_connect_ex(host, port, 0, &stop_requested);
  }
  if (fd < 0) {
    // A connect cut short by a stop request is no network fault, so it returns CONNECT_FAILED
    // without a message.
    if (stop_requested == 0)
      std::fprintf(stderr, "[client] cannot connect to %s:%u (connection refused/timeout)\n", host,
                   static_cast<unsigned>(port));
    return CONNECT_FAILED;
  }
  // Stored before anything else can fail: from here on a failure return leaves the socket open,
  // and connect_attempt closes it through the session.
  s->socket = fd;
  (void)net_set_nodelay(fd);
  (void)net_set_recv_timeout(fd, CLIENT_HS_RECV_TIMEOUT_MS);
  (void)net_set_buffers(fd, CLIENT_SOCKET_BUFFER, CLIENT_SOCKET_BUFFER);
  PROF_SCOPE("client.send_handshake");
  if (net_send_frame_until(fd, FRAME_TYPE_HANDSHAKE, packet, packet_len, CLIENT_HS_RECV_TIMEOUT_MS,
                           &stop_requested) != 0) {
    std::fprintf(stderr, "[client] failed to send handshake\n");
    return CONNECT_FAILED;
  }
  return CONNECT_OK;
}

// Steps 13-15: one response frame, opened into text.
int receive_response(client_session *s, const std::uint8_t static_key[HS_KEY_LEN], char *text) {
  std::uint8_t reply[FRAME_MAX_PAYLOAD];
  std::uint8_t type = 0;
  std::size_t len = 0;
  int rc;
  {
    PROF_SCOPE("client.recv_handshake_response");
    // Each wait for more bytes is the receive time-out; a stop request ends it sooner.
    rc = net_recv_frame_until(s->socket, &type, reply, sizeof reply, &len, CLIENT_HS_RECV_TIMEOUT_MS,
                              &stop_requested);
  }
  // -2 is the time-out and is kept apart from the other failures, so that the caller gets
  // CONNECT_TIMEOUT rather than CONNECT_FAILED.
  if (rc == -2) {
    std::fprintf(stderr, "[client] handshake response timeout\n");
    return CONNECT_TIMEOUT;
  }
  if (rc != 0) {
    if (stop_requested == 0) std::fprintf(stderr, "[client] handshake recv failed (rc=%d)\n", rc);
    return CONNECT_FAILED;
  }
  // The buffer takes the largest frame, but a handshake packet may only be HS_PACKET_MAX long, so
  // type and length are checked before the parser sees the bytes.
  if (type != FRAME_TYPE_HANDSHAKE || len > HS_PACKET_MAX) {
    std::fprintf(stderr, "[client] unexpected handshake frame type=%u len=%zu\n", static_cast<unsigned>(type), len);
    return CONNECT_FAILED;
  }
  PROF_SCOPE("client.parse_handshake_response");
  std::memset(text, 0, CLIENT_RESPONSE_TEXT);
  std::size_t text_len = 0;
  rc = hs_packet_parse(static_key, reply, len, text, CLIENT_RESPONSE_TEXT, &text_len);
  // Terminated before rc is looked at, because the failure branch prints text too. A text_len of
  // 8192 or more puts the NUL at index 8191, the last byte of the buffer.
  text[text_len < CLIENT_RESPONSE_TEXT ? text_len : CLIENT_RESPONSE_TEXT - 1] = '\0';
  if (rc != 0) {
    std::fprintf(stderr, "[client] handshake response rejected: %s\n", text);
    return CONNECT_REFUSED;
  }
  return CONNECT_OK;
}

// Step 22: the shared secret and the two direction keys.
int derive_keys(client_session *s, const std::uint8_t static_key[HS_KEY_LEN], bool have_server_key,
                const std::uint8_t eph_pub_s[HS_EPH_KEY_LEN]) {
  PROF_SCOPE("client.derive_session_keys");
  // This test must come first: without a server key, eph_pub_s was never filled in.
  if (!have_server_key) {
    std::fprintf(stderr, "[client] server negotiated ECDH but sent no eph_pub_s\n");
    return CONNECT_REFUSED;
  }
  SecretArray<HS_EPH_KEY_LEN> shared;
  if (hs_ecdh_shared(s->eph_secret, eph_pub_s, shared.data()) != 0) {
    std::fprintf(stderr, "[client] failed to compute ECDH shared secret\n");
    return CONNECT_REFUSED;
  }
  // The derivation takes the session id and both public keys as well as the two secrets, so
  // s->session_id has to be decoded before this call.
  if (dc_derive_session_keys_v2(shared.data(), static_key, s->session_id, s->eph_public, eph_pub_s, s->send_key,
                                s->recv_key) != 0) {
    std::fprintf(stderr, "[client] dc_derive_session_keys_v2 failed\n");
    return CONNECT_REFUSED;
  }
  std::printf("[client] handshake: ECDH v2 (forward secrecy)\n");
  return CONNECT_OK;
}

}  // namespace

void client_session_init(client_session *s) {
  std::memset(s, 0, sizeof *s);
  // Zero is a valid descriptor number, so after the memset the socket needs its own "none" value;
  // otherwise a cleanup would close descriptor 0.
  s->socket = -1;
  s->keepalive_interval = CLIENT_KEEPALIVE_INTERVAL;
  s->keepalive_timeout = CLIENT_KEEPALIVE_TIMEOUT;
}

// The checks run from cheap to costly, and the first that fails ends the handshake. Nothing is
// closed here on refusal: connect_attempt closes the socket and restores the keepalive defaults.
int client_accept_response(client_session *s, const std::uint8_t static_key[HS_KEY_LEN], const char *text) {
  char sid[64];
  {
    PROF_SCOPE("client.get_session_id");
    if (json_find_string(text, "session_id", sid, sizeof sid) != 0) {
      std::fprintf(stderr, "[client] missing session_id in response\n");
      return CONNECT_REFUSED;
    }
  }
  {
    PROF_SCOPE("client.hex_to_session_id");
    if (hex_to_bytes(sid, s->session_id, sizeof s->session_id) != 0) {
      std::fprintf(stderr, "[client] bad session_id hex\n");
      return CONNECT_REFUSED;
    }
  }
  std::uint64_t minor = 0, type = 0;
  // A missing protocol_minor counts as 0 and is refused below exactly like an explicit 0; any
  // other value passes.
  if (json_find_uint(text, "protocol_minor", &minor) != 0) minor = 0;
  if (json_find_uint(text, "message_type", &type) != 0) type = 0;
  if (type != MESSAGE_RESPONSE) {
    std::fprintf(stderr, "[client] handshake reply is not a response (message_type=%lu)\n",
                 static_cast<unsigned long>(type));
    return CONNECT_REFUSED;
  }
  if (minor == 0) {
    std::fprintf(stderr, "[client] server downgraded the handshake to legacy v1 (protocol_minor=%lu); refusing\n",
                 static_cast<unsigned long>(minor));
    return CONNECT_REFUSED;
  }
  char b64[HS_KEY_BASE64_LEN + 1];
  std::uint8_t eph_pub_s[HS_EPH_KEY_LEN];
  // Only noted here; derive_keys refuses when it is false. The key is decoded at once because b64
  // is reused for the echoed key below.
  const bool have_server_key = json_find_string(text, "eph_pub_s", b64, sizeof b64) == 0 && b64[0] != '\0' &&
                               hs_key_from_base64(b64, eph_pub_s) == 0;
  std::uint8_t echoed[HS_EPH_KEY_LEN];
  // The echo ties the response to this attempt: the key pair is new each time, so a response made
  // for an earlier request carries another key and is refused. sodium_memcmp compares in constant
  // time.
  if (json_find_string(text, "eph_pub_c", b64, sizeof b64) != 0 || b64[0] == '\0' ||
      hs_key_from_base64(b64, echoed) != 0 || sodium_memcmp(echoed, s->eph_public, HS_EPH_KEY_LEN) != 0) {
    std::fprintf(stderr, "[client] server did not echo our eph_pub_c; refusing handshake\n");
    return CONNECT_REFUSED;
  }
  int rc = derive_keys(s, static_key, have_server_key, eph_pub_s);
  if (rc != CONNECT_OK) return rc;
  {
    PROF_SCOPE("client.dc_endpoint_init");
    // The endpoint is set up with recv_key, so this can only follow derive_keys.
    if (dc_endpoint_init(&s->endpoint, s->recv_key) != 0) {
      std::fprintf(stderr, "[client] dc_endpoint_init failed\n");
      return CONNECT_REFUSED;
    }
  }
  {
    PROF_SCOPE("client.parse_keepalive");
    s->keepalive_interval = keepalive_value(text, "keepalive_interval", CLIENT_KEEPALIVE_INTERVAL);
    s->keepalive_timeout = keepalive_value(text, "keepalive_timeout", CLIENT_KEEPALIVE_TIMEOUT);
  }
  // Addresses are optional: a missing one becomes an empty string and does not fail the handshake.
  if (json_find_string(text, "assigned_ip", s->assigned_ip, sizeof s->assigned_ip) != 0) s->assigned_ip[0] = '\0';
  if (json_find_string(text, "assigned_ip6", s->assigned_ip6, sizeof s->assigned_ip6) != 0)
    s->assigned_ip6[0] = '\0';
  // A malformed DNS list does not fail the handshake either, and the warning appears only when
  // apply_dns asks for the servers to be used.
  if (client_response_dns(text, &s->dns) != 0 && client_apply_dns)
    std::fprintf(stderr, "[client] warning: unreadable dns list in the server's response; ignored\n");
  return CONNECT_OK;
}

// The session must come in with its socket closed, since connect_and_send overwrites the
// descriptor. The request is built before the host is looked at, so a build failure gives
// CONNECT_NO_PACKET even when there is no host.
int connect_attempt(client_session *s, const std::uint8_t static_key[HS_KEY_LEN], const char *conf_text,
                    const char *host, std::uint16_t port) {
  std::uint8_t packet[HS_PACKET_MAX];
  std::size_t packet_len = 0;
  if (build_request(s, static_key, conf_text != nullptr ? conf_text : "", packet, &packet_len) != 0) {
    std::fprintf(stderr, "[client] failed to build handshake packet\n");
    wipe(s->eph_secret, sizeof s->eph_secret);
    return CONNECT_NO_PACKET;
  }
  PROF_SCOPE("client.establish");
  int rc = CONNECT_FAILED;
  // With no host, or port 0, the steps are skipped and rc keeps CONNECT_FAILED.
  if (host != nullptr && host[0] != '\0' && port != 0) {
    // Clears what an earlier connection left, so its addresses cannot pass for new ones and its
    // endpoint is released before client_accept_response sets up another.
    s->assigned_ip[0] = s->assigned_ip6[0] = '\0';
    dc_endpoint_free(&s->endpoint);
    std::memset(&s->endpoint, 0, sizeof s->endpoint);
    char text[CLIENT_RESPONSE_TEXT];
    // Each step runs only if the one before returned CONNECT_OK, so rc ends up holding the result
    // of the first step that failed.
    if ((rc = connect_and_send(s, host, port, packet, packet_len)) == CONNECT_OK &&
        (rc = receive_response(s, static_key, text)) == CONNECT_OK)
      rc = client_accept_response(s, static_key, text);
  }
  // The secret is needed only until derive_keys has run, so it goes on success and failure alike;
  // the early return above wipes it itself.
  wipe(s->eph_secret, sizeof s->eph_secret);
  if (rc != CONNECT_OK) {
    close_session_socket(s);
    // Without this, values negotiated by an earlier connection would outlast a failed attempt.
    s->keepalive_interval = CLIENT_KEEPALIVE_INTERVAL;
    s->keepalive_timeout = CLIENT_KEEPALIVE_TIMEOUT;
  }
  return rc;
}

}  // namespace vpn
