// Helpers shared by the data-channel sources; not part of the public header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datachannel/datachannel.h"

namespace vpn::dc_detail {

// Heap for reassembly blocks and session arrays; tests swap these to fail or to
// inspect a block as it is released.
extern void *(*block_alloc)(std::size_t size);
extern void (*block_free)(void *p);

// Random bytes for nonces and padding, sliced from a per-thread pool refilled from a
// fresh randombytes_buf seed: a getrandom per packet costs as much as the seal.
void random_bytes(std::uint8_t *out, std::size_t n);
// Uniform in [0, upper), upper > 0, drawn from the same pool.
[[nodiscard]] std::uint32_t random_uniform(std::uint32_t upper);

// Opens one data packet (length already checked to 45..1453) into plain, which holds
// at least DC_MAX_PACKET bytes. Returns 0 and the plaintext length, or -1.
[[nodiscard]] int open_packet(const std::uint8_t *key, const std::uint8_t *packet, std::size_t len,
                              std::uint8_t *plain, std::size_t *plain_len);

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

inline void put_le32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint32_t get_le32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace vpn::dc_detail
