// Reassembly blocks inside the data channel: their heap (which the session table's arrays
// share), dropping a message half assembled, and the time-out test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datachannel/datachannel.h"

namespace vpn::dc_detail {

// Heap for reassembly blocks and session arrays; tests swap these to fail or to
// inspect a block as it is released.
extern void *(*block_alloc)(std::size_t size);
extern void (*block_free)(void *p);

// "start + 10 < now" without wrapping.
inline bool later_than(std::uint64_t start, std::uint64_t window, std::uint64_t now) {
  return now > start && now - start > window;
}

// Drops the message being assembled; the block stays for the next one.
inline void rx_reset(dc_rx_buffer *rx) {
  rx->used = 0;
  rx->assembling = 0;
  rx->start = 0;
}

}  // namespace vpn::dc_detail
