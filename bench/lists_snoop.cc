// dns_snoop_packet on a typical answer: IPv4, UDP from port 53, a CNAME and an A record
// (captured from dnsmasq, tests/lists/fixtures/cname_a.bin).
#include <benchmark/benchmark.h>

#include <vector>

#include "lists/lists.h"

namespace {

// Wraps a fixed DNS answer in hand-built IPv4 and UDP headers and times the snooper on that one
// packet. The packet is built before the loop, so only parsing and the callback are timed. The
// callback adds to a counter that is compared with the iteration count at the end.
const std::uint8_t kAnswer[] = {
    0x12, 0x00, 0x85, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03, 0x77, 0x77, 0x77, 0x07,
    0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0x00, 0x01, 0x00, 0x01,
    0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x15, 0x06, 0x74, 0x61, 0x72, 0x67,
    0x65, 0x74, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0xc0,
    0x2e, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x04, 0xc6, 0x12, 0x07, 0x07};

std::vector<std::uint8_t> packet() {
  // The UDP length includes its own 8-byte header: 83 bytes of answer give 91, and the 20-byte
  // IPv4 header makes 111 in total. Both lengths are written high byte first.
  const std::size_t udp_len = 8 + sizeof(kAnswer);
  const std::size_t total = 20 + udp_len;
  std::vector<std::uint8_t> p = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                 0,    0, 0x40, 0, 64, 17, 0, 0, 198, 18, 0, 53, 198, 18, 0, 2,
                                 0,    53, 0x9c, 0x40, static_cast<std::uint8_t>(udp_len >> 8),
                                 static_cast<std::uint8_t>(udp_len), 0, 0};
  p.insert(p.end(), kAnswer, kAnswer + sizeof(kAnswer));
  return p;
}

void count(const char *, const std::uint8_t *, int, std::uint32_t, void *ctx) { ++*static_cast<int *>(ctx); }

void BM_DnsSnoopPacket(benchmark::State &state) {
  const std::vector<std::uint8_t> p = packet();
  int answers = 0;
  for (auto _ : state) {
    const int rc = vpn::dns_snoop_packet(p.data(), p.size(), count, &answers);
    benchmark::DoNotOptimize(rc);
  }
  // The CNAME must not trigger a callback of its own: 1000 packets have to give exactly 1000
  // calls.
  if (answers != static_cast<int>(state.iterations())) state.SkipWithError("expected one answer per packet");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_DnsSnoopPacket);

}  // namespace
