/*
 * Sends and receives frames on a socket: a four-byte big-endian length that counts the type byte
 * and the payload, then the type, then the payload. The blocking calls and their _until forms
 * share the same loops and differ in the Waiter they pass. Sends end in send_gather, which carries
 * on after a partial write. Receives either read exactly one frame or collect bytes in the
 * caller's buffer; its position counters must be kept between calls, because the buffer can
 * already hold part of the next frame.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include "transport/transport.h"
#include "transport/wait.h"

namespace vpn {

namespace {

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. The bytes 00 00 01 2c give 300.
std::uint32_t load_be32(const std::uint8_t *p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

void store_be32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// How a blocked send or receive waits: without a stop flag it blocks in the system call
// (the socket's own time-outs apply); with one it polls in slices and gives up when the
// flag is set or nothing moved for limit_ms.
struct Waiter {
  bool polling;
  // Handed afresh to each wait, so it bounds one stall and not the whole transfer: with 1000, a
  // peer that takes some bytes every 900 ms does not run into it.
  int limit_ms;
  transport_detail::StopFlag stop;
};

constexpr Waiter BLOCKING{false, 0, {}};

// The one write loop: the unsent rest of iov, at most NET_IOV_MAX entries per call, from
// the byte where the last call stopped. Nothing is copied.
int send_gather(int fd, const struct iovec *iov, std::size_t count, const Waiter &w, std::size_t *written) {
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end the
  // process. MSG_DONTWAIT applies to this call alone and leaves the descriptor's mode as it is.
  const int flags = MSG_NOSIGNAL | (w.polling ? MSG_DONTWAIT : 0);
  // i is the entry being sent, off the bytes of it already out, and total the bytes out over all
  // calls.
  std::size_t i = 0, off = 0, total = 0;
  int rc = 0;
  for (;;) {
    while (i < count && off == iov[i].iov_len) ++i, off = 0;
    if (i == count) break;
    struct iovec part[NET_IOV_MAX];
    std::size_t n = 0;
    part[n++] = {static_cast<std::uint8_t *>(iov[i].iov_base) + off, iov[i].iov_len - off};
    for (std::size_t j = i + 1; j < count && n < NET_IOV_MAX; ++j)
      if (iov[j].iov_len > 0) part[n++] = iov[j];
    struct msghdr msg {};
    msg.msg_iov = part;
    msg.msg_iovlen = n;
    ssize_t r = transport_detail::send_msg(fd, &msg, flags);
    if (r < 0) {
      // With the stop flag set, an interrupted call is not retried: errno is EINTR, so the wait
      // below is passed over too and the send ends with -1.
      if (errno == EINTR && !w.stop.set()) continue;
      if (w.polling && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          transport_detail::wait_ready(fd, POLLOUT, w.limit_ms, w.stop) == 0)
        continue;
      rc = -1;
      break;
    }
    // part holds at least one byte here, so a result of 0 means no progress, and trying again
    // could loop forever.
    if (r == 0) {
      rc = -1;
      break;
    }
    auto sent = static_cast<std::size_t>(r);
    total += sent;
    // Walks the accepted bytes through the entries. With entries of 5 and 100 bytes and 30
    // accepted, the first takes 5, the second 25, and the next call starts with the remaining 75.
    // An empty entry takes 0 and is stepped over.
    while (sent > 0) {
      const std::size_t take = sent < iov[i].iov_len - off ? sent : iov[i].iov_len - off;
      off += take;
      sent -= take;
      if (off == iov[i].iov_len) ++i, off = 0;
    }
  }
  // Set on failure as well: net_batch_send works out from it which units went out whole.
  if (written != nullptr) *written = total;
  return rc;
}

int send_frame(int fd, std::uint8_t type, const std::uint8_t *payload, std::size_t len, const Waiter &w) {
  if (len > FRAME_MAX_PAYLOAD || fd < 0 || (len > 0 && payload == nullptr)) return -1;
  std::uint8_t hdr[FRAME_HEADER_LEN];
  net_frame_header(hdr, type, len);
  // The payload is never copied: it goes out from the caller's buffer.
  const struct iovec iov[2] = {{hdr, FRAME_HEADER_LEN}, {const_cast<std::uint8_t *>(payload), len}};
  // No byte count is passed on, so after -1 the caller cannot tell whether the stream stopped
  // inside a frame.
  return send_gather(fd, iov, len > 0 ? 2 : 1, w, nullptr);
}

// Returns 0 once all count bytes are in. On failure the bytes already taken from the socket are
// not reported, so the read cannot be resumed.
int read_exact(int fd, void *buf, std::size_t count, const Waiter &w) {
  auto *b = static_cast<std::uint8_t *>(buf);
  std::size_t got = 0;
  const int flags = w.polling ? MSG_DONTWAIT : 0;
  while (got < count) {
    ssize_t r = recv(fd, b + got, count - got, flags);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return -1;
    if (errno == EINTR && !w.stop.set()) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // On a blocking socket this is its own receive time-out. It gets -2, apart from the -1 for a
      // closed or failed connection.
      if (!w.polling) return -2;
      const int wr = transport_detail::wait_ready(fd, POLLIN, w.limit_ms, w.stop);
      if (wr == 0) continue;
      return wr;
    }
    return -1;
  }
  return 0;
}

// type and len are set only when the whole frame is in, but payload may be partly overwritten on
// failure. A failure after the length was read leaves the stream inside a frame.
int recv_frame(int fd, std::uint8_t *type, std::uint8_t *payload, std::size_t cap, std::size_t *len,
               const Waiter &w) {
  if (fd < 0 || type == nullptr || payload == nullptr || len == nullptr) return -1;
  std::uint8_t lb[4];
  int r = read_exact(fd, lb, sizeof lb, w);
  if (r != 0) return r;
  // Unsigned arithmetic: a length field of 0 becomes a huge n and is refused.
  std::uint32_t n = load_be32(lb) - 1u;
  // Checked before any payload byte is read, so the payload cannot run past cap.
  if (n > FRAME_MAX_PAYLOAD || n > cap) return -1;
  std::uint8_t t = 0;
  if ((r = read_exact(fd, &t, 1, w)) != 0) return r;
  if (n > 0 && (r = read_exact(fd, payload, n, w)) != 0) return r;
  *type = t;
  *len = n;
  return 0;
}

// One recv into the free tail of the buffer, without blocking: 1 bytes came, -1 closed or
// error, -2 nothing now.
int recv_more(int fd, std::uint8_t *rbuf, std::size_t *fill, std::size_t rcap) {
  // The caller must leave room: with *fill equal to rcap, recv would be asked for 0 bytes and its
  // 0 would pass for a closed connection.
  ssize_t got;
  do {
    got = recv(fd, rbuf + *fill, rcap - *fill, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    *fill += static_cast<std::size_t>(got);
    return 1;
  }
  if (got == 0) return -1;
  return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
}

}  // namespace

namespace transport_detail {
// send_gather calls through this pointer, so changing it redirects every send here. It is a plain
// global without locking.
ssize_t (*send_msg)(int fd, const struct msghdr *msg, int flags) = sendmsg;
}  // namespace transport_detail

// The length counts the type byte: a payload of 100 is stored as 101, or 00 00 00 65. len is not
// checked here; send_frame and net_batch_add refuse oversized payloads first.
void net_frame_header(std::uint8_t out[FRAME_HEADER_LEN], std::uint8_t type, std::size_t len) {
  store_be32(out, static_cast<std::uint32_t>(len + 1));
  out[4] = type;
}

int net_send_gather(int fd, const struct iovec *iov, std::size_t count, std::size_t *written) {
  if (written != nullptr) *written = 0;
  if (fd < 0 || (count > 0 && iov == nullptr)) return -1;
  return send_gather(fd, iov, count, BLOCKING, written);
}

int net_send_gather_until(int fd, const struct iovec *iov, std::size_t count, int limit_ms,
                          const std::atomic<int> *stop, std::size_t *written) {
  // Cleared before the arguments are checked, so a refused call also reports 0 bytes.
  if (written != nullptr) *written = 0;
  if (fd < 0 || (count > 0 && iov == nullptr)) return -1;
  return send_gather(fd, iov, count, Waiter{true, limit_ms, {stop}}, written);
}

int net_send_frame(int fd, std::uint8_t type, const std::uint8_t *payload, std::size_t len) {
  return send_frame(fd, type, payload, len, BLOCKING);
}

int net_send_frame_until(int fd, std::uint8_t type, const std::uint8_t *payload, std::size_t len, int limit_ms,
                         const std::atomic<int> *stop) {
  return send_frame(fd, type, payload, len, Waiter{true, limit_ms, {stop}});
}

int net_read_exact(int fd, void *buf, std::size_t count) { return read_exact(fd, buf, count, BLOCKING); }

int net_recv_frame(int fd, std::uint8_t *type, std::uint8_t *payload, std::size_t cap, std::size_t *len) {
  return recv_frame(fd, type, payload, cap, len, BLOCKING);
}

int net_recv_frame_until(int fd, std::uint8_t *type, std::uint8_t *payload, std::size_t cap, std::size_t *len,
                         int limit_ms, const std::atomic<int> *stop) {
  return recv_frame(fd, type, payload, cap, len, Waiter{true, limit_ms, {stop}});
}

// Returns 1 with a frame taken out, 0 when more bytes are needed and -1 for a bad argument or
// length. With 0 or -1 the buffer and *fill stay as they were.
int net_parse_frame(std::uint8_t *rbuf, std::size_t *fill, std::uint8_t *type, std::uint8_t *payload,
                    std::size_t cap, std::size_t *len) {
  if (rbuf == nullptr || fill == nullptr || type == nullptr || payload == nullptr || len == nullptr) return -1;
  if (*fill <= 3) return 0;
  std::uint32_t L = load_be32(rbuf);
  std::uint32_t n = L - 1u;
  if (n > FRAME_MAX_PAYLOAD || n > cap) return -1;
  // The length field does not count its own four bytes. For L = 101 the frame is 105 bytes; with
  // 120 in the buffer, the last 15 move to the front as the start of the next frame.
  std::size_t frame = static_cast<std::size_t>(L) + 4;
  if (*fill < frame) return 0;
  *type = rbuf[4];
  if (n > 0) std::memcpy(payload, rbuf + FRAME_HEADER_LEN, n);
  *len = n;
  std::size_t rest = *fill - frame;
  if (rest > 0) std::memmove(rbuf, rbuf + frame, rest);
  *fill = rest;
  return 1;
}

int net_recv_frame_nonblock(int fd, std::uint8_t *rbuf, std::size_t *fill, std::size_t rcap, std::uint8_t *type,
                            std::uint8_t *payload, std::size_t cap, std::size_t *len) {
  // rcap has to hold a largest frame, or one could never be completed, and cap a largest payload.
  if (fd < 0 || rbuf == nullptr || fill == nullptr || type == nullptr || payload == nullptr || len == nullptr ||
      rcap <= FRAME_MAX_LEN - 1 || cap < FRAME_MAX_PAYLOAD)
    return -1;
  for (;;) {
    // Parsing comes before receiving because one recv may have brought several frames. Callers
    // should repeat until -2: poll does not report bytes that already sit in rbuf.
    const int r = net_parse_frame(rbuf, fill, type, payload, cap, len);
    if (r == 1) return 0;
    if (r < 0) return -3;
    if (*fill >= rcap) return -3;
    const int r2 = recv_more(fd, rbuf, fill, rcap);
    if (r2 != 1) return r2;
  }
}

// *payload points into rbuf and holds only until the next call with this buffer, which may move or
// overwrite the bytes. Taking a frame just advances *start, so a burst of frames is handed out
// without moving the rest each time.
int net_recv_frame_view(int fd, std::uint8_t *rbuf, std::size_t *start, std::size_t *fill, std::size_t rcap,
                        std::uint8_t *type, const std::uint8_t **payload, std::size_t *len) {
  if (fd < 0 || rbuf == nullptr || start == nullptr || fill == nullptr || type == nullptr || payload == nullptr ||
      len == nullptr || rcap <= FRAME_MAX_LEN - 1 || *fill > rcap || *start > *fill)
    return -1;
  for (;;) {
    const std::size_t avail = *fill - *start;
    if (avail > 3) {
      const std::uint8_t *f = rbuf + *start;
      const std::uint32_t L = load_be32(f);
      if (L - 1u > FRAME_MAX_PAYLOAD) return -3;
      const std::size_t frame = static_cast<std::size_t>(L) + 4;
      if (avail >= frame) {
        *type = f[4];
        *payload = f + FRAME_HEADER_LEN;
        *len = L - 1u;
        *start += frame;
        // Only the counters are reset; the bytes behind *payload stay in place until the next
        // call.
        if (*start == *fill) *start = *fill = 0;
        return 0;
      }
    }
    // Need more: make room at the end first. A whole largest frame always fits then.
    if (*start > 0) {
      // Just the incomplete frame is moved: with *start 300 and *fill 340, 40 bytes go to the
      // front. The areas may overlap, hence memmove.
      std::memmove(rbuf, rbuf + *start, avail);
      *start = 0;
      *fill = avail;
    }
    if (*fill >= rcap) return -3;
    const int r2 = recv_more(fd, rbuf, fill, rcap);
    if (r2 != 1) return r2;
  }
}

}  // namespace vpn
