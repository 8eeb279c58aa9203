/*
 * Cuts messages into sealed packets and joins them again on the receiving side. The sender sets
 * the more flag on each fragment but the last; the receiver opens a packet, checks its record,
 * then either appends to the endpoint's buffer or delivers the message. Fragments carry no
 * sequence number or message id, so they must arrive in sending order, and messages under one key
 * must not be interleaved. Nothing here locks, so calls on the same endpoint must not overlap.
 */
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "datachannel/datachannel.h"
#include "datachannel/inner_record.h"
#include "datachannel/reassembly.h"
#include "profiler/profiler.h"

namespace vpn {
namespace dc_detail {
void *(*block_alloc)(std::size_t size) = std::malloc;
void (*block_free)(void *p) = std::free;
}  // namespace dc_detail

namespace {

using dc_detail::rx_reset;

// Block size for `need` bytes: 1024, doubling, never above the largest message.
std::size_t grown_capacity(std::size_t capacity, std::size_t need) {
  // With a capacity of 1024 and a need of 2560, the size goes 2048, then 4096. The loop relies on
  // the caller keeping need within DC_MAX_MESSAGE.
  std::size_t size = capacity == 0 ? DC_RX_FIRST_BLOCK : capacity;
  while (size < need) {
    if (size > DC_MAX_MESSAGE / 2) {
      size = DC_MAX_MESSAGE;
      break;
    }
    size *= 2;
  }
  return size;
}

// Steps after the inner record was checked. Returns 0 or -1.
int process_payload(dc_endpoint *ep, int more, const std::uint8_t *fragment, std::size_t len,
                    std::uint64_t now, dc_on_message_fn on_message, void *arg) {
  PROF_SCOPE("dc.process_payload");
  dc_rx_buffer *rx = &ep->rx;
  if (more == 1) {
    // An empty fragment with the more flag set is accepted but does not start an assembly.
    if (len == 0) return 0;
    return dc_rx_append(rx, fragment, len, now);
  }
  if (len == 0) return 0;  // keepalive: neither completes nor disturbs an assembly
  if (rx->assembling) {
    if (dc_rx_append(rx, fragment, len, now) != 0) return -1;
    int r = 0;
    if (on_message != nullptr) {
      PROF_SCOPE("dc.on_message_assembled");
      r = on_message(0, rx->data, rx->used, arg);
    }
    // The reset happens even if the callback refused the message, so it is not delivered twice and
    // the next fragment starts a new one.
    rx_reset(rx);
    return r == 0 ? 0 : -1;
  }
  // A message that fits one packet skips the heap and is delivered from the caller's stack buffer.
  // Without a callback it is dropped and counts as accepted.
  if (on_message == nullptr) return 0;
  PROF_SCOPE("dc.on_message_direct");
  return on_message(0, fragment, len, arg) == 0 ? 0 : -1;
}

}  // namespace

int dc_send_message(const std::uint8_t *key, const std::uint8_t *msg, std::size_t len,
                    dc_send_packet_fn send_packet, void *arg) {
  PROF_SCOPE("dc.send_message");
  if (key == nullptr || send_packet == nullptr || (len > 0 && msg == nullptr) ||
      len > DC_MAX_MESSAGE)
    return -1;
  std::uint8_t packet[DC_MAX_PACKET];
  std::size_t packet_len = 0;
  // An empty message still sends one packet, the keepalive: opening it refreshes last_rx at the
  // receiver.
  if (len == 0) {
    if (dc_encrypt_packet(key, 0, nullptr, 0, packet, sizeof packet, &packet_len) != 0) return -1;
    return send_packet(packet, packet_len, arg);
  }
  for (std::size_t off = 0; off < len;) {
    // 3000 bytes go out as 1280, 1280 and 440, with more set to 1, 1 and 0.
    const std::size_t n = len - off < DC_MAX_FRAGMENT ? len - off : DC_MAX_FRAGMENT;
    const int more = off + n < len ? 1 : 0;
    if (dc_encrypt_packet(key, more, msg + off, n, packet, sizeof packet, &packet_len) != 0 ||
        send_packet(packet, packet_len, arg) != 0)
      return -1;
    off += n;
  }
  return 0;
}

int dc_endpoint_init(dc_endpoint *ep, const std::uint8_t *key) {
  PROF_SCOPE("dc.endpoint_init");
  if (ep == nullptr || key == nullptr) return -1;
  // This overwrites the buffer pointer without releasing it, so an endpoint that already owns a
  // block must go through dc_endpoint_free first.
  std::memset(ep, 0, sizeof *ep);
  std::memcpy(ep->key, key, DC_KEY_LEN);
  return 0;
}

void dc_endpoint_free(dc_endpoint *ep) {
  if (ep == nullptr) return;
  // The whole capacity is wiped, not just the used part, because rx_reset leaves old plaintext in
  // the block.
  if (ep->rx.data != nullptr) {
    sodium_memzero(ep->rx.data, ep->rx.capacity);
    dc_detail::block_free(ep->rx.data);
  }
  sodium_memzero(ep, sizeof *ep);
  ep->rx.data = nullptr;
}

int dc_endpoint_receive(dc_endpoint *ep, const std::uint8_t *packet, std::size_t len,
                        std::uint64_t now, dc_on_message_fn on_message, void *arg) {
  PROF_SCOPE("dc.endpoint_receive");
  if (ep == nullptr || packet == nullptr || len < DC_OVERHEAD || len > DC_MAX_PACKET) return -1;

  std::uint8_t plain[DC_MAX_PACKET];
  std::size_t m = 0;
  if (dc_detail::open_packet(ep->key, packet, len, plain, &m) != 0) return -1;
  // From here the plaintext sits on the stack: every way out wipes it.
  struct Wipe {
    std::uint8_t *p;
    std::size_t n;
    ~Wipe() { sodium_memzero(p, n); }
  } wipe_plain{plain, m};

  if (m < DC_HDR_LEN || m > DC_MAX_PACKET) return -1;
  // A packet that opened counts as a sign of life, even if its record is refused below.
  ep->last_rx = now;
  // An expired assembly goes before this packet is handled, so a late fragment cannot join it.
  // Started at 100, it survives at 110 and is dropped at 111.
  if (ep->rx.assembling && dc_detail::later_than(ep->rx.start, DC_REASSEMBLY_TIMEOUT, now))
    rx_reset(&ep->rx);

  const int more = plain[0];
  const std::size_t frag_len = dc_detail::get_le32(plain + 1);
  // Padding has no length field; it is what remains. With m = 120 and frag_len = 100 it is 15
  // bytes. The third test keeps the last subtraction from wrapping.
  if ((more != 0 && more != 1) || frag_len > DC_MAX_FRAGMENT || m < frag_len + DC_HDR_LEN ||
      m - frag_len - DC_HDR_LEN > DC_MAX_PAD)
    return -1;

  PROF_SCOPE("dc.process_payload_call");
  return process_payload(ep, more, plain + DC_HDR_LEN, frag_len, now, on_message, arg);
}

int dc_rx_append(dc_rx_buffer *rx, const std::uint8_t *bytes, std::size_t n, std::uint64_t now) {
  PROF_SCOPE("dc.rx_append");
  if (rx == nullptr) return -1;
  // Comparing against DC_MAX_MESSAGE - n avoids overflow in the sum. Going over the limit discards
  // the whole assembly, not just this fragment.
  if ((n > 0 && bytes == nullptr) || n > DC_MAX_MESSAGE || rx->used > DC_MAX_MESSAGE - n) {
    rx_reset(rx);
    return -1;
  }
  if (!rx->assembling) {
    rx->assembling = 1;
    rx->start = now;
    rx->used = 0;
  }
  const std::size_t need = rx->used + n;
  if (rx->capacity < need) {
    // Not realloc: the old block holds plaintext and must be wiped before it is released.
    const std::size_t size = grown_capacity(rx->capacity, need);
    auto *block = static_cast<std::uint8_t *>(dc_detail::block_alloc(size));
    if (block == nullptr) {
      rx_reset(rx);
      return -1;
    }
    if (rx->data != nullptr) {
      if (rx->used > 0) std::memcpy(block, rx->data, rx->used);
      sodium_memzero(rx->data, rx->capacity);
      dc_detail::block_free(rx->data);
    }
    rx->data = block;
    rx->capacity = size;
  }
  if (n > 0) std::memcpy(rx->data + rx->used, bytes, n);
  rx->used = need;
  return 0;
}

}  // namespace vpn
