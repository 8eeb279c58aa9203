// The pending queue: packets read from the TUN while there is no connection, kept as
// length-prefixed records until the next connection sends them first.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/run.h"
#include "common/common.h"
#include "profiler/profiler.h"

namespace vpn {

int byte_buffer_reserve(byte_buffer *b, std::size_t n) {
  if (b == nullptr) return -1;
  if (n <= b->capacity - b->length) return 0;
  if (n > SIZE_MAX - b->length) return -1;
  const std::size_t need = b->length + n;
  std::size_t cap = b->capacity == 0 ? BYTE_BUFFER_FIRST_CAPACITY : b->capacity;
  while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
  // Not realloc: it may leave the old block, plaintext and all, unwiped in the heap.
  auto *grown = static_cast<std::uint8_t *>(std::malloc(cap));
  if (grown == nullptr) return -1;
  if (b->data != nullptr) {
    std::memcpy(grown, b->data, b->length);
    wipe(b->data, b->capacity);
    std::free(b->data);
  }
  b->data = grown;
  b->capacity = cap;
  return 0;
}

int byte_buffer_append(byte_buffer *b, const std::uint8_t *src, std::size_t n) {
  if (n == 0) return 0;
  if (src == nullptr || byte_buffer_reserve(b, n) != 0) return -1;
  std::memcpy(b->data + b->length, src, n);
  b->length += n;
  return 0;
}

void byte_buffer_free(byte_buffer *b) {
  if (b == nullptr) return;
  if (b->data != nullptr) {
    wipe(b->data, b->capacity);
    std::free(b->data);
  }
  *b = byte_buffer{};
}

void pending_append(byte_buffer *queue, const std::uint8_t *packet, std::size_t length) {
  PROF_SCOPE("client.pending_append");
  if (queue == nullptr || packet == nullptr || length == 0 || length > UINT32_MAX) return;
  if (length > CLIENT_PENDING_MAX || queue->length + 4 + length > CLIENT_PENDING_MAX) {
    std::fprintf(stderr, "[client] pending queue full\n");
    return;
  }
  // Room for the whole record first: a length without its packet would stop every flush.
  if (byte_buffer_reserve(queue, 4 + length) != 0) return;
  const auto len32 = static_cast<std::uint32_t>(length);
  std::uint8_t hdr[4];
  std::memcpy(hdr, &len32, sizeof hdr);
  (void)byte_buffer_append(queue, hdr, sizeof hdr);
  (void)byte_buffer_append(queue, packet, length);
}

int pending_next(const byte_buffer *queue, std::size_t *offset, const std::uint8_t **packet, std::uint32_t *len) {
  if (queue == nullptr || offset == nullptr || packet == nullptr || len == nullptr || *offset > queue->length)
    return -1;
  const std::size_t left = queue->length - *offset;
  if (left == 0) return 1;
  std::uint32_t n = 0;
  if (left >= 4) std::memcpy(&n, queue->data + *offset, 4);
  if (left < 4 || n == 0 || n > left - 4) return -1;
  *packet = queue->data + *offset + 4;
  *len = n;
  *offset += 4 + static_cast<std::size_t>(n);
  return 0;
}

}  // namespace vpn
