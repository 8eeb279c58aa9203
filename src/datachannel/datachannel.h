// Data channel: direction keys, sealed packets, message fragmentation and
// reassembly, key update, sealed control messages and the server's session table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn {

// Packet layout: nonce | AEAD(more, L le32, fragment, padding) | tag.
inline constexpr std::size_t DC_KEY_LEN = 32;
inline constexpr std::size_t DC_CONTEXT_LEN = 16;
inline constexpr std::size_t DC_LABEL_LEN = 6;
inline constexpr std::size_t DC_NONCE_LEN = 24;
inline constexpr std::size_t DC_TAG_LEN = 16;
inline constexpr std::size_t DC_HDR_LEN = 5;
inline constexpr std::size_t DC_MAX_FRAGMENT = 1280;
inline constexpr std::size_t DC_MAX_PAD = 128;
inline constexpr std::size_t DC_OVERHEAD = DC_NONCE_LEN + DC_HDR_LEN + DC_TAG_LEN;             // 45
inline constexpr std::size_t DC_MAX_PACKET = DC_MAX_FRAGMENT + DC_MAX_PAD + DC_OVERHEAD;  // 1453

inline constexpr std::size_t DC_MAX_MESSAGE = 1048576;
inline constexpr std::size_t DC_RX_FIRST_BLOCK = 1024;
inline constexpr std::uint64_t DC_REASSEMBLY_TIMEOUT = 10;  // seconds from the first fragment

// Sealed control message: nonce | AEAD(version 1, type, B be16, body, trailer) | tag.
inline constexpr std::uint8_t DC_CTRL_VERSION = 1;
inline constexpr std::size_t DC_CTRL_HDR_LEN = 4;
inline constexpr std::size_t DC_CTRL_MAX_BODY = 4096;
inline constexpr std::size_t DC_CTRL_MAX_INNER = 8192;
inline constexpr std::size_t DC_CTRL_OVERHEAD = DC_NONCE_LEN + DC_CTRL_HDR_LEN + DC_TAG_LEN;  // 44
inline constexpr std::size_t DC_CTRL_MAX_SEALED = DC_CTRL_MAX_INNER + DC_NONCE_LEN + DC_TAG_LEN;

inline constexpr std::size_t DC_SERVER_FIRST_CAPACITY = 8;
inline constexpr std::uint64_t DC_SESSION_LIVENESS = 75;  // seconds after the last opened packet

// Hands one sealed packet to the transport; 0 means sent.
using dc_send_packet_fn = int (*)(const std::uint8_t *packet, std::size_t len, void *arg);
// Receives one complete message, valid only during the call; 0 means accepted.
// channel is 0 from an endpoint, the session index from the server table.
using dc_on_message_fn = int (*)(std::size_t channel, const std::uint8_t *msg, std::size_t len,
                                 void *arg);

struct dc_rx_buffer {
  std::uint8_t *data;  // heap block owned by the endpoint, null until first needed
  std::size_t used;
  std::size_t capacity;
  std::uint64_t start;  // caller's clock at the first fragment of the message being assembled
  int assembling;
};

struct dc_endpoint {
  std::uint8_t key[DC_KEY_LEN];  // opening key
  std::uint64_t last_rx;         // caller's clock at the last packet that opened
  dc_rx_buffer rx;
};

struct dc_control_msg {
  std::uint8_t version;
  std::uint8_t type;
  const std::uint8_t *body;  // null when body_len is 0
  std::size_t body_len;
  const std::uint8_t *trailer;  // just after the body
  std::size_t trailer_len;
};

struct dc_server_session {
  dc_endpoint endpoint;              // opens with the session's c2s key
  std::uint8_t send_key[DC_KEY_LEN];  // s2c, seals everything sent to this client
};

struct dc_server {
  dc_server_session *sessions;
  std::size_t count;
  std::size_t capacity;
};

// Keys and packet protection. Keys are DC_KEY_LEN bytes.
[[nodiscard]] int dc_init();
[[nodiscard]] int dc_generate_key(std::uint8_t *out);
// label: at least DC_LABEL_LEN characters, the first six are used.
[[nodiscard]] int dc_derive_label(const std::uint8_t *secret, const std::uint8_t *context,
                                  const char *label, std::uint8_t *out);
[[nodiscard]] int dc_derive_session_keys(const std::uint8_t *secret, const std::uint8_t *context,
                                         std::uint8_t *c2s, std::uint8_t *s2c);
[[nodiscard]] int dc_encrypt_packet(const std::uint8_t *key, int more, const std::uint8_t *fragment,
                                    std::size_t len, std::uint8_t *out, std::size_t out_cap,
                                    std::size_t *out_len);

// Messages.
[[nodiscard]] int dc_send_message(const std::uint8_t *key, const std::uint8_t *msg, std::size_t len,
                                  dc_send_packet_fn send_packet, void *arg);
[[nodiscard]] int dc_endpoint_init(dc_endpoint *ep, const std::uint8_t *key);
void dc_endpoint_free(dc_endpoint *ep);
[[nodiscard]] int dc_endpoint_receive(dc_endpoint *ep, const std::uint8_t *packet, std::size_t len,
                                      std::uint64_t now, dc_on_message_fn on_message, void *arg);
[[nodiscard]] int dc_rx_append(dc_rx_buffer *rx, const std::uint8_t *bytes, std::size_t n,
                               std::uint64_t now);

// Key update and control messages.
[[nodiscard]] int dc_update_keys(const std::uint8_t *c2s, const std::uint8_t *s2c,
                                 std::uint8_t *new_c2s, std::uint8_t *new_s2c);
[[nodiscard]] int dc_seal_control(const std::uint8_t *key, int type, const std::uint8_t *body,
                                  std::size_t body_len, const std::uint8_t *trailer,
                                  std::size_t trailer_len, std::uint8_t *out, std::size_t out_cap,
                                  std::size_t *out_len);
// plain must hold at least DC_CTRL_MAX_INNER bytes; msg points into it on success.
[[nodiscard]] int dc_open_control(const std::uint8_t *key, const std::uint8_t *sealed,
                                  std::size_t len, std::uint8_t *plain, std::size_t plain_cap,
                                  dc_control_msg *msg);

// Server session table.
[[nodiscard]] int dc_server_init(dc_server *srv);
[[nodiscard]] int dc_server_add_session(dc_server *srv, const std::uint8_t *c2s,
                                        const std::uint8_t *s2c, std::uint64_t now);
[[nodiscard]] int dc_server_receive(dc_server *srv, const std::uint8_t *packet, std::size_t len,
                                    std::uint64_t now, dc_on_message_fn on_message, void *arg);
[[nodiscard]] int dc_server_send(dc_server *srv, std::size_t index, const std::uint8_t *msg,
                                 std::size_t len, dc_send_packet_fn send_packet, void *arg);
[[nodiscard]] int dc_server_tick(dc_server *srv, std::uint64_t now);
void dc_server_free(dc_server *srv);

}  // namespace vpn
