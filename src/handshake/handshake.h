// Handshake: the message and its key=value text, the sealed packet that hides it,
// the hidden block and mix128, static key files, the ephemeral exchange with its key
// expansion, and the JSON report of a received packet.
//
// Fixed-size arguments are pointers to exactly that many bytes (keys 32, session ids 16,
// hidden blocks 64). Codes: 0 success; the packet, key-file and report operations use
// 1 library, 2 read/write, 3 invalid key content, 4 invalid argument or text, 5 length,
// 6 hidden record, 7 digest, 8 AEAD open, 9 message fields, 10 memory or report size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn {

// ---- sizes and wire constants -------------------------------------------------------

inline constexpr std::size_t HS_KEY_LEN = 32;          // static key
inline constexpr std::size_t HS_EPH_KEY_LEN = 32;      // X25519 secret or public key
inline constexpr std::size_t HS_SESSION_KEY_LEN = 32;  // each data-channel direction key
inline constexpr std::size_t HS_SESSION_ID_LEN = 16;
inline constexpr std::size_t HS_KEY_BASE64_LEN = 44;   // text length, without the NUL
inline constexpr std::size_t HS_SERVER_HOST_MAX = 256; // server_host buffer, NUL included

inline constexpr std::size_t HS_SALT_LEN = 16;
inline constexpr std::size_t HS_HIDDEN_LEN = 64;
inline constexpr std::size_t HS_RECORD_LEN = 24;
inline constexpr std::size_t HS_NONCE_LEN = 24;
inline constexpr std::size_t HS_PLAIN_SHORT = 156;
inline constexpr std::size_t HS_PLAIN_LONG = 220;
inline constexpr std::size_t HS_BODY_SHORT = 196;  // nonce + plaintext + tag
inline constexpr std::size_t HS_BODY_LONG = 260;
inline constexpr std::uint32_t HS_PAD_LEN_MAX = 1023;     // largest padding built or written
inline constexpr std::uint32_t HS_PAD_LEN_ACCEPTED = 1024; // largest padding parsed
inline constexpr std::size_t HS_PACKET_MIN = 276;
inline constexpr std::size_t HS_PACKET_MAX = 1364;
inline constexpr int HS_EMBED_ATTEMPTS = 10000;

inline constexpr std::size_t HS_KEY_CONTENT_MAX = 1048576;  // key file or member, bytes

// Label of the session key expansion: 23 characters and one zero byte.
inline constexpr std::size_t HS_KDF_LABEL_LEN = 24;
extern const std::uint8_t HS_KDF_LABEL[HS_KDF_LABEL_LEN];

// Fault options of hs_packet_build (tests and tools only; the client passes 0).
inline constexpr unsigned HS_FAULT_NO_RECORD = 0x01;
inline constexpr unsigned HS_FAULT_RANDOM_BODY = 0x02;
inline constexpr unsigned HS_FAULT_BAD_DIGEST = 0x04;
inline constexpr unsigned HS_FAULT_BAD_TAG = 0x08;
inline constexpr unsigned HS_FAULT_BAD_MAJOR = 0x10;
inline constexpr unsigned HS_FAULT_BAD_DNS = 0x20;

inline constexpr std::uint8_t MESSAGE_REQUEST = 1;
inline constexpr std::uint8_t MESSAGE_RESPONSE = 2;
inline constexpr std::uint8_t MESSAGE_ERROR = 3;

inline constexpr std::uint8_t IP_FAMILY_V4 = 0x01;
inline constexpr std::uint8_t IP_FAMILY_V6 = 0x02;

inline constexpr std::uint8_t HS_FLAG_DEFAULT_ROUTE = 0x01;

// ---- the message ---------------------------------------------------------------------

struct HandshakeMessage {
  std::uint8_t protocol_major = 1;
  std::uint8_t protocol_minor = 0;
  std::uint8_t program_major = 0;
  std::uint8_t program_minor = 1;
  std::uint8_t message_type = MESSAGE_REQUEST;
  std::uint8_t flags = HS_FLAG_DEFAULT_ROUTE;
  std::uint8_t dns4_count = 0;
  std::uint8_t ip_version = IP_FAMILY_V4;
  std::uint8_t desired_ip4[4] = {};   // network order
  std::uint8_t assigned_ip4[4] = {};
  std::uint8_t dns4[3][4] = {};
  std::uint8_t desired_ip6[16] = {};
  std::uint8_t assigned_ip6[16] = {};
  std::uint8_t dns6[3][16] = {};
  std::uint8_t dns6_count = 0;
  std::uint32_t keepalive_interval = 25;
  std::uint32_t keepalive_timeout = 75;
  std::uint8_t session_id[HS_SESSION_ID_LEN] = {};
  std::uint64_t sequence = 0;
  std::uint8_t eph_pub_c[HS_EPH_KEY_LEN] = {};
  std::uint8_t eph_pub_s[HS_EPH_KEY_LEN] = {};
  bool has_eph_pub_c = false;
  bool has_eph_pub_s = false;
  char server_host[HS_SERVER_HOST_MAX] = "127.0.0.1";  // local only, never sent
  std::uint16_t server_port = 0;                        // 0: none given
  bool session_id_random = true;
  bool pad_len_random = true;
  std::uint32_t pad_len = 0;
};

// Parses a key=value text (stops at the first NUL). True when every line is valid. A null
// text leaves msg untouched; otherwise msg is reset to the defaults first, and on failure
// holds what the lines before the invalid one set.
[[nodiscard]] bool hs_message_parse(const char *text, HandshakeMessage *msg);

// Host and port of the `server` key of a message text (default host "127.0.0.1", port 0
// when none). 0, or 4 for a null argument, size 0, an invalid text or a host that does
// not fit host_size (NUL included).
[[nodiscard]] int hs_message_server_target(const char *text, char *host, std::size_t host_size,
                                           std::uint16_t *port);

// 32 hex digits, or a user name hashed with BLAKE2b-128 of "vexlon-session-id:<name>".
// 0, or -1 for a null, empty or invalid value or a hash failure.
[[nodiscard]] int hs_session_id_from_text(const char *value, std::uint8_t out[HS_SESSION_ID_LEN]);
[[nodiscard]] bool hs_user_name_valid(const char *value);

// Standard base64 of a 32-byte key: 44 characters ending in '=' (reading also accepts
// the 43 without it). out of hs_key_to_base64 holds 45 bytes. 0 or -1.
[[nodiscard]] int hs_key_to_base64(const std::uint8_t key[HS_KEY_LEN], char out[HS_KEY_BASE64_LEN + 1]);
[[nodiscard]] int hs_key_from_base64(const char *text, std::uint8_t out[HS_KEY_LEN]);

// Trims space, tab, LF, VT, FF and CR: returns the first other character and writes a
// NUL over the trailing ones. Null in, null out.
char *hs_trim(char *s);

// Writes the commented message template (mode 0600), replacing a regular file at path and
// refusing a symbolic link or any other kind of file there. 0, or 2 (errno set) when it
// cannot be written.
[[nodiscard]] int hs_write_template(const char *path);

// ---- library start-up and static key files -----------------------------------------

// 0 when libsodium is ready, 1 when sodium_init fails.
[[nodiscard]] int hs_init();

// Key content rules: exactly 32 bytes are the key; else 64 hex digits after removing
// whitespace; else BLAKE2b-256 of the whole content. 1..1048576 bytes.
// Codes: 0, 1 hs_init, 2 read (null/empty path, open, seek, read, memory), 3 invalid
// (missing, not a regular file, group/other readable, empty, too big, hash failure).
// Prints the "[key] " messages about type and permissions to standard error.
[[nodiscard]] int hs_load_key_file(const char *path, std::uint8_t out[HS_KEY_LEN]);
[[nodiscard]] int hs_load_key_memory(const std::uint8_t *bytes, std::size_t count,
                                     std::uint8_t out[HS_KEY_LEN]);
// New random 32-byte key file, mode 0600, renamed over a regular file at path; a symbolic
// link or any other kind of file there is refused. 0, 1 or 2 (errno set).
[[nodiscard]] int hs_write_key_file(const char *path);

// ---- mix128 and the hidden block -----------------------------------------------------

// The protocol's 128-bit mixing function (digest and record position).
void mix128(const std::uint8_t *data, std::size_t len, std::uint8_t out[16]);

// Chains n bytes (1..64) through a 64-byte block from start index s (mod 64) with
// terminator t. False (block unchanged) when the walk revisits a position or a byte
// other than the last equals t.
[[nodiscard]] bool hidden_embed(std::uint8_t block[HS_HIDDEN_LEN], const std::uint8_t *bytes,
                                std::size_t n, std::uint8_t s, std::uint8_t t);
[[nodiscard]] bool hidden_extract(const std::uint8_t block[HS_HIDDEN_LEN], std::uint8_t s,
                                  std::uint8_t t, std::size_t n, std::uint8_t *out);
[[nodiscard]] bool hidden_verify(const std::uint8_t block[HS_HIDDEN_LEN], std::uint8_t s,
                                 std::uint8_t t, std::size_t n, const std::uint8_t *expected);
// Fills the block from the seed, then finds a (start, terminator) pair that embeds the
// bytes. Deterministic for a given seed and bytes.
[[nodiscard]] bool hidden_search(std::uint8_t block[HS_HIDDEN_LEN], const std::uint8_t *bytes,
                                 std::size_t n, std::uint32_t seed, std::uint8_t *out_s,
                                 std::uint8_t *out_t);

// Fingerprints: mix128 of data embedded with hidden_search as 16 raw bytes or as 32
// lower-case hex characters; read back 16 or 32 bytes; check data against a block.
[[nodiscard]] bool hidden_fingerprint_embed(std::uint8_t block[HS_HIDDEN_LEN], const std::uint8_t *data,
                                            std::size_t len, std::uint32_t seed, std::uint8_t *out_s,
                                            std::uint8_t *out_t);
[[nodiscard]] bool hidden_fingerprint_embed_hex(std::uint8_t block[HS_HIDDEN_LEN], const std::uint8_t *data,
                                                std::size_t len, std::uint32_t seed, std::uint8_t *out_s,
                                                std::uint8_t *out_t);
// n is 16 (raw) or 32 (hex); other counts fail.
[[nodiscard]] bool hidden_fingerprint_extract(const std::uint8_t block[HS_HIDDEN_LEN], std::uint8_t s,
                                              std::uint8_t t, std::size_t n, std::uint8_t *out);
[[nodiscard]] bool hidden_fingerprint_verify(const std::uint8_t block[HS_HIDDEN_LEN], const std::uint8_t *data,
                                             std::size_t len, std::uint8_t s, std::uint8_t t, bool hex);

// ---- report ---------------------------------------------------------------------------

// One-line JSON of a received message. 0 and *out_len, or 10 when it does not fit
// (length not below cap) or formatting fails (out_len then untouched).
[[nodiscard]] int hs_report_success(char *buf, std::size_t cap, const HandshakeMessage *msg,
                                    std::uint32_t pad_len, std::size_t *out_len);
// {"status":"error","error_code":N,"error":"stage"}, truncated to cap. Returns code.
// out_len may be null.
int hs_report_error(char *buf, std::size_t cap, std::size_t *out_len, int code, const char *stage);

// Members of a report, found by their first "name": pattern (names up to 123 characters).
// json_find_string copies the text after "name":" up to the next quote (no escapes)
// and fails when there is none or it needs cap bytes or more with its NUL.
// json_find_uint reads the decimal number after "name": as strtoul does (leading
// white space skipped) and fails when no digit is read. 0 or -1.
[[nodiscard]] int json_find_string(const char *text, const char *name, char *out, std::size_t cap);
[[nodiscard]] int json_find_uint(const char *text, const char *name, std::uint64_t *out);
// Exactly 2n hex digits (either case) into n bytes, high half first. 0 or -1.
[[nodiscard]] int hex_to_bytes(const char *hex, std::uint8_t *out, std::size_t n);

// ---- packet ---------------------------------------------------------------------------

// Seals the message text into a packet of 80 + body_len + pad_len bytes.
// 0; 1 library/derivation/encryption; 4 null argument or invalid text; 5 capacity;
// 6 no salt admitted the record in HS_EMBED_ATTEMPTS tries.
[[nodiscard]] int hs_packet_build(const std::uint8_t static_key[HS_KEY_LEN], const char *text,
                                  std::uint8_t *out, std::size_t cap, std::size_t *out_len,
                                  unsigned faults);
// Opens a packet and writes the success or error report. 0 or the code of the stage that
// rejected it (see the report's "error"); 4 without a report for null arguments or cap 0;
// 10 without a report when the success report does not fit.
[[nodiscard]] int hs_packet_parse(const std::uint8_t static_key[HS_KEY_LEN], const std::uint8_t *packet,
                                  std::size_t len, char *report, std::size_t cap, std::size_t *report_len);
// hidden = BLAKE2b(key, "handshake-hidden"), payload = BLAKE2b(key, "handshake-payload").
[[nodiscard]] bool hs_derive_packet_keys(const std::uint8_t static_key[HS_KEY_LEN],
                                         std::uint8_t hidden_key[HS_KEY_LEN],
                                         std::uint8_t payload_key[HS_KEY_LEN]);

// ---- ephemeral exchange and session keys --------------------------------------------

// Fresh X25519 key pair. 0 or -1 (secret wiped).
[[nodiscard]] int hs_ephemeral_keypair(std::uint8_t secret[HS_EPH_KEY_LEN], std::uint8_t pub[HS_EPH_KEY_LEN]);
// X25519(secret, peer). 0, or -1 for a null argument, a library failure or an all-zero result.
[[nodiscard]] int hs_ecdh_shared(const std::uint8_t secret[HS_EPH_KEY_LEN],
                                 const std::uint8_t peer_pub[HS_EPH_KEY_LEN],
                                 std::uint8_t out[HS_EPH_KEY_LEN]);
// HMAC-SHA256 extract, then blocks HMAC(PRK, label || i) that do not chain (not the
// RFC 5869 expand past the first block). out_len 1..8160, label at most 256. 0 or -1.
[[nodiscard]] int hs_kdf(const std::uint8_t *in, std::size_t in_len, const std::uint8_t *salt,
                         std::size_t salt_len, const std::uint8_t *label, std::size_t label_len,
                         std::uint8_t *out, std::size_t out_len);
// c2s || s2c = hs_kdf(shared || static || eph_pub_c || eph_pub_s, session_id, HS_KDF_LABEL).
// 0, or -1 for a null argument, an all-zero shared secret or an expansion failure.
[[nodiscard]] int dc_derive_session_keys_v2(const std::uint8_t shared[HS_EPH_KEY_LEN],
                                            const std::uint8_t static_key[HS_KEY_LEN],
                                            const std::uint8_t session_id[HS_SESSION_ID_LEN],
                                            const std::uint8_t eph_pub_c[HS_EPH_KEY_LEN],
                                            const std::uint8_t eph_pub_s[HS_EPH_KEY_LEN],
                                            std::uint8_t c2s[HS_SESSION_KEY_LEN],
                                            std::uint8_t s2c[HS_SESSION_KEY_LEN]);

}  // namespace vpn
