// The server's one thread and its state: epoll over the listening socket, the TUN
// device, a wake-up pipe for signals and every client connection. The loop is in
// loop.cc; start.cc brings it up, accept.cc takes connections and bounds those waiting
// for their handshake, client_handshake.cc turns one into a client, forward.cc carries
// packets, timers.cc keeps the time rules in whole seconds.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/common.h"
#include "handshake/handshake.h"
#include "hostnet/tun_offload.h"
#include "server/clock.h"
#include "server/host.h"
#include "server/limits.h"
#include "server/log.h"
#include "server/packets.h"
#include "server/pending.h"
#include "server/seen_keys.h"
#include "server/server.h"
#include "server/sessions.h"
#include "server/shared.h"
#include "server/signals.h"
#include "transport/transport.h"

namespace vpn {

inline constexpr std::uint64_t SERVER_HANDSHAKE_DEADLINE_MS = 5000;
// A waiting handshake reads into a small buffer; an established client gets a large one,
// which takes many frames per recv, and its frames are opened where they arrived.
inline constexpr std::size_t SERVER_RBUF_SIZE = 8192;
inline constexpr std::size_t SERVER_RBUF_CLIENT = 262144;

// The listening socket of host:port, non-blocking, with room for a burst of
// connections; -1 when it cannot be made (errno says why). With reuse_port, one of
// several on the same address (SO_REUSEPORT): the kernel spreads connections over them.
[[nodiscard]] int server_listen_socket(const char *host, std::uint16_t port, bool reuse_port = false);

struct Conn {
  std::uint64_t id = 0;
  UniqueFd fd;
  std::string peer;
  std::string peer_host;
  std::string source;             // what the bounds on waiting handshakes count
  std::uint64_t deadline_ms = 0;  // of the handshake
  std::unique_ptr<std::uint8_t[]> rbuf{new std::uint8_t[SERVER_RBUF_SIZE]};
  std::size_t rcap = SERVER_RBUF_SIZE;
  std::size_t rstart = 0;  // unconsumed bytes are rbuf[rstart, fill)
  std::size_t fill = 0;
  bool established = false;
  bool seated = false;  // counts under max_clients
  int slot = -1;        // session in the table
  int pool_index = -1;  // addresses
  std::string session_id;
  std::uint64_t next_keepalive = 0;  // seconds
  long sndbuf = 0;
  // What the current TUN batch has for this client: runs of frames in the server's frame
  // arena, written with one gather write when the batch ends.
  std::vector<struct iovec> out;
  std::uint64_t out_batch = 0;  // the batch `out` belongs to
  std::size_t out_bytes = 0;
  long out_room = 0;  // how much more its send queue may take in this batch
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
  // Another event loop beside this one, on a thread of its own once run() starts: its own
  // epoll, listening socket (SO_REUSEPORT on the same address) and TUN queue, and its own
  // connections; the pool, the replay filter, max_clients and the log are shared. Before
  // the first connection. 0, or -1.
  [[nodiscard]] int add_loop(UniqueFd listen, UniqueFd tun);
  [[nodiscard]] std::size_t loops() const { return 1 + peers_.size(); }
  // Loop 0 is this one. For stepping the loops by hand, one thread at a time.
  [[nodiscard]] Server &loop(std::size_t k) { return k == 0 ? *this : *peers_[k - 1]; }
  // The loop whose client holds the address (host order), -1 when none does.
  [[nodiscard]] int loop_of(std::uint32_t ip4) const;
  // Steps every loop, each on its own thread, until SIGINT, SIGTERM, SIGHUP or
  // request_stop(): 0, or 1 after a TUN or epoll failure in any of them.
  [[nodiscard]] int run();
  // Asks every loop to end its run(); any thread may call it.
  void request_stop();
  // One pass: waits at most timeout_ms for ready descriptors, serves them, then runs
  // the handshake deadline and, when a new second has begun, the timers. 0, or -1 when
  // epoll failed.
  [[nodiscard]] int step(int timeout_ms);

  [[nodiscard]] std::size_t pending_handshakes() const { return pending_.size(); }
  [[nodiscard]] std::size_t clients() const { return established_; }  // of every loop
  // Messages from clients kept off the TUN, by reason, since the start.
  [[nodiscard]] std::uint64_t dropped(ClientPacketVerdict why) const { return dropped_[why]; }
  // Packets for a client of another loop dropped because its inbox was full.
  [[nodiscard]] std::uint64_t inbox_dropped() const { return sh_.inbox_dropped; }

  // At most `conns` connections (clients and waiting handshakes) at a time, and waiting
  // handshakes within server_pending_bounds(). attach() sets it from the descriptor limit.
  void set_connection_budget(std::size_t conns);
  [[nodiscard]] std::size_t connection_budget() const { return conn_budget_; }
  [[nodiscard]] PendingBounds pending_bounds() const { return bounds_; }

 private:
  static constexpr std::uint64_t ID_WAKE = 1;
  static constexpr std::uint64_t ID_LISTEN = 2;
  static constexpr std::uint64_t ID_TUN = 3;
  static constexpr std::uint64_t ID_INBOX = 4;
  static constexpr std::uint64_t ID_FIRST_CONN = 16;
  // A read and the packets an offload TUN's super-packet is cut into.
  static constexpr std::size_t TUN_BUF_SIZE = TUN_OFFLOAD_READ_MAX + 256 * 1024;

  struct SessionKeys {
    SecretArray<HS_SESSION_KEY_LEN> c2s;
    SecretArray<HS_SESSION_KEY_LEN> s2c;
  };
  struct RxContext {
    Server *self;
    Conn *conn;
  };

  Server(Server &primary, std::size_t index);  // another loop of primary's

  [[nodiscard]] std::uint64_t now_ms() const { return clock_.now_ms(clock_.arg); }
  [[nodiscard]] std::uint64_t now_s() const { return now_ms() / 1000; }
  [[nodiscard]] std::string ip4_of(int index) const {
    return server_ipv4_text(pool_.ip4(static_cast<std::size_t>(index)));
  }
  [[nodiscard]] std::string ip6_of(int index) const {
    std::uint8_t a[16];
    pool_.ip6(cfg_.subnet6, static_cast<std::size_t>(index), a);
    return server_ipv6_text(a);
  }

  // loop.cc
  [[nodiscard]] int watch(int fd, std::uint64_t id);  // for reading, under the id
  [[nodiscard]] int loop_until_stopped();
  void on_readable(Conn &c, std::uint32_t events);
  void read_frames(Conn &c, std::uint32_t events);
  void drop(std::uint64_t id, const std::string &why);
  void log_refusal(const Conn &c, const std::string &why);
  void summarise_refusals(std::uint64_t ms);
  void log_more_refused(std::uint64_t more, std::uint64_t seconds);
  [[nodiscard]] std::vector<std::string> pool_keys(const Conn &c) const;
  // accept.cc
  void prepare_listener();
  void accept_all();
  void take(UniqueFd fd, const struct sockaddr_storage &from);
  void make_room(const std::string &source);
  void pause_accepting(const std::string &why);
  void resume_accepting(std::uint64_t ms);
  void expire_handshakes(std::uint64_t ms);
  void watch_listener(bool on);
  // client_handshake.cc
  void handshake(Conn &c, std::uint8_t type, const std::uint8_t *payload, std::size_t len);
  [[nodiscard]] int check_request(std::uint8_t type, const std::uint8_t *payload, std::size_t len,
                                  ClientRequest *req, std::string *why);
  [[nodiscard]] int assign_address(Conn &c, const ClientRequest &req, std::string *why);
  [[nodiscard]] int derive_keys(const ClientRequest &req, SessionKeys *keys, ResponseFields *f, std::string *why);
  [[nodiscard]] int build_response(const Conn &c, const ClientRequest &req, ResponseFields *f,
                                   std::uint8_t *packet, std::size_t *plen, std::string *why);
  [[nodiscard]] int establish(Conn &c, const SessionKeys &keys, const std::uint8_t *packet, std::size_t plen,
                              std::string *why);
  void release_address(const Conn &c);
  // forward.cc
  void data_frame(Conn &c, const std::uint8_t *payload, std::size_t len);
  void tun_batch();
  // One message now: queued and written at once.
  void send_to_client(Conn &c, const std::uint8_t *msg, std::size_t len);
  // Seals msg into the current batch for c, unless c's send queue is full.
  void queue_to_client(Conn &c, const std::uint8_t *msg, std::size_t len);
  // Writes each client's frames of the batch; a failed write drops that client.
  void flush_clients();
  void grow_rbuf(Conn &c);
  // The batch of IP packets from clients into the TUN, in the order they were opened.
  void tun_write_batch();
  void route_from_tun(const std::uint8_t *p, std::size_t n);
  static int on_client_packet(std::size_t channel, const std::uint8_t *msg, std::size_t len, void *arg);
  static int arena_frame(const std::uint8_t *packet, std::size_t len, void *arg);
  // timers.cc
  void timers();
  void send_keepalive(Conn &c);
  void report_drops(std::uint64_t now);
  // workers.cc
  // True when the client is another loop's: the packet went to that loop's inbox.
  [[nodiscard]] bool hand_off(std::uint64_t id, const std::uint8_t *p, std::size_t n);
  void deliver_inbox();
  void start_peers();
  [[nodiscard]] bool stop_peers();  // true when one of them failed

  const ServerConfig &cfg_;
  ServerClock clock_;
  ServerLog log_;
  StopSignals signals_;
  SecretArray<HS_KEY_LEN> key_;
  std::unique_ptr<ServerShared> own_shared_;  // loop 0 only
  ServerShared &sh_;
  AddressPool &pool_;
  SessionSlots sessions_;  // this loop's: one thread drives a table
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::atomic<std::uint64_t>> &owner_;  // pool index -> id of the established connection, 0
  std::uint64_t next_id_ = ID_FIRST_CONN;  // loop k's ids are ID_FIRST_CONN + k modulo the loops
  std::uint64_t accept_paused_until_ms_ = 0;  // 0: accepting
  PendingHandshakes pending_;
  std::atomic<std::size_t> &established_;  // seats taken, see ServerShared::take_seat
  long client_sndbuf_ = 0;  // what accepted connections inherit
  std::size_t conn_budget_ = 0;
  PendingBounds bounds_{1, 1};
  RefusalSummary &refusals_;  // under sh_.refusals_mu
  std::uint64_t timers_second_ = 0;  // of the last timers() pass
  UniqueFd epoll_;
  UniqueFd listen_;
  UniqueFd tun_;
  ServerHostState host_;
  bool tun_failed_ = false;
  std::unique_ptr<std::uint8_t[]> tun_buf_{new std::uint8_t[TUN_BUF_SIZE]};
  TunReader tun_rx_;
  TunCoalescer tun_tx_;  // what clients send, written at the end of each step
  // Sealed frames of one TUN batch, for every client, until flush_clients. Ciphertext only.
  static constexpr std::size_t ARENA_SIZE = 524288;
  // Frames of the largest IP packet: 52 full fragments. Before each packet the batch goes
  // out when less than its frames is left; 256 packets of the MTU leave more.
  static constexpr std::size_t ARENA_ROOM = (65535 / DC_MAX_FRAGMENT + 1) * (FRAME_HEADER_LEN + DC_MAX_PACKET);
  std::unique_ptr<std::uint8_t[]> arena_{new std::uint8_t[ARENA_SIZE]};
  std::size_t arena_used_ = 0;
  std::uint64_t batch_id_ = 1;
  std::vector<std::uint64_t> batch_conns_;  // clients with frames in the arena
  std::atomic<std::uint64_t> (&dropped_)[CLIENT_PACKET_VERDICTS];
  std::uint64_t drops_reported_ = 0;     // sum of dropped_ at the last report line
  std::uint64_t next_drop_report_ = 0;   // seconds
  // Connections that hit FRAMES_PER_WAKE: whole frames may wait in their read buffer
  // with nothing left in the socket, which epoll would never report again.
  std::vector<std::uint64_t> backlog_;

  std::size_t index_ = 0;    // of this loop
  std::size_t workers_ = 1;  // loops in all
  int stop_fd_ = -1;         // the signals' wake-up pipe, watched by every loop
  std::vector<std::unique_ptr<Server>> peers_;  // loop 0 only: loops 1..N-1
  std::vector<std::thread> threads_;
  std::unique_ptr<ServerInbox> inbox_;  // with more than one loop
  std::deque<ServerInbox::Packet> inbox_batch_;
};

}  // namespace vpn
