// Random bytes for nonces and padding, sliced from a per-thread pool refilled from a
// fresh randombytes_buf seed: a getrandom per packet costs as much as the seal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn::dc_detail {

void random_bytes(std::uint8_t *out, std::size_t n);
// Uniform in [0, upper), upper > 0, drawn from the same pool.
[[nodiscard]] std::uint32_t random_uniform(std::uint32_t upper);

}  // namespace vpn::dc_detail
