// A fuzz-chosen byte stream cut into fuzz-chosen writes on a socketpair, read back with
// the non-blocking reader: frames come out whole, in order, and never larger than allowed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/transport.h"

namespace {

struct Stream {
  const std::uint8_t *p;
  std::size_t n;
  std::size_t take(std::size_t k) {
    if (k > n) k = n;
    p += k;
    n -= k;
    return k;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  // Layout: [cuts count][cut sizes...][stream bytes]. Each cut is a write of 1..256 bytes.
  std::size_t ncuts = data[0] % 32;
  if (size < 1 + ncuts) return 0;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < ncuts; i++) cuts.push_back(static_cast<std::size_t>(data[1 + i]) + 1);
  Stream s{data + 1 + ncuts, size - 1 - ncuts};
  const std::uint8_t *stream = s.p;
  std::size_t stream_len = s.n;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::uint8_t rbuf[8192], out[vpn::FRAME_MAX_PAYLOAD], type;
  std::size_t fill = 0, len = 0, consumed = 0;
  bool closed = false;
  std::size_t ci = 0;
  for (int round = 0; round < 4096; round++) {
    if (s.n > 0) {
      std::size_t k = ci < cuts.size() ? cuts[ci++] : s.n;
      const std::uint8_t *chunk = s.p;
      k = s.take(k);
      if (write(sv[0], chunk, k) != static_cast<ssize_t>(k)) break;
    } else if (!closed) {
      close(sv[0]);
      closed = true;
    }
    int r;
    while ((r = vpn::net_recv_frame_nonblock(sv[1], rbuf, &fill, sizeof rbuf, &type, out, sizeof out, &len)) == 0) {
      if (len > vpn::FRAME_MAX_PAYLOAD || consumed + len + 5 > stream_len) std::abort();
      if (len > 0 && std::memcmp(out, stream + consumed + 5, len) != 0) std::abort();
      if (type != stream[consumed + 4]) std::abort();
      consumed += len + 5;
    }
    if (fill > sizeof rbuf) std::abort();
    if (r == -1 || r == -3) break;
    if (closed) break;
  }
  if (!closed) close(sv[0]);
  close(sv[1]);
  return 0;
}
