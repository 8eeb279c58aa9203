// vpn_server: the far end of the tunnel. Settings (server.conf and the command line),
// the address pool, the checks on a client's request and the response text, and the
// epoll loop that carries every client's packets to and from the server's TUN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vpn {

inline constexpr std::uint16_t SERVER_DEFAULT_PORT = 41678;
inline constexpr std::uint32_t SERVER_DEFAULT_MAX_CLIENTS = 256;
inline constexpr std::uint32_t SERVER_KEEPALIVE_MAX = 1000000;  // what a client accepts
inline constexpr int SERVER_SUBNET_PREFIX_MIN = 16;  // pool bitmap stays at most 64 Ki entries
inline constexpr int SERVER_SUBNET_PREFIX_MAX = 30;
inline constexpr std::size_t SERVER_CONF_MAX = 1048576;
inline constexpr int SERVER_TUN_MTU = 1280;  // the client's MTU
inline constexpr std::size_t SERVER_DNS_MAX = 3;  // what the handshake message carries
inline constexpr std::uint32_t SERVER_WORKERS_MAX = 64;

struct ServerConfig {
  std::string listen_host = "0.0.0.0";
  std::uint16_t listen_port = SERVER_DEFAULT_PORT;
  std::string key_path;
  std::string tun = "vpns0";
  std::uint32_t subnet = 0x0A080000;  // 10.8.0.0, host order
  int subnet_prefix = 24;
  bool has_subnet6 = false;
  std::uint8_t subnet6[16] = {};  // the /64, low half zero
  std::uint32_t keepalive_interval = 25;
  std::uint32_t keepalive_timeout = 75;
  std::string nat_if;  // empty: no forwarding or NAT
  std::uint32_t max_clients = SERVER_DEFAULT_MAX_CLIENTS;
  std::vector<std::string> dns;  // canonical address texts, at most SERVER_DNS_MAX
  std::uint32_t workers = 1;  // event loops, each on a thread of its own
};

// Sets one setting from its text. 0, or -1 with a message (without prefix) in err.
[[nodiscard]] int server_conf_set(ServerConfig *cfg, const char *key, const char *value,
                                  std::string *err);
// Applies every known key of a server.conf text (client.conf line rules, last one wins).
[[nodiscard]] int server_conf_parse(const char *text, ServerConfig *cfg, std::string *err);

enum ServerArgsResult : int { SERVER_ARGS_RUN = 0, SERVER_ARGS_HELP = 1, SERVER_ARGS_VERSION = 2, SERVER_ARGS_ERROR = -1 };
// Command line: --config FILE first, then every other option over the file's values.
[[nodiscard]] int server_parse_args(int argc, char **argv, ServerConfig *cfg, std::string *err);
extern const char SERVER_USAGE[];

// Text forms of the configured addresses: "198.18.100.1", "198.18.100.0/24", "fd00::1".
[[nodiscard]] std::string server_ipv4_text(std::uint32_t host_order);
[[nodiscard]] std::string server_ipv6_text(const std::uint8_t addr[16]);

// Addresses by index: index i is subnet + 2 + i (and subnet6 :: 2 + i). The server
// itself holds subnet + 1 and subnet6 ::1; the broadcast address is never handed out.
class AddressPool {
 public:
  AddressPool(std::uint32_t subnet, int prefix);
  [[nodiscard]] std::size_t size() const { return used_.size(); }
  [[nodiscard]] std::uint32_t server_ip4() const { return subnet_ + 1; }
  [[nodiscard]] std::uint32_t ip4(std::size_t index) const {
    return subnet_ + 2 + static_cast<std::uint32_t>(index);
  }
  // The IPv6 address of the index in the /64 subnet6.
  void ip6(const std::uint8_t subnet6[16], std::size_t index, std::uint8_t out[16]) const;
  // Index of a pool address, -1 for any other address.
  [[nodiscard]] int index_of4(std::uint32_t host_order) const;
  [[nodiscard]] int index_of6(const std::uint8_t subnet6[16], const std::uint8_t addr[16]) const;
  [[nodiscard]] bool in_use(std::size_t index) const { return index < used_.size() && used_[index]; }

  // Takes `want` when it is a free index, else the remembered index of the first known
  // key that is still free, else the next free index after the last one handed out.
  // -1 when the pool is exhausted.
  [[nodiscard]] int acquire(int want, const std::vector<std::string> &keys);
  // Frees the index and remembers it for the keys (a reconnecting client asks again).
  // With replace false, only for keys that have no index yet: what a session that never
  // showed its keys leaves behind must not move a real client's address.
  void release(std::size_t index, const std::vector<std::string> &keys, bool replace = true);

 private:
  std::uint32_t subnet_;
  std::vector<bool> used_;
  std::size_t cursor_ = 0;
  std::unordered_map<std::string, std::size_t> remembered_;
  std::vector<std::string> remembered_order_;  // oldest first, for the bound below
  static constexpr std::size_t REMEMBER_MAX = 4096;
};

// What the server takes from a client's request report.
struct ClientRequest {
  std::uint8_t eph_pub_c[32];
  char eph_pub_c_text[45];
  std::uint32_t desired_ip4;  // host order, 0 when none
  bool has_desired_ip6;
  std::uint8_t desired_ip6[16];
  char session_id[33];  // as reported, 32 hex digits
};

// Refuses what a client would refuse of its peer: not a request, protocol_minor 0 or
// missing, no (valid) eph_pub_c. 0, or -1 with the reason in *reason.
[[nodiscard]] int server_check_request(const char *report, ClientRequest *req, std::string *reason);

struct ResponseFields {
  std::uint8_t session_id[16];
  char eph_pub_c[45];
  char eph_pub_s[45];
  std::string assigned_ip;   // empty: none
  std::string assigned_ip6;  // empty: none
  std::uint32_t keepalive_interval;
  std::uint32_t keepalive_timeout;
  std::vector<std::string> dns;  // canonical address texts; empty: no dns line
};

// The key=value text hs_packet_build seals into the response packet.
[[nodiscard]] std::string server_response_text(const ResponseFields &f);

// Runs the server until SIGINT, SIGTERM or SIGHUP. Exit status: 0 after a clean stop, 1 when
// start-up failed.
[[nodiscard]] int server_main(const ServerConfig &cfg);

}  // namespace vpn
