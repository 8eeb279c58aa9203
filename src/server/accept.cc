// The listening socket and the connections taken from it, each waiting for its
// handshake until the deadline.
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

constexpr std::size_t MAX_PENDING_HANDSHAKES = 64;
constexpr int ACCEPTS_PER_WAKE = 128;
constexpr int LISTEN_BACKLOG = 128;
constexpr int SOCKET_BUFFER = 4194304;
constexpr int SEND_TIMEOUT_MS = 2000;
// Out of descriptors, the listening socket stays readable: stop watching it for a while
// instead of spinning on accept().
constexpr std::uint64_t ACCEPT_PAUSE_MS = 1000;

}  // namespace

int server_listen_socket(const char *host, std::uint16_t port) {
  int fd = net_listen_ex(host, port, 0);
  if (fd < 0) return -1;
  // Room for a burst of connections beside stalled ones; accept() never blocks.
  (void)listen(fd, LISTEN_BACKLOG);
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void Server::accept_all() {
  for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
    int fd = net_accept(listen_.get());
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        log_.warn("cannot accept: %s; not accepting for %llu ms", std::strerror(errno),
                  static_cast<unsigned long long>(ACCEPT_PAUSE_MS));
        watch_listener(false);
        accept_paused_until_ms_ = now_ms() + ACCEPT_PAUSE_MS;
      }
      return;  // EAGAIN: nothing more waiting
    }
    auto c = std::make_unique<Conn>();
    c->fd.reset(fd);
    c->id = next_id_++;
    c->peer = server_peer_text(fd, &c->peer_host);
    c->deadline_ms = now_ms() + SERVER_HANDSHAKE_DEADLINE_MS;
    (void)net_set_nodelay(fd);
    (void)net_set_buffers(fd, SOCKET_BUFFER, SOCKET_BUFFER);
    (void)net_set_send_timeout(fd, SEND_TIMEOUT_MS);
    (void)server_watch_liveness(fd, cfg_.keepalive_interval, cfg_.keepalive_timeout);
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
    if (watch(fd, c->id) != 0) continue;  // c closes fd
    ++pending_;
    conns_.emplace(c->id, std::move(c));
  }
}

void Server::watch_listener(bool on) {
  struct epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  ev.data.u64 = ID_LISTEN;
  (void)epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev);
}

}  // namespace vpn
