// Typed, length-prefixed frames over one TCP connection, and the socket helpers
// around them. Frame: 4-byte big-endian length (payload + 1), 1 type byte, payload.
#pragma once

#include <sys/uio.h>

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

// ---- bursts of frames ----------------------------------------------------------------

// IOV_MAX on Linux: sendmsg refuses a longer gather list.
inline constexpr std::size_t NET_IOV_MAX = 1024;

// Writes every byte of iov[0..count) in order with as few sendmsg calls as NET_IOV_MAX
// allows; a partial write goes on from the byte where it stopped. 0 when all went out, -1
// otherwise (the stream is then cut somewhere and the connection must be dropped).
// *written (may be null) is the number of bytes the socket took, in both cases.
[[nodiscard]] int net_send_gather(int fd, const struct iovec *iov, std::size_t count, std::size_t *written);
// As net_send_gather, never blocked for good, like net_send_frame_until.
[[nodiscard]] int net_send_gather_until(int fd, const struct iovec *iov, std::size_t count, int limit_ms,
                                        const std::atomic<int> *stop, std::size_t *written);
// The 5-byte header of a frame of `type` with len payload bytes.
void net_frame_header(std::uint8_t out[FRAME_HEADER_LEN], std::uint8_t type, std::size_t len);

// Frames for one socket laid out back to back, so that a burst leaves in one write. The
// caller groups them into units (an IP packet and the fragments it was cut into): after a
// failed send, the units from units_sent on are those that did not wholly go out, which
// the caller keeps to send again on the next connection. The storage is the caller's.
struct net_frame_batch {
  std::uint8_t *data;
  std::size_t capacity;
  std::size_t used;
  std::size_t *unit_end;  // where each closed unit ends in data
  std::size_t unit_cap;
  std::size_t units;       // closed units in data
  std::size_t units_sent;  // units wholly written since the last net_batch_reset
};

// An empty batch over data (capacity bytes) and unit_end (unit_cap entries).
void net_batch_init(net_frame_batch *b, std::uint8_t *data, std::size_t capacity, std::size_t *unit_end,
                    std::size_t unit_cap);
// Empties the batch and restarts the count of units sent.
void net_batch_reset(net_frame_batch *b);
// Appends one frame to the open unit: 0, or -1 when it does not fit in what is left (send
// the batch and add it again) or the arguments are bad (as net_send_frame).
[[nodiscard]] int net_batch_add(net_frame_batch *b, std::uint8_t type, const std::uint8_t *payload,
                                std::size_t len);
// Closes the open unit: its frames end here.
void net_batch_end_unit(net_frame_batch *b);
// Writes what the batch holds (net_send_gather_until) and empties it: 0, or -1. Either way
// units_sent grows by the closed units that wholly went out.
[[nodiscard]] int net_batch_send(int fd, net_frame_batch *b, int limit_ms, const std::atomic<int> *stop);

// ---- reading frames in place --------------------------------------------------------

// As net_recv_frame_nonblock, but the frame stays where it arrived: *payload points into
// rbuf and is valid until the next call. Unconsumed bytes are rbuf[*start, *fill); the
// caller sets both to 0 whenever a connection is opened. The results and what makes a
// stream bad are those of net_recv_frame_nonblock (with cap = FRAME_MAX_PAYLOAD); the
// unconsumed tail moves to the front only when the socket has to be read, not per frame.
[[nodiscard]] int net_recv_frame_view(int fd, std::uint8_t *rbuf, std::size_t *start, std::size_t *fill,
                                      std::size_t rcap, std::uint8_t *type, const std::uint8_t **payload,
                                      std::size_t *len);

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
