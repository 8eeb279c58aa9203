// The status file a running vpn_client keeps beside its lock: "zq58_<TUN>.status", one
// line of JSON, replaced whole at most once a second and removed at exit. vpn_tool reads
// it as outside input: bounded, without following links, every field checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vpn {

inline constexpr std::size_t STATUS_FILE_MAX = 4096;  // a full record is about 500 bytes
inline constexpr std::size_t STATUS_PATH_MAX = 256;

struct ClientStatus {
  std::int64_t pid = 0;
  char tun[16] = {};
  char server[256] = {};               // the host as client.conf gives it
  std::uint32_t port = 0;
  char assigned_ip[64] = {};           // empty: none
  char assigned_ip6[64] = {};
  bool connected = false;
  std::int64_t connected_since = 0;    // Unix seconds; 0 while not connected
  std::uint64_t reconnects = 0;        // connections established after the first
  std::int64_t last_handshake = 0;     // Unix seconds of the last completed handshake
  std::uint64_t tx_packets = 0;        // IP packets into the tunnel, and their bytes
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;        // IP packets out of the tunnel
  std::uint64_t rx_bytes = 0;
  char mode[10] = {};                  // "full", "blacklist" or "whitelist"
  std::uint64_t zones = 0;             // the list counts, as the start-up summary shows them
  std::uint64_t bypass_domains = 0;
  std::uint64_t bypass_ips = 0;
  std::uint64_t vpn_domains = 0;
  std::uint64_t vpn_ips = 0;

  bool operator==(const ClientStatus &) const = default;
};

// The record as one JSON line with its line break.
[[nodiscard]] std::string status_to_json(const ClientStatus &s);
// A whole file's text back into a record. 0, or -1 with the reason in *why.
[[nodiscard]] int status_parse(const char *text, std::size_t len, ClientStatus *out, std::string *why);

// Replaces the file at path whole, mode 0644, without waiting for the disk. 0, or -1 with
// errno set.
[[nodiscard]] int status_write(const char *path, const ClientStatus &s);
// Reads and parses the file at path: a regular file of at most STATUS_FILE_MAX bytes that
// only its owner may write, opened without following a link. 1 with the record, 0 when
// there is no file, -1 with *why.
[[nodiscard]] int status_read(const char *path, ClientStatus *out, std::string *why, unsigned *owner_uid);

}  // namespace vpn
