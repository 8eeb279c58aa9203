// Packets into and out of the tunnel as the client's query table sees them: every input
// is noted as a query and then offered as an answer, and so is its mirror image (source
// and destination swapped), which turns a query into the shape of its own answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lists/lists.h"

namespace {

std::vector<std::uint8_t> mirrored(const std::uint8_t *data, std::size_t size) {
  std::vector<std::uint8_t> p(data, data + size);
  if (size == 0) return p;
  const bool v4 = (p[0] >> 4) == 4;
  const std::size_t a = v4 ? 12 : 8, n = v4 ? 4 : 16;
  if (size >= a + 2 * n) {
    for (std::size_t i = 0; i < n; ++i) std::swap(p[a + i], p[a + n + i]);
  }
  const std::size_t udp = v4 ? static_cast<std::size_t>(p[0] & 0x0F) * 4 : 40;
  if (size >= udp + 4) {
    std::swap(p[udp], p[udp + 2]);
    std::swap(p[udp + 1], p[udp + 3]);
  }
  if (size >= udp + 11) p[udp + 10] |= 0x80;  // QR
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static auto table = std::make_unique<vpn::DnsQueryTable>();
  const int noted = vpn::dns_query_note(table.get(), data, size, 1);
  if (noted != 0 && noted != 1) std::abort();
  const std::vector<std::uint8_t> m = mirrored(data, size);
  const int r = vpn::dns_query_answered(table.get(), m.data(), m.size(), 2);
  if (r != 0 && r != 1) std::abort();
  if (vpn::dns_query_answered(table.get(), data, size, 2) > 1) std::abort();
  return 0;
}
