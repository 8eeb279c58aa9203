/*
 * Opens, accepts and tunes the TCP sockets that carry the frames. Both connect calls share one
 * path: the host is resolved, its addresses are tried in turn, and a bounded attempt connects on a
 * non-blocking socket, waiting in slices so that the stop flag is noticed, then makes the socket
 * blocking again. The listen calls end in one routine that takes numeric addresses only. The
 * option setters work on a descriptor the caller holds, and no state is kept between calls.
 * Failures close the half-made socket; on success the caller owns it.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "transport/transport.h"
#include "transport/wait.h"

namespace vpn {

namespace {

constexpr int STOP_CHECK_MS = 100;

// Setting the wall clock does not move this clock, so a deadline built on it stays right.
std::uint64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

namespace transport_detail {

int wait_ready(int fd, short events, int timeout_ms, StopFlag stop) {
  // The deadline is fixed once, so neither interrupted polls nor repeated slices stretch the total
  // wait; 0 stands for no deadline.
  const std::uint64_t deadline = timeout_ms > 0 ? monotonic_ms() + static_cast<std::uint64_t>(timeout_ms) : 0;
  for (;;) {
    if (stop.set()) return -1;
    // With a flag, a 250 ms limit is polled as 100, 100 and about 50 ms. Without one, a single
    // poll gets all the time left, or -1 to wait indefinitely.
    int slice = stop.present() ? STOP_CHECK_MS : -1;
    if (deadline != 0) {
      const std::uint64_t now = monotonic_ms();
      if (now >= deadline) return -2;
      auto left = static_cast<int>(deadline - now);
      slice = (slice < 0 || left < slice) ? left : slice;
    }
    struct pollfd p = {fd, events, 0};
    const int r = poll(&p, 1, slice);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // An error or hang-up also counts as ready, which is why wait_connected still has to ask for
    // SO_ERROR.
    if (r > 0) return 0;
  }
}

}  // namespace transport_detail

namespace {

using transport_detail::StopFlag;
using transport_detail::wait_ready;

// Waits for a connect already in progress. A second connect() after EINTR would be
// answered with EALREADY, so the outcome is read from SO_ERROR instead.
int wait_connected(int fd, int timeout_ms, StopFlag stop) {
  if (wait_ready(fd, POLLOUT, timeout_ms, stop) != 0) return -1;
  int err = 0;
  socklen_t el = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return -1;
  return 0;
}

int connect_one(const struct addrinfo *ai, bool bounded, int timeout_ms, StopFlag stop) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | (bounded ? SOCK_NONBLOCK : 0), ai->ai_protocol);
  if (fd < 0) return -1;
  int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
  // A blocking connect cut short by a signal goes on in the kernel, so the unbounded case may wait
  // here too, with neither limit nor flag.
  if (r != 0 && (errno == EINTR || (bounded && errno == EINPROGRESS)))
    r = wait_connected(fd, bounded ? timeout_ms : -1, bounded ? stop : StopFlag{});
  if (r != 0) {
    close(fd);
    return -1;
  }
  // Left non-blocking, the socket would answer EAGAIN at once when idle, and readers would take
  // that for a receive time-out.
  if (bounded) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

int connect_any(const char *host, std::uint16_t port, bool bounded, int timeout_ms, StopFlag stop) {
  if (host == nullptr || *host == '\0') host = "127.0.0.1";
  // Room for the longest port, "65535", and its null.
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  if (getaddrinfo(host, service, &hints, &list) != 0 || list == nullptr) {
    if (list != nullptr) freeaddrinfo(list);
    return -1;
  }
  int fd = -1;
  // The limit starts afresh for each address: three silent ones at 2000 ms take about 6 seconds.
  for (struct addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    if (stop.set()) break;
    fd = connect_one(ai, bounded, timeout_ms, stop);
  }
  freeaddrinfo(list);
  return fd;
}

int set_timeout(int fd, int opt, int ms) {
  if (fd < 0) return -1;
  struct timeval tv {};
  // 1500 ms becomes 1 s and 500000 us. Below 1 the value stays all zero, which turns the time-out
  // off.
  if (ms >= 1) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

int set_int(int fd, int level, int opt, int value) {
  if (fd < 0) return -1;
  return setsockopt(fd, level, opt, &value, sizeof value);
}

}  // namespace

int net_connect(const char *host, std::uint16_t port) { return connect_any(host, port, false, 0, StopFlag{}); }

int net_connect_ex(const char *host, std::uint16_t port, int timeout_ms, const std::atomic<int> *stop) {
  return connect_any(host, port, true, timeout_ms, StopFlag{stop});
}

namespace {

int listen_on(const char *host, std::uint16_t port, int v6only, bool reuse_port) {
  if (host == nullptr || *host == '\0') host = "127.0.0.1";
  struct sockaddr_storage ss {};
  socklen_t len = 0;
  int family;
  auto *v4 = reinterpret_cast<struct sockaddr_in *>(&ss);
  auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
  // IPv4 is tried first, then IPv6; a host name fits neither and ends in -1. Both pointers view
  // the same storage, which is large enough for either family.
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    family = AF_INET;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return -1;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  (void)set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  // This has to precede bind, as sockets can share an address only if each had the option set by
  // then. Failure is therefore fatal here, unlike with SO_REUSEADDR.
  if (reuse_port && set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
    close(fd);
    return -1;
  }
  // Set in both cases so that the system-wide default does not decide: with 0, a socket on ::
  // takes IPv4 connections too.
  if (family == AF_INET6) (void)set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only != 0 ? 1 : 0);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int net_listen_ex(const char *host, std::uint16_t port, int v6only) { return listen_on(host, port, v6only, false); }
int net_listen(const char *host, std::uint16_t port) { return net_listen_ex(host, port, 0); }
int net_listen_shared(const char *host, std::uint16_t port) { return listen_on(host, port, 0, true); }

// Linux does not pass the listener's descriptor flags on, so close-on-exec is requested again.
int net_accept(int listen_fd) { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

int net_set_recv_timeout(int fd, int ms) { return set_timeout(fd, SO_RCVTIMEO, ms); }
int net_set_send_timeout(int fd, int ms) { return set_timeout(fd, SO_SNDTIMEO, ms); }
int net_set_nodelay(int fd) { return set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1); }
int net_set_cork(int fd, int on) { return set_int(fd, IPPROTO_TCP, TCP_CORK, on != 0 ? 1 : 0); }

int net_set_buffers(int fd, int rcvbuf, int sndbuf) {
  if (fd < 0) return -1;
  int rc = 0;
  // A size below 1 leaves that buffer as it is, and a failure here does not keep the other from
  // being set.
  if (rcvbuf >= 1 && set_int(fd, SOL_SOCKET, SO_RCVBUF, rcvbuf) != 0) rc = -1;
  if (sndbuf >= 1 && set_int(fd, SOL_SOCKET, SO_SNDBUF, sndbuf) != 0) rc = -1;
  return rc;
}

int net_set_keepalive(int fd, int idle_s, int interval_s, int count) {
  // Stops at the first refusal; options set before it stay in force after -1.
  if (set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != 0 || set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s) != 0 ||
      set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s) != 0 || set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, count) != 0)
    return -1;
  return 0;
}

int net_set_user_timeout(int fd, unsigned ms) {
  if (fd < 0) return -1;
  return setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

int net_ip_family(const char *text) {
  if (text == nullptr || *text == '\0') return 0;
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return 4;
  if (inet_pton(AF_INET6, text, buf) == 1) return 6;
  return 0;
}

}  // namespace vpn
