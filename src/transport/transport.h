// Typed, length-prefixed frames over one TCP connection, and the socket helpers
// around them. Frame: 4-byte big-endian length (payload + 1), 1 type byte, payload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vpn {

inline constexpr std::size_t FRAME_MAX_PAYLOAD = 4096;
inline constexpr std::size_t FRAME_HEADER_LEN = 5;
inline constexpr std::size_t FRAME_MAX_LEN = FRAME_MAX_PAYLOAD + FRAME_HEADER_LEN;
inline constexpr std::uint8_t FRAME_TYPE_HANDSHAKE = 1;
inline constexpr std::uint8_t FRAME_TYPE_DATA = 2;

// Connected socket (close-on-exec, blocking), or -1. A null or empty host is 127.0.0.1;
// every resolved address is tried in order.
[[nodiscard]] int net_connect(const char *host, std::uint16_t port);
// As net_connect, but each address gets at most timeout_ms (< 1: no limit) and the
// attempt gives up with -1 as soon as *stop (set by another thread or a signal handler)
// becomes non-zero (checked every 100 ms).
[[nodiscard]] int net_connect_ex(const char *host, std::uint16_t port, int timeout_ms,
                                 const std::atomic<int> *stop);
// Listening socket bound to a numeric address (no name resolution), or -1.
[[nodiscard]] int net_listen_ex(const char *host, std::uint16_t port, int v6only);
[[nodiscard]] int net_listen(const char *host, std::uint16_t port);
// As net_listen, one of several sockets on the same address (SO_REUSEPORT): the kernel
// spreads the connections over them.
[[nodiscard]] int net_listen_shared(const char *host, std::uint16_t port);
[[nodiscard]] int net_accept(int listen_fd);

// 0 when the whole frame was written, -1 otherwise (nothing is written for bad arguments).
[[nodiscard]] int net_send_frame(int fd, std::uint8_t type, const std::uint8_t *payload, std::size_t len);
// As net_send_frame, but never blocked for good: -1 (the frame may be half written) as
// soon as *stop (may be null) is non-zero or no byte could be written for limit_ms
// (< 1: no limit). Flag and limit are checked every 100 ms.
[[nodiscard]] int net_send_frame_until(int fd, std::uint8_t type, const std::uint8_t *payload, std::size_t len,
                                       int limit_ms, const std::atomic<int> *stop);
// Blocking read of exactly one frame: 0, -1 (closed, error, bad frame) or -2 (time-out).
[[nodiscard]] int net_recv_frame(int fd, std::uint8_t *type, std::uint8_t *payload, std::size_t cap,
                                 std::size_t *len);
// As net_recv_frame with -2 when no byte arrived for limit_ms, and -1 as soon as *stop is
// non-zero (checked every 100 ms).
[[nodiscard]] int net_recv_frame_until(int fd, std::uint8_t *type, std::uint8_t *payload, std::size_t cap,
                                       std::size_t *len, int limit_ms, const std::atomic<int> *stop);
// One frame from rbuf/fill, reading what the socket has without blocking:
// 0 frame, -1 closed or error, -2 no complete frame yet, -3 bad frame stream.
[[nodiscard]] int net_recv_frame_nonblock(int fd, std::uint8_t *rbuf, std::size_t *fill, std::size_t rcap,
                                          std::uint8_t *type, std::uint8_t *payload, std::size_t cap,
                                          std::size_t *len);
// 0 when count bytes were read, -1 end of stream or error, -2 EAGAIN (receive time-out).
[[nodiscard]] int net_read_exact(int fd, void *buf, std::size_t count);
// Takes one frame off the front of rbuf: 1 frame, 0 need more bytes, -1 bad frame.
[[nodiscard]] int net_parse_frame(std::uint8_t *rbuf, std::size_t *fill, std::uint8_t *type,
                                  std::uint8_t *payload, std::size_t cap, std::size_t *len);

[[nodiscard]] int net_set_recv_timeout(int fd, int ms);
[[nodiscard]] int net_set_send_timeout(int fd, int ms);
[[nodiscard]] int net_set_nodelay(int fd);
[[nodiscard]] int net_set_cork(int fd, int on);
[[nodiscard]] int net_set_buffers(int fd, int rcvbuf, int sndbuf);
// TCP keep-alive probes: the first after idle_s seconds in which nothing came from the
// peer, then one every interval_s, at most count of them. 0, or -1 (a value out of the
// kernel's range included).
[[nodiscard]] int net_set_keepalive(int fd, int idle_s, int interval_s, int count);
// TCP_USER_TIMEOUT: the connection fails once data it sent, or a keep-alive probe, has
// gone unanswered for ms milliseconds (0: the kernel's own, much longer rule). 0 or -1.
[[nodiscard]] int net_set_user_timeout(int fd, unsigned ms);
// 4 for an IPv4 literal, 6 for an IPv6 literal, 0 otherwise.
[[nodiscard]] int net_ip_family(const char *text);

}  // namespace vpn
