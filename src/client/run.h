// The run side of vpn_client: what the host preparation, the session, the main loop and
// the teardown share, and the pieces the tests drive one by one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client.h"
#include "datachannel/datachannel.h"
#include "hostnet/resolv.h"
#include "lists/lists.h"

namespace vpn {

// ---- host network state (preparation, TUN configuration, teardown) -----------------

struct client_net_state {
  char tun_name[16];
  char server_host[64];
  char ext_if[16];
  char ext_gw[64];
  char server_host6[64];
  char ext6_if[16];
  char ext6_gw[64];
  int tun_created;
  int tun_up;
  int server_route_added;
  int full_tunnel_added;
  int server_route6_added;
  int full_tunnel6_added;
  int ipv6_blocked;  // unreachable ::/1 and 8000::/1: a full tunnel without IPv6
};

// What this process changed on the host; the teardown undoes exactly that.
extern client_net_state client_net;
extern int tun_ipv4_configured;
extern int tun_ipv6_configured;
// The lists store the teardown and the DNS callback work on (null: none).
extern RoutingLists *client_lists;

// The routing lists' view of client_net; its strings point into client_net.
[[nodiscard]] route_ctx client_route_ctx();

// Steps of the host preparation up to the open TUN descriptor. The descriptor, or -1
// after the failure's message (the caller exits 1).
[[nodiscard]] int client_prepare_host();

// Removes what client_net records, clearing each flag; a second run does nothing.
void client_teardown();

// Monotonic seconds: every timer of the loop.
[[nodiscard]] std::uint64_t client_now();

// ---- DNS through the tunnel ----------------------------------------------------------

// client.conf's apply_dns, for the run.
extern bool client_apply_dns;
// The "dns" array of a response report: 0 with the usable entries (none when absent), -1
// when it is malformed or longer than three.
[[nodiscard]] int client_response_dns(const char *text, resolv_servers *out);
// With apply_dns: host routes into the TUN for the servers and the host's resolver set to
// them, once per process. Says what was set.
void client_dns_apply(const resolv_servers &offered);
// Puts back what client_dns_apply changed; a second call does nothing.
void client_dns_restore();
// Start-up: what an earlier run on this TUN left (its backup) is put back.
void client_dns_recover(const char *tun);

// ---- pending queue ------------------------------------------------------------------

inline constexpr std::size_t CLIENT_TUN_BUFFER = 1048576;
inline constexpr std::size_t CLIENT_PENDING_MAX = 1048576;
inline constexpr std::size_t BYTE_BUFFER_FIRST_CAPACITY = 1024;

// A growable byte array. It may hold plaintext packets, so every block it lets go of is
// wiped first.
struct byte_buffer {
  std::uint8_t *data;
  std::size_t length;
  std::size_t capacity;
};

// 0, or -1 (buffer unchanged) when the larger block cannot be had.
[[nodiscard]] int byte_buffer_append(byte_buffer *b, const std::uint8_t *src, std::size_t n);
// Room for n more bytes without a later move: 0 or -1 (unchanged).
[[nodiscard]] int byte_buffer_reserve(byte_buffer *b, std::size_t n);
// Wipes the whole capacity and frees it; the buffer is then empty.
void byte_buffer_free(byte_buffer *b);

// Appends one record (32-bit host-order length, then the packet) whole or not at all.
// The queue never exceeds CLIENT_PENDING_MAX bytes; a packet that does not fit is
// dropped with "[client] pending queue full\n".
void pending_append(byte_buffer *queue, const std::uint8_t *packet, std::size_t length);
// The record at *offset: 0 with its packet (pointing into the queue) and *offset moved past
// it; 1 at the end of the queue; -1 for a record that does not fit what remains.
[[nodiscard]] int pending_next(const byte_buffer *queue, std::size_t *offset, const std::uint8_t **packet,
                               std::uint32_t *len);

// ---- session ------------------------------------------------------------------------

inline constexpr std::uint32_t CLIENT_KEEPALIVE_INTERVAL = 25;
inline constexpr std::uint32_t CLIENT_KEEPALIVE_TIMEOUT = 75;
inline constexpr std::uint32_t CLIENT_KEEPALIVE_MAX = 1000000;
inline constexpr int CLIENT_HS_RECV_TIMEOUT_MS = 2000;
inline constexpr int CLIENT_SOCKET_BUFFER = 4194304;
inline constexpr std::size_t CLIENT_RESPONSE_TEXT = 8192;

enum : int {
  CONNECT_OK = 0,
  CONNECT_FAILED = -1,    // connect, send or receive failed, wrong reply frame, no address
  CONNECT_TIMEOUT = -2,   // no response within the receive time-out
  CONNECT_REFUSED = -3,   // the server's response was refused: the client stops
  CONNECT_NO_PACKET = -4, // the handshake packet could not be built: the client stops
};

struct client_session {
  int socket;
  std::uint8_t eph_secret[HS_EPH_KEY_LEN];
  std::uint8_t eph_public[HS_EPH_KEY_LEN];
  char eph_pub_c_text[HS_KEY_BASE64_LEN + 1];
  std::uint8_t session_id[HS_SESSION_ID_LEN];
  std::uint8_t send_key[HS_SESSION_KEY_LEN];
  std::uint8_t recv_key[HS_SESSION_KEY_LEN];
  dc_endpoint endpoint;
  std::uint32_t keepalive_interval;
  std::uint32_t keepalive_timeout;
  char assigned_ip[64];
  char assigned_ip6[64];
  resolv_servers dns;  // the response's DNS servers that name one
};

// A session with no socket, zero keys and the default keepalive values.
void client_session_init(client_session *s);

// One connect attempt; a CONNECT_ result. On CONNECT_OK the socket is open and the keys
// are installed; otherwise nothing is left open.
[[nodiscard]] int connect_attempt(client_session *s, const std::uint8_t static_key[HS_KEY_LEN],
                                  const char *conf_text, const char *host, std::uint16_t port);

// The checks on an opened response text and what follows from it: session id, message
// type, protocol, the echoed and the server's ephemeral keys, the session keys, the
// receive endpoint, keepalive values and addresses. CONNECT_OK or CONNECT_REFUSED.
[[nodiscard]] int client_accept_response(client_session *s, const std::uint8_t static_key[HS_KEY_LEN],
                                         const char *text);

// The messages after an established connection and, while *tun_configured is 0, the
// TUN addresses, the full-tunnel routes and the lists' routes and resolver.
void client_after_established(client_session *s, const RoutingLists *lists, int *tun_configured);

// ---- main loop ----------------------------------------------------------------------

inline constexpr std::size_t CLIENT_RBUF_SIZE = 262144;

struct client_loop {
  int connected;
  int want_connect;
  std::uint64_t next_attempt;
  std::uint64_t last_rx;
  int backoff;
  int has_connected;
  int tun_configured;
  bool lists_refreshed;
  std::uint64_t lists_refresh_at;
  std::uint64_t tun_checked_at;  // second of the last look at the TUN's link
  // Frames are opened where they arrived; a large buffer takes many per recv.
  std::uint8_t rbuf[CLIENT_RBUF_SIZE];
  std::size_t rstart;  // unconsumed bytes are rbuf[rstart, fill)
  std::size_t fill;
  byte_buffer pending;
  client_session session;
  int tun_fd;
};

void client_loop_init(client_loop *l, int tun_fd);

// The send callback of dc_send_message; arg is the client_session. Never blocks for good:
// a stop request, or nothing written for the idle limit, is a send failure.
[[nodiscard]] int client_send_packet(const std::uint8_t *packet, std::size_t len, void *arg);
// The message callback of dc_endpoint_receive; arg points to the TUN descriptor.
[[nodiscard]] int tun_write_from_server(std::size_t channel, const std::uint8_t *msg, std::size_t len, void *arg);
void on_dns_answer(const char *name, const std::uint8_t *address, int family, std::uint32_t ttl, void *ctx);
void client_disconnect(client_session *s, int *connected, int *want_connect, std::size_t *fill);
// A message of 1 to 65535 bytes on its way into the TUN fd, in order: on the loop's own
// offload TUN held and joined with the TCP segments of its flow, otherwise written at once.
void client_tun_out_add(int fd, const std::uint8_t *msg, std::size_t len);
// Writes what is held for fd.
void client_tun_out_flush(int fd);

// ---- status file --------------------------------------------------------------------

// IP packets through the tunnel each way and their bytes; the main thread's alone.
struct client_traffic_counters {
  std::uint64_t tx_packets;
  std::uint64_t tx_bytes;
  std::uint64_t rx_packets;
  std::uint64_t rx_bytes;
};
extern client_traffic_counters client_traffic;

// A connection was established; again: not the first one.
void client_status_connected(bool again);
// From the first connection on: the status file, when a second has passed since the last
// look and something changed.
void client_status_tick(const client_loop *l, const client_inputs *in, std::uint64_t now);
// Removes the status file, if one was written; the teardown calls it.
void client_status_remove();

// Runs until a stop request or a fatal condition.
void client_main_loop(client_loop *l, client_inputs *in);
// The TUN read buffer (plaintext packets) and the noted DNS queries, wiped at shutdown.
void client_loop_wipe_buffers();

}  // namespace vpn
