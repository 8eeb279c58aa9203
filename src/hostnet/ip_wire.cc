// The Internet checksum (RFC 1071), summed eight bytes at a time.
#include "hostnet/ip_wire.h"

#include <bit>

namespace vpn::hostnet {

namespace {

inline std::uint64_t add_carry(std::uint64_t acc, std::uint64_t w) {
  acc += w;
  return acc + (acc < w ? 1 : 0);
}

}  // namespace

// Words are summed in the host's order and swapped once at the end: the ones'-complement
// sum does not depend on the order of the bytes in a word (RFC 1071, 2.B).
std::uint64_t csum_add(const std::uint8_t *p, std::size_t n, std::uint64_t acc) {
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    acc = add_carry(acc, w[0]);
    acc = add_carry(acc, w[1]);
    acc = add_carry(acc, w[2]);
    acc = add_carry(acc, w[3]);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    acc = add_carry(acc, w);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc = add_carry(acc, w);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc = add_carry(acc, w);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The odd byte is the high half of its word in network order.
    const std::uint64_t b = *p;
    acc = add_carry(acc, std::endian::native == std::endian::little ? b : b << 8);
  }
  return acc;
}

std::uint16_t csum_fold(std::uint64_t acc) {
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffffu) + (acc >> 16);
  acc = (acc & 0xffffu) + (acc >> 16);
  auto s = static_cast<std::uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) s = static_cast<std::uint16_t>(s << 8 | s >> 8);
  return s;
}

std::uint64_t csum_pseudo(const std::uint8_t *ip, bool v6, std::uint8_t proto, std::size_t l4_len) {
  const std::uint8_t tail[4] = {0, proto, static_cast<std::uint8_t>(l4_len >> 8), static_cast<std::uint8_t>(l4_len)};
  const std::uint64_t acc = v6 ? csum_add(ip + IP6_ADDRS, 32, 0) : csum_add(ip + IP4_ADDRS, 8, 0);
  return csum_add(tail, sizeof tail, acc);
}

void ip4_set_checksum(std::uint8_t *ip, std::size_t ihl) {
  put16(ip + IP4_CSUM, 0);
  put16(ip + IP4_CSUM, static_cast<std::uint16_t>(~csum_fold(csum_add(ip, ihl, 0))));
}

}  // namespace vpn::hostnet
