// The pending queue's record reader. Byte 0 even: the rest is a queue as it stands in memory
// (host-order 32-bit lengths, then packets); the walk stays inside it, every record it
// yields is non-empty and the records and their headers add up to where it stopped. Byte 0
// odd: the rest is cut into packets by leading length bytes, appended with pending_append,
// and read back exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t *p = data + 1;
  const std::size_t n = size - 1;
  vpn::byte_buffer q{};
  std::vector<std::vector<std::uint8_t>> want;
  if ((data[0] & 1) == 0) {
    if (vpn::byte_buffer_append(&q, p, n) != 0) std::abort();
  } else {
    for (std::size_t at = 0; at < n;) {
      const std::size_t len = std::min<std::size_t>(p[at], n - at - 1);
      const std::uint8_t *pkt = p + at + 1;
      vpn::pending_append(&q, pkt, len);
      if (len > 0) want.emplace_back(pkt, pkt + len);
      at += 1 + len;
    }
  }
  std::size_t off = 0, sum = 0, count = 0;
  int rc;
  const std::uint8_t *pkt = nullptr;
  std::uint32_t len = 0;
  while ((rc = vpn::pending_next(&q, &off, &pkt, &len)) == 0) {
    if (len == 0 || pkt < q.data || pkt + len > q.data + q.length || off > q.length) std::abort();
    if ((data[0] & 1) != 0) {
      if (count >= want.size() || want[count].size() != len || std::memcmp(want[count].data(), pkt, len) != 0)
        std::abort();
    }
    sum += 4 + len;
    ++count;
  }
  if (sum != off) std::abort();
  if (rc == 1 && off != q.length) std::abort();
  if ((data[0] & 1) != 0 && (rc != 1 || count != want.size())) std::abort();
  vpn::byte_buffer_free(&q);
  return 0;
}
