// The listening socket and the connections taken from it, each waiting for its
// handshake until the deadline. What has arrived is read before anything is refused, and
// the waiting ones are bounded per source and in all, so a flood from one address pushes
// out only its own.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "server/liveness.h"
#include "server/loop.h"
#include "server/peer.h"
#include "transport/transport.h"

namespace vpn {

namespace {

constexpr int ACCEPTS_PER_WAKE = 128;
// The kernel caps it at net.core.somaxconn: a restart's burst of clients waits there
// instead of being turned away.
constexpr int LISTEN_BACKLOG = 4096;
constexpr int SOCKET_BUFFER = 4194304;
constexpr int SEND_TIMEOUT_MS = 2000;
// Out of descriptors, the listening socket stays readable: stop watching it for a while
// instead of spinning on accept().
constexpr std::uint64_t ACCEPT_PAUSE_MS = 1000;

}  // namespace

int server_listen_socket(const char *host, std::uint16_t port, bool reuse_port) {
  int fd = reuse_port ? net_listen_shared(host, port) : net_listen_ex(host, port, 0);
  if (fd < 0) return -1;
  (void)listen(fd, LISTEN_BACKLOG);
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void Server::prepare_listener() {
  // Accepted connections inherit these, so a connection costs the accept path no calls
  // of its own before it is read.
  const int fd = listen_.get();
  (void)net_set_nodelay(fd);
  (void)net_set_buffers(fd, SOCKET_BUFFER, SOCKET_BUFFER);
  (void)net_set_send_timeout(fd, SEND_TIMEOUT_MS);
  (void)server_watch_liveness(fd, cfg_.keepalive_interval, cfg_.keepalive_timeout);
  int sb = 0;
  socklen_t sl = sizeof sb;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sb, &sl) == 0) client_sndbuf_ = sb;
}

void Server::set_connection_budget(std::size_t conns) {
  conn_budget_ = conns;
  bounds_ = server_pending_bounds(conns, cfg_.max_clients);
}

void Server::accept_all() {
  for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
    // Clients hold every descriptor left: the next connection waits in the backlog until
    // one leaves. A waiting handshake would make room instead (make_room).
    if (conns_.size() >= conn_budget_ && pending_.size() == 0)
      return pause_accepting(std::to_string(conns_.size()) + " clients hold every descriptor left");
    struct sockaddr_storage from;
    socklen_t len = sizeof from;
    int fd = accept4(listen_.get(), reinterpret_cast<struct sockaddr *>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        pause_accepting(std::strerror(errno));
      return;  // EAGAIN: nothing more waiting
    }
    take(UniqueFd(fd), from);
  }
}

void Server::take(UniqueFd fd, const struct sockaddr_storage &from) {
  auto c = std::make_unique<Conn>();
  c->id = next_id_;
  next_id_ += workers_;
  c->peer = server_address_text(from, &c->peer_host);
  c->source = server_source_of(from);
  c->deadline_ms = now_ms() + SERVER_HANDSHAKE_DEADLINE_MS;
  c->sndbuf = client_sndbuf_;
  if (watch(fd.get(), c->id) != 0) return;
  c->fd = std::move(fd);
  const std::uint64_t id = c->id;
  const std::string source = c->source;
  pending_.add(id, source);
  Conn &conn = *conns_.emplace(id, std::move(c)).first->second;
  // A real client sends its request right behind the connection: after a restart, a
  // whole backlog of them is waiting with requests that only need reading.
  on_readable(conn, 0);
  make_room(source);
}

void Server::make_room(const std::string &source) {
  for (;;) {
    std::uint64_t victim = 0;
    std::string why;
    if (pending_.count(source) > bounds_.per_source) {
      victim = pending_.oldest_of(source);
      why = "too many pending handshakes from " + source;
    } else if (pending_.size() > bounds_.total || (pending_.size() > 0 && conns_.size() > conn_budget_)) {
      // Oldest first: a real client answers in milliseconds, so only a stalled one is old.
      victim = pending_.oldest();
      why = "too many pending handshakes";
    } else {
      return;
    }
    auto it = conns_.find(victim);
    if (it != conns_.end()) on_readable(*it->second, 0);  // a request that is there is served
    if (pending_.contains(victim)) drop(victim, why);
    pending_.remove(victim);  // gone with its connection already, or never had one
  }
}

void Server::expire_handshakes(std::uint64_t ms) {
  // Every handshake has the same deadline after its accept: the oldest expires first.
  for (std::uint64_t id = pending_.oldest(); id != 0; id = pending_.oldest()) {
    auto it = conns_.find(id);
    if (it != conns_.end() && ms < it->second->deadline_ms) return;
    drop(id, "no handshake within 5 s");
    pending_.remove(id);
  }
}

void Server::pause_accepting(const std::string &why) {
  log_.warn("cannot accept: %s; not accepting for %llu ms", why.c_str(),
            static_cast<unsigned long long>(ACCEPT_PAUSE_MS));
  watch_listener(false);
  accept_paused_until_ms_ = now_ms() + ACCEPT_PAUSE_MS;
}

void Server::resume_accepting(std::uint64_t ms) {
  if (accept_paused_until_ms_ == 0 || ms < accept_paused_until_ms_) return;
  accept_paused_until_ms_ = 0;
  watch_listener(true);
}

void Server::watch_listener(bool on) {
  struct epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  ev.data.u64 = ID_LISTEN;
  (void)epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev);
}

}  // namespace vpn
