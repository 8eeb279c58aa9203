// A burst of frames for one socket, written in one go, and the count of the caller's units
// (packets) that wholly went out when a write fails part-way.
#include <cstring>

#include "transport/transport.h"

namespace vpn {

void net_batch_init(net_frame_batch *b, std::uint8_t *data, std::size_t capacity, std::size_t *unit_end,
                    std::size_t unit_cap) {
  *b = net_frame_batch{data, capacity, 0, unit_end, unit_cap, 0, 0};
}

void net_batch_reset(net_frame_batch *b) {
  b->used = 0;
  b->units = 0;
  b->units_sent = 0;
}

int net_batch_add(net_frame_batch *b, std::uint8_t type, const std::uint8_t *payload, std::size_t len) {
  if (b == nullptr || len > FRAME_MAX_PAYLOAD || (len > 0 && payload == nullptr)) return -1;
  // A free unit slot is kept for the open unit, so closing it never fails.
  if (b->capacity - b->used < FRAME_HEADER_LEN + len || b->units >= b->unit_cap) return -1;
  std::uint8_t *f = b->data + b->used;
  net_frame_header(f, type, len);
  if (len > 0) std::memcpy(f + FRAME_HEADER_LEN, payload, len);
  b->used += FRAME_HEADER_LEN + len;
  return 0;
}

void net_batch_end_unit(net_frame_batch *b) {
  if (b->units < b->unit_cap) b->unit_end[b->units++] = b->used;
}

int net_batch_send(int fd, net_frame_batch *b, int limit_ms, const std::atomic<int> *stop) {
  std::size_t written = 0;
  int rc = 0;
  if (b->used > 0) {
    const struct iovec iov = {b->data, b->used};
    rc = net_send_gather_until(fd, &iov, 1, limit_ms, stop, &written);
  }
  // A unit counts only when its last byte went out: one cut inside it is sent again whole.
  std::size_t whole = 0;
  while (whole < b->units && b->unit_end[whole] <= written) ++whole;
  b->units_sent += whole;
  b->used = 0;
  b->units = 0;
  return rc;
}

}  // namespace vpn
