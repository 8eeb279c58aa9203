// The server's one thread: epoll over the listening socket, the TUN device, a wake-up
// pipe for signals and every client connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/common.h"
#include "datachannel/datachannel.h"
#include "handshake/handshake.h"
#include "hostnet/hostnet.h"
#include "server/loop.h"
#include "transport/transport.h"

namespace vpn {

namespace {

constexpr std::size_t MAX_PENDING_HANDSHAKES = 64;
constexpr int SOCKET_BUFFER = 4194304;
constexpr int SEND_TIMEOUT_MS = 2000;
constexpr int TUN_BATCH = 256;
constexpr int FRAMES_PER_WAKE = 256;  // then the other descriptors get their turn
constexpr int ACCEPTS_PER_WAKE = 128;
constexpr int LISTEN_BACKLOG = 128;
// Out of descriptors, the listening socket stays readable: stop watching it for a while
// instead of spinning on accept().
constexpr std::uint64_t ACCEPT_PAUSE_MS = 1000;

constexpr std::uint64_t ID_WAKE = 1;
constexpr std::uint64_t ID_LISTEN = 2;
constexpr std::uint64_t ID_TUN = 3;
constexpr std::uint64_t ID_FIRST_CONN = 16;

std::atomic<int> g_stop{0};
int g_wake_write = -1;

void on_signal(int) {
  g_stop.store(1);
  if (g_wake_write >= 0) {
    char c = 1;
    ssize_t r = write(g_wake_write, &c, 1);
    (void)r;
  }
}

std::string peer_text(int fd, std::string *host) {
  struct sockaddr_storage ss;
  socklen_t sl = sizeof ss;
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &sl) != 0) return "?";
  char h[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    auto *a = reinterpret_cast<struct sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, h, sizeof h);
    port = ntohs(a->sin_port);
    *host = h;
    return *host + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, h, sizeof h);
    port = ntohs(a->sin6_port);
    *host = h;
    return "[" + *host + "]:" + std::to_string(port);
  }
  return "?";
}

}  // namespace

Server::Server(const ServerConfig &cfg, ServerClock clock, ServerLog log)
    : cfg_(cfg), clock_(clock), log_(log), pool_(cfg.subnet, cfg.subnet_prefix), next_id_(ID_FIRST_CONN) {}

void Server::info(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  server_vlog(log_, SERVER_LOG_OUT, fmt, ap);
  va_end(ap);
}

void Server::warn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  server_vlog(log_, SERVER_LOG_ERR, fmt, ap);
  va_end(ap);
}

Server::~Server() {
  std::vector<std::uint64_t> ids;
  for (auto &kv : conns_) ids.push_back(kv.first);
  for (std::uint64_t id : ids) drop(id, "server stopping");
  dc_server_free(&table_);
  sodium_memzero(tun_buf_.get(), 65536);  // the last packets read from the TUN, in the clear
  tun_.close();  // an attached TUN cannot be deleted
  server_host_teardown(cfg_, &host_);
  g_wake_write = -1;
}

void Server::ip6_bytes(int index, std::uint8_t out[16]) const {
  std::memcpy(out, cfg_.subnet6, 16);
  auto host = static_cast<std::uint32_t>(index) + 2;
  out[14] = static_cast<std::uint8_t>(host >> 8);
  out[15] = static_cast<std::uint8_t>(host & 0xff);
}

std::string Server::ip6_of(int index) const {
  std::uint8_t a[16];
  ip6_bytes(index, a);
  return server_ipv6_text(a);
}

int Server::start() {
  if (hs_init() != 0 || dc_init() != 0) {
    warn("cannot initialise the crypto library");
    return -1;
  }
  SecretArray<HS_KEY_LEN> key;
  int rc = hs_load_key_file(cfg_.key_path.c_str(), key.data());
  if (rc != 0) {
    warn("failed to load key: %s (rc=%d); make one with: vpn_tool keygen %s", cfg_.key_path.c_str(), rc,
         cfg_.key_path.c_str());
    return -1;
  }

  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  wake_read_.reset(p[0]);
  wake_write_.reset(p[1]);
  g_wake_write = p[1];
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  UniqueFd listen_fd(net_listen_ex(cfg_.listen_host.c_str(), cfg_.listen_port, 0));
  if (!listen_fd) {
    warn("cannot listen on %s port %u: %s", cfg_.listen_host.c_str(), cfg_.listen_port, std::strerror(errno));
    return -1;
  }
  // Room for a burst of connections beside stalled ones; accept() never blocks.
  (void)listen(listen_fd.get(), LISTEN_BACKLOG);
  (void)fcntl(listen_fd.get(), F_SETFL, fcntl(listen_fd.get(), F_GETFL) | O_NONBLOCK);

  if (server_host_setup(cfg_, &host_) != 0) return -1;
  UniqueFd tun(tun_open(cfg_.tun.c_str()));
  if (!tun) {
    warn("cannot open TUN '%s' (is another server using it?)", cfg_.tun.c_str());
    return -1;
  }
  if (attach(key.data(), std::move(listen_fd), std::move(tun)) != 0) return -1;

  std::string listen_text = cfg_.listen_host.find(':') != std::string::npos
                                ? "[" + cfg_.listen_host + "]:" + std::to_string(cfg_.listen_port)
                                : cfg_.listen_host + ":" + std::to_string(cfg_.listen_port);
  std::string six = cfg_.has_subnet6 ? ", subnet6 " + server_ipv6_text(cfg_.subnet6) + "/64" : "";
  info("listening on %s (tun %s, subnet %s/%d%s, keepalive %u,%u, max_clients %u%s%s)", listen_text.c_str(),
       cfg_.tun.c_str(), server_ipv4_text(cfg_.subnet).c_str(), cfg_.subnet_prefix, six.c_str(),
       cfg_.keepalive_interval, cfg_.keepalive_timeout, cfg_.max_clients, cfg_.nat_if.empty() ? "" : ", nat via ",
       cfg_.nat_if.c_str());
  return 0;
}

int Server::attach(const std::uint8_t key[HS_KEY_LEN], UniqueFd listen, UniqueFd tun) {
  std::memcpy(key_.data(), key, HS_KEY_LEN);
  listen_ = std::move(listen);
  tun_ = std::move(tun);
  if (dc_server_init(&table_) != 0) return -1;
  owner_.assign(pool_.size(), 0);
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return -1;
  auto add = [this](int fd, std::uint64_t id) {
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  };
  if (wake_read_ && add(wake_read_.get(), ID_WAKE) != 0) return -1;
  if (add(listen_.get(), ID_LISTEN) != 0 || add(tun_.get(), ID_TUN) != 0) return -1;
  return 0;
}

int Server::run() {
  while (g_stop.load() == 0 && !tun_failed_) {
    int timeout = !backlog_.empty() ? 0 : pending_ > 0 ? 200 : 1000;
    if (step(timeout) != 0) return 1;
  }
  if (tun_failed_) return 1;
  info("stopping: %zu client(s) connected", established_);
  return 0;
}

int Server::step(int timeout_ms) {
  struct epoll_event events[64];
  int n = epoll_wait(epoll_.get(), events, 64, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return 0;
    warn("epoll_wait: %s", std::strerror(errno));
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    std::uint64_t id = events[i].data.u64;
    if (id == ID_WAKE) {
      char buf[64];
      while (read(wake_read_.get(), buf, sizeof buf) > 0) {
      }
    } else if (id == ID_LISTEN) {
      accept_all();
    } else if (id == ID_TUN) {
      tun_batch();
    } else {
      auto it = conns_.find(id);  // may be gone: dropped earlier in this batch
      if (it != conns_.end()) on_readable(*it->second, events[i].events);
    }
  }
  std::vector<std::uint64_t> again;
  again.swap(backlog_);
  for (std::uint64_t id : again) {
    auto it = conns_.find(id);
    if (it != conns_.end()) on_readable(*it->second, 0);
  }
  timers();
  return 0;
}

std::vector<std::string> Server::pool_keys(const Conn &c) const {
  std::vector<std::string> keys;
  if (!c.session_id.empty()) keys.push_back("sid:" + c.session_id);
  if (!c.peer_host.empty()) keys.push_back("host:" + c.peer_host);
  return keys;
}

void Server::accept_all() {
  for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
    int fd = net_accept(listen_.get());
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        warn("cannot accept: %s; not accepting for %llu ms", std::strerror(errno),
                 static_cast<unsigned long long>(ACCEPT_PAUSE_MS));
        watch_listener(false);
        accept_paused_until_ms_ = now_ms() + ACCEPT_PAUSE_MS;
      }
      return;  // EAGAIN: nothing more waiting
    }
    auto c = std::make_unique<Conn>();
    c->fd.reset(fd);
    c->id = next_id_++;
    c->peer = peer_text(fd, &c->peer_host);
    c->deadline_ms = now_ms() + SERVER_HANDSHAKE_DEADLINE_MS;
    (void)net_set_nodelay(fd);
    (void)net_set_buffers(fd, SOCKET_BUFFER, SOCKET_BUFFER);
    (void)net_set_send_timeout(fd, SEND_TIMEOUT_MS);
    int sb = 0;
    socklen_t sl = sizeof sb;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sb, &sl) == 0) c->sndbuf = sb;
    if (pending_ >= MAX_PENDING_HANDSHAKES) {
      // The oldest waiting connection makes room: a real client answers in
      // milliseconds, so only a stalled one can be that old.
      std::uint64_t oldest = 0;
      for (auto &kv : conns_)
        if (!kv.second->established && (oldest == 0 || kv.first < oldest)) oldest = kv.first;
      if (oldest != 0) drop(oldest, "too many pending handshakes");
    }
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;  // c closes fd
    ++pending_;
    conns_.emplace(c->id, std::move(c));
  }
}

void Server::on_readable(Conn &c, std::uint32_t events) {
  std::uint8_t payload[FRAME_MAX_PAYLOAD];
  const std::uint64_t id = c.id;
  for (int i = 0; i < FRAMES_PER_WAKE; ++i) {
    std::uint8_t type = 0;
    std::size_t len = 0;
    int r = net_recv_frame_nonblock(c.fd.get(), c.rbuf.get(), &c.fill, SERVER_RBUF_SIZE, &type, payload,
                                    sizeof payload, &len);
    if (r == -2) {
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) drop(id, "connection closed");
      return;
    }
    if (r == -1) return drop(id, "connection closed");
    if (r == -3) return drop(id, "bad frame stream");
    if (!c.established) {
      handshake(c, type, payload, len);
      if (conns_.find(id) == conns_.end()) return;
      continue;
    }
    if (type == FRAME_TYPE_HANDSHAKE) continue;  // the client's own rule: ignored once up
    if (type != FRAME_TYPE_DATA || len > DC_MAX_PACKET)
      return drop(id, "bad frame type=" + std::to_string(type) + " len=" + std::to_string(len));
    data_frame(c, payload, len);
    if (conns_.find(id) == conns_.end()) return;
  }
  if (std::find(backlog_.begin(), backlog_.end(), id) == backlog_.end()) backlog_.push_back(id);
}

void Server::handshake(Conn &c, std::uint8_t type, const std::uint8_t *payload, std::size_t len) {
  const std::uint64_t id = c.id;
  if (type != FRAME_TYPE_HANDSHAKE || len > HS_PACKET_MAX)
    return drop(id, "unexpected handshake frame type=" + std::to_string(type) + " len=" + std::to_string(len));
  char report[8192];
  report[0] = '\0';
  std::size_t rlen = 0;
  int rc = hs_packet_parse(key_.data(), payload, len, report, sizeof report, &rlen);
  report[std::min(rlen, sizeof report - 1)] = '\0';
  if (rc != 0) return drop(id, std::string("packet rejected: ") + (report[0] != '\0' ? report : std::to_string(rc)));
  ClientRequest req;
  std::string why;
  if (server_check_request(report, &req, &why) != 0) return drop(id, why);
  if (!seen_keys_.remember(req.eph_pub_c)) return drop(id, "eph_pub_c seen before (a replayed request)");
  if (established_ >= cfg_.max_clients)
    return drop(id, "server full (max_clients=" + std::to_string(cfg_.max_clients) + ")");

  c.session_id = req.session_id;
  int want = req.desired_ip4 != 0 ? pool_.index_of4(req.desired_ip4) : -1;
  if (want < 0 && req.has_desired_ip6 && cfg_.has_subnet6) want = pool_.index_of6(cfg_.subnet6, req.desired_ip6);
  int index = pool_.acquire(want, pool_keys(c));
  if (index < 0) return drop(id, "address pool exhausted");
  c.pool_index = index;  // drop() gives it back from here on

  SecretArray<HS_EPH_KEY_LEN> eph_secret;
  SecretArray<HS_EPH_KEY_LEN> shared;
  SecretArray<HS_SESSION_KEY_LEN> c2s;
  SecretArray<HS_SESSION_KEY_LEN> s2c;
  std::uint8_t eph_pub[HS_EPH_KEY_LEN];
  ResponseFields f;
  randombytes_buf(f.session_id, sizeof f.session_id);
  if (hs_ephemeral_keypair(eph_secret.data(), eph_pub) != 0) return drop(id, "cannot make an ephemeral key pair");
  if (hs_ecdh_shared(eph_secret.data(), req.eph_pub_c, shared.data()) != 0)
    return drop(id, "unusable eph_pub_c (low-order key)");
  wipe(eph_secret.data(), eph_secret.size());
  rc = dc_derive_session_keys_v2(shared.data(), key_.data(), f.session_id, req.eph_pub_c, eph_pub, c2s.data(),
                                 s2c.data());
  wipe(shared.data(), shared.size());
  if (rc != 0) return drop(id, "key derivation failed");

  std::memcpy(f.eph_pub_c, req.eph_pub_c_text, sizeof f.eph_pub_c);
  if (hs_key_to_base64(eph_pub, f.eph_pub_s) != 0) return drop(id, "cannot encode eph_pub_s");
  f.assigned_ip = ip4_of(index);
  if (cfg_.has_subnet6) f.assigned_ip6 = ip6_of(index);
  f.keepalive_interval = cfg_.keepalive_interval;
  f.keepalive_timeout = cfg_.keepalive_timeout;
  std::string text = server_response_text(f);
  std::uint8_t packet[HS_PACKET_MAX];
  std::size_t plen = 0;
  rc = hs_packet_build(key_.data(), text.c_str(), packet, sizeof packet, &plen, 0);
  if (rc != 0) return drop(id, "cannot build the response (rc=" + std::to_string(rc) + ")");

  std::uint64_t now = now_s();
  int slot = add_session(c2s.data(), s2c.data(), now);
  if (slot < 0) return drop(id, "out of memory for the session");
  c.slot = slot;
  if (net_send_frame(c.fd.get(), FRAME_TYPE_HANDSHAKE, packet, plen) != 0)
    return drop(id, "cannot send the response");

  c.established = true;
  --pending_;
  ++established_;
  owner_[static_cast<std::size_t>(index)] = id;
  c.next_keepalive = now + cfg_.keepalive_interval;
  info("handshake accepted from %s (session %d, %zu client(s))", c.peer.c_str(), slot, established_);
  info("client %s assigned_ip=%s%s%s", c.peer.c_str(), f.assigned_ip.c_str(),
           f.assigned_ip6.empty() ? "" : " assigned_ip6=", f.assigned_ip6.c_str());
}

int Server::add_session(const std::uint8_t *c2s, const std::uint8_t *s2c, std::uint64_t now) {
  // The table never removes a session, so a dropped client's record is used again.
  for (std::size_t i = 0; i < slot_free_.size(); ++i) {
    if (!slot_free_[i]) continue;
    dc_server_session &s = table_.sessions[i];
    if (dc_endpoint_init(&s.endpoint, c2s) != 0) return -1;
    s.endpoint.last_rx = now;
    std::memcpy(s.send_key, s2c, DC_KEY_LEN);
    slot_free_[i] = false;
    return static_cast<int>(i);
  }
  int slot = dc_server_add_session(&table_, c2s, s2c, now);
  if (slot >= 0) slot_free_.push_back(false);
  return slot;
}

void Server::release_session(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= table_.count) return;
  dc_server_session &s = table_.sessions[slot];
  dc_endpoint_free(&s.endpoint);
  sodium_memzero(s.send_key, sizeof s.send_key);
  slot_free_[static_cast<std::size_t>(slot)] = true;
}

int Server::on_client_packet(std::size_t, const std::uint8_t *msg, std::size_t len, void *arg) {
  auto *ctx = static_cast<RxContext *>(arg);
  Server *self = ctx->self;
  const Conn &c = *ctx->conn;
  // A client speaks only for its own addresses; anything else would let it pose as
  // another client or as the server.
  bool ok = false;
  if (len >= 20 && (msg[0] >> 4) == 4) {
    std::uint32_t src = (static_cast<std::uint32_t>(msg[12]) << 24) | (static_cast<std::uint32_t>(msg[13]) << 16) |
                        (static_cast<std::uint32_t>(msg[14]) << 8) | msg[15];
    ok = src == self->pool_.ip4(static_cast<std::size_t>(c.pool_index));
  } else if (len >= 40 && (msg[0] >> 4) == 6 && self->cfg_.has_subnet6) {
    std::uint8_t mine[16];
    self->ip6_bytes(c.pool_index, mine);
    ok = std::memcmp(msg + 8, mine, 16) == 0;
  }
  if (!ok) {
    ++self->dropped_spoofed_;
    return 0;  // dropped, but the connection stays
  }
  (void)tun_write(self->tun_.get(), std::span<const std::uint8_t>(msg, len));
  return 0;
}

void Server::data_frame(Conn &c, const std::uint8_t *payload, std::size_t len) {
  RxContext ctx{this, &c};
  dc_endpoint *ep = &table_.sessions[c.slot].endpoint;
  if (dc_endpoint_receive(ep, payload, len, now_s(), on_client_packet, &ctx) != 0)
    drop(c.id, "data packet rejected");
}

int Server::send_frame(const std::uint8_t *packet, std::size_t len, void *arg) {
  const Conn *c = static_cast<const Conn *>(arg);
  return net_send_frame(c->fd.get(), FRAME_TYPE_DATA, packet, len);
}

void Server::send_to_client(Conn &c, const std::uint8_t *msg, std::size_t len) {
  // A client that does not read must not stall the others: past a quarter of its send
  // buffer, packets for it are dropped like on any congested link.
  int outq = 0;
  if (c.sndbuf > 0 && ioctl(c.fd.get(), SIOCOUTQ, &outq) == 0 && outq > c.sndbuf / 4) return;
  if (dc_server_send(&table_, static_cast<std::size_t>(c.slot), msg, len, send_frame, &c) != 0)
    drop(c.id, "send failed");
}

void Server::tun_batch() {
  for (int i = 0; i < TUN_BATCH; ++i) {
    std::size_t n = 0;
    int r = tun_read(tun_.get(), std::span<std::uint8_t>(tun_buf_.get(), 65536), &n);
    if (r == -2) return;
    if (r != 0) {
      warn("TUN read error");
      tun_failed_ = true;
      return;
    }
    const std::uint8_t *p = tun_buf_.get();
    int index = -1;
    if (n >= 20 && (p[0] >> 4) == 4) {
      std::uint32_t dst = (static_cast<std::uint32_t>(p[16]) << 24) | (static_cast<std::uint32_t>(p[17]) << 16) |
                          (static_cast<std::uint32_t>(p[18]) << 8) | p[19];
      index = pool_.index_of4(dst);
    } else if (n >= 40 && (p[0] >> 4) == 6 && cfg_.has_subnet6) {
      index = pool_.index_of6(cfg_.subnet6, p + 24);
    }
    if (index < 0) continue;
    std::uint64_t id = owner_[static_cast<std::size_t>(index)];
    if (id == 0) continue;
    auto it = conns_.find(id);
    if (it != conns_.end()) send_to_client(*it->second, p, n);
  }
}

void Server::watch_listener(bool on) {
  struct epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  ev.data.u64 = ID_LISTEN;
  (void)epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev);
}

void Server::timers() {
  std::uint64_t ms = now_ms();
  if (accept_paused_until_ms_ != 0 && ms >= accept_paused_until_ms_) {
    accept_paused_until_ms_ = 0;
    watch_listener(true);
  }
  std::uint64_t now = ms / 1000;
  std::vector<std::pair<std::uint64_t, std::string>> doomed;
  std::vector<std::uint64_t> due;  // sent after the walk: a failed send drops (erases) the client
  const std::uint64_t limit = std::uint64_t{cfg_.keepalive_interval} + cfg_.keepalive_timeout;
  for (auto &kv : conns_) {
    Conn &c = *kv.second;
    if (!c.established) {
      if (ms >= c.deadline_ms) doomed.emplace_back(c.id, "no handshake within 5 s");
      continue;
    }
    std::uint64_t last = table_.sessions[c.slot].endpoint.last_rx;
    if (now > last + limit) {
      doomed.emplace_back(c.id, "silent for " + std::to_string(now - last) + " s");
      continue;
    }
    if (now >= c.next_keepalive) {
      c.next_keepalive = now + cfg_.keepalive_interval;
      due.push_back(c.id);
    }
  }
  for (auto &d : doomed) drop(d.first, d.second);
  for (std::uint64_t id : due) {
    auto it = conns_.find(id);
    // An empty message: the client's idle rule counts it as traffic.
    if (it != conns_.end()) send_to_client(*it->second, nullptr, 0);
  }
  if (now != last_tick_) {
    last_tick_ = now;
    (void)dc_server_tick(&table_, now);
  }
}

void Server::drop(std::uint64_t id, const std::string &why) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn &c = *it->second;
  if (c.established) {
    info("dropped client %s (%s): %s", c.peer.c_str(), ip4_of(c.pool_index).c_str(), why.c_str());
    owner_[static_cast<std::size_t>(c.pool_index)] = 0;
    --established_;
  } else {
    warn("handshake refused from %s: %s", c.peer.c_str(), why.c_str());
    --pending_;
  }
  if (c.pool_index >= 0) pool_.release(static_cast<std::size_t>(c.pool_index), pool_keys(c));
  release_session(c.slot);
  (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  sodium_memzero(c.rbuf.get(), SERVER_RBUF_SIZE);
  conns_.erase(it);
}

int server_main(const ServerConfig &cfg) {
  g_stop.store(0);
  auto server = std::make_unique<Server>(cfg, server_monotonic_clock(), server_log_stdio());
  if (server->start() != 0) return 1;
  int rc = server->run();
  server.reset();  // connections closed, sessions wiped, host state undone
  server_log(server_log_stdio(), SERVER_LOG_OUT, "stopped");
  return rc;
}

}  // namespace vpn
