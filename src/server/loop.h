// The server's one thread and its state: epoll over the listening socket, the TUN
// device, a wake-up pipe for signals and every client connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/common.h"
#include "datachannel/datachannel.h"
#include "handshake/handshake.h"
#include "server/clock.h"
#include "server/host.h"
#include "server/log.h"
#include "server/seen_keys.h"
#include "server/server.h"

namespace vpn {

inline constexpr std::uint64_t SERVER_HANDSHAKE_DEADLINE_MS = 5000;
inline constexpr std::size_t SERVER_RBUF_SIZE = 8192;

struct Conn {
  std::uint64_t id = 0;
  UniqueFd fd;
  std::string peer;
  std::string peer_host;
  std::uint64_t deadline_ms = 0;  // of the handshake
  std::unique_ptr<std::uint8_t[]> rbuf{new std::uint8_t[SERVER_RBUF_SIZE]};
  std::size_t fill = 0;
  bool established = false;
  int slot = -1;        // session in the table
  int pool_index = -1;  // addresses
  std::string session_id;
  std::uint64_t next_keepalive = 0;  // seconds
  long sndbuf = 0;
};

class Server {
 public:
  Server(const ServerConfig &cfg, ServerClock clock, ServerLog log);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Loads the key, opens the listening socket, sets up the host and the TUN device,
  // then attach(). 0, or -1 with a line saying why.
  [[nodiscard]] int start();
  // Makes the loop ready over what it is handed: the static key, a non-blocking
  // listening socket and a non-blocking TUN descriptor. 0, or -1.
  [[nodiscard]] int attach(const std::uint8_t key[HS_KEY_LEN], UniqueFd listen, UniqueFd tun);
  // Steps until SIGINT or SIGTERM: 0, or 1 after a TUN or epoll failure.
  [[nodiscard]] int run();
  // One pass: waits at most timeout_ms for ready descriptors, serves them, then runs
  // the timers. 0, or -1 when epoll failed.
  [[nodiscard]] int step(int timeout_ms);

  [[nodiscard]] std::size_t pending_handshakes() const { return pending_; }
  [[nodiscard]] std::size_t clients() const { return established_; }

 private:
  struct RxContext {
    Server *self;
    Conn *conn;
  };

  void info(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void warn(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  [[nodiscard]] std::uint64_t now_ms() const { return clock_.now_ms(clock_.arg); }
  [[nodiscard]] std::uint64_t now_s() const { return now_ms() / 1000; }
  [[nodiscard]] std::string ip4_of(int index) const {
    return server_ipv4_text(pool_.ip4(static_cast<std::size_t>(index)));
  }
  [[nodiscard]] std::string ip6_of(int index) const;
  void ip6_bytes(int index, std::uint8_t out[16]) const;

  void accept_all();
  void watch_listener(bool on);
  void on_readable(Conn &c, std::uint32_t events);
  void handshake(Conn &c, std::uint8_t type, const std::uint8_t *payload, std::size_t len);
  void data_frame(Conn &c, const std::uint8_t *payload, std::size_t len);
  void tun_batch();
  void send_to_client(Conn &c, const std::uint8_t *msg, std::size_t len);
  void timers();
  void drop(std::uint64_t id, const std::string &why);
  [[nodiscard]] int add_session(const std::uint8_t *c2s, const std::uint8_t *s2c, std::uint64_t now);
  void release_session(int slot);
  [[nodiscard]] std::vector<std::string> pool_keys(const Conn &c) const;
  static int on_client_packet(std::size_t channel, const std::uint8_t *msg, std::size_t len, void *arg);
  static int send_frame(const std::uint8_t *packet, std::size_t len, void *arg);

  const ServerConfig &cfg_;
  ServerClock clock_;
  ServerLog log_;
  SecretArray<HS_KEY_LEN> key_;
  AddressPool pool_;
  dc_server table_{};
  std::vector<bool> slot_free_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::uint64_t> owner_;  // pool index -> id of the established connection, 0
  std::uint64_t next_id_;
  std::uint64_t accept_paused_until_ms_ = 0;  // 0: accepting
  SeenKeys seen_keys_;
  std::size_t pending_ = 0;
  std::size_t established_ = 0;
  UniqueFd epoll_;
  UniqueFd listen_;
  UniqueFd tun_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  ServerHostState host_;
  bool tun_failed_ = false;
  std::uint64_t last_tick_ = 0;
  std::unique_ptr<std::uint8_t[]> tun_buf_{new std::uint8_t[65536]};
  std::uint64_t dropped_spoofed_ = 0;
  // Connections that hit FRAMES_PER_WAKE: whole frames may wait in their read buffer
  // with nothing left in the socket, which epoll would never report again.
  std::vector<std::uint64_t> backlog_;
};

}  // namespace vpn
