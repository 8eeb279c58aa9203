// A read from an offload TUN is the kernel's virtio-net header and packet, lengths and
// offsets of any shape: cutting it must stay inside it and the room given, and every
// segment must be a whole IP packet of the length its header says. The same bytes, read
// as packets behind two-byte lengths, go through the coalescer, which takes packets a
// peer sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostnet/tun_offload.h"

namespace {

std::uint16_t be16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void check_segment(const std::uint8_t *p, std::size_t n) {
  if (n < 20) std::abort();
  if ((p[0] >> 4) == 4 && be16(p + 2) != n) std::abort();
  if ((p[0] >> 4) == 6 && be16(p + 4) + 40u != n) std::abort();
}

void split(const std::uint8_t *data, std::size_t size) {
  std::vector<std::uint8_t> frame(data, data + size);
  vpn::TunSplit s;
  if (vpn::tun_split_begin(&s, frame.data(), frame.size()) != 0) return;
  std::vector<std::uint8_t> out(70000);
  const std::uint8_t *p = nullptr;
  std::size_t n = 0;
  std::size_t total = 0;
  for (int i = 0; i < 70000; ++i) {
    const int rc = vpn::tun_split_next(&s, out, &p, &n);
    if (rc != 1) break;
    if (s.gso) {
      if (p != out.data() || n > out.size()) std::abort();
      check_segment(p, n);
      total += n - s.hdr;
    } else if (p != frame.data() + 10 || n != frame.size() - 10) {
      std::abort();
    }
  }
  if (s.gso && s.done && total != s.len - s.hdr) std::abort();
}

// Packets behind two-byte lengths, into a coalescer writing to a datagram socket.
void coalesce(const std::uint8_t *data, std::size_t size) {
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  static vpn::TunCoalescer c;
  if (vpn::tun_coalescer_init(&c, fds[0], 64 * 1024, 1) != 0) std::abort();
  std::vector<std::uint8_t> buf(70000);
  while (size >= 2) {
    const std::size_t n = std::min<std::size_t>(be16(data), size - 2);
    vpn::tun_coalescer_add(&c, std::span<const std::uint8_t>(data + 2, n));
    data += 2 + n;
    size -= 2 + n;
    while (::recv(fds[1], buf.data(), buf.size(), 0) > 0) {
    }
  }
  vpn::tun_coalescer_flush(&c);
  while (::recv(fds[1], buf.data(), buf.size(), 0) > 0) {
  }
  vpn::tun_coalescer_free(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  split(data, size);
  coalesce(data, size);
  return 0;
}
