// The TUN offload's own cost: cutting a 64 KiB super-packet into 1280-byte packets,
// completing one packet's checksum, and coalescing the packets of a receive batch back
// into super-packets (one write each, to /dev/null). The counters ns/packet and ns/byte
// read in nanoseconds (Google Benchmark prints an inverted rate with an "s").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "../tests/hostnet/packet_craft.h"
#include "common/common.h"
#include "hostnet/ip_wire.h"
#include "hostnet/tun_offload.h"

namespace {

using namespace offload_test;

// The segment size at MTU 1280: 1228 bytes over IPv4 with timestamps, 1208 over IPv6.
std::uint16_t mss(bool v6) { return v6 ? 1208 : 1228; }

void per_packet(benchmark::State &state, std::int64_t packets, std::int64_t bytes) {
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(bytes);
  state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(packets) / 1e9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["ns/byte"] = benchmark::Counter(static_cast<double>(bytes) / 1e9,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The batch added and flushed again and again, written to /dev/null.
void coalesce_batches(benchmark::State &state, const std::vector<Bytes> &batch) {
  vpn::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  vpn::TunCoalescer c;
  if (vpn::tun_coalescer_init(&c, null.get(), vpn::TUN_COALESCE_ROOM, 1) != 0) state.SkipWithError("no room");
  std::int64_t bytes_per_batch = 0;
  for (const Bytes &p : batch) bytes_per_batch += static_cast<std::int64_t>(p.size());
  std::int64_t packets = 0, bytes = 0;
  for (auto _ : state) {
    for (const Bytes &p : batch) vpn::tun_coalescer_add(&c, p);
    vpn::tun_coalescer_flush(&c);
    packets += static_cast<std::int64_t>(batch.size());
    bytes += bytes_per_batch;
  }
  state.counters["writes/packet"] =
      benchmark::Counter(static_cast<double>(c.writes) / static_cast<double>(packets > 0 ? packets : 1));
  per_packet(state, packets, bytes);
  vpn::tun_coalescer_free(&c);
}

void BM_tun_split(benchmark::State &state) {
  PacketShape s;
  s.v6 = state.range(0) != 0;
  s.udp = state.range(1) != 0;
  const std::size_t hdr = (s.v6 ? 40 : 20) + (s.udp ? 8 : 32);
  const Bytes frame = super_frame(s, pattern(65535 - hdr, 1), mss(s.v6));
  Bytes work = frame;
  std::vector<std::uint8_t> out(70000);
  std::int64_t packets = 0, bytes = 0;
  for (auto _ : state) {
    // The segmenter changes nothing in the read; only the cursor is new each time.
    vpn::TunSplit sp;
    if (vpn::tun_split_begin(&sp, work.data(), work.size()) != 0) state.SkipWithError("refused");
    const std::uint8_t *p = nullptr;
    std::size_t n = 0;
    std::size_t off = 0;
    while (vpn::tun_split_next(&sp, std::span<std::uint8_t>(out.data() + (off % 2), out.size() - 1), &p, &n) == 1) {
      benchmark::DoNotOptimize(p);
      ++packets;
      bytes += static_cast<std::int64_t>(n);
    }
    ++off;
  }
  per_packet(state, packets, bytes);
}
BENCHMARK(BM_tun_split)->ArgNames({"v6", "udp"})->Args({0, 0})->Args({1, 0})->Args({0, 1});

void BM_tun_complete_checksum(benchmark::State &state) {
  const Bytes p = make_packet(PacketShape{}, pattern(1228, 2), true);
  Vnet v;
  v.flags = 1;
  v.csum_start = 20;
  v.csum_offset = 16;
  const Bytes f = frame(v, p);
  Bytes work = f;
  std::int64_t packets = 0, bytes = 0;
  for (auto _ : state) {
    std::memcpy(work.data() + 10 + 36, f.data() + 10 + 36, 2);  // the partial sum back
    vpn::TunSplit sp;
    benchmark::DoNotOptimize(vpn::tun_split_begin(&sp, work.data(), work.size()));
    ++packets;
    bytes += static_cast<std::int64_t>(p.size());
  }
  per_packet(state, packets, bytes);
}
BENCHMARK(BM_tun_complete_checksum);

// A receive batch of `flows` interleaved flows, 52 segments each (one 64 KiB
// super-packet's worth), coalesced and flushed.
void BM_tun_coalesce(benchmark::State &state) {
  const int flows = static_cast<int>(state.range(0));
  const bool v6 = state.range(1) != 0;
  std::vector<Bytes> batch;
  for (int i = 0; i < 52; ++i) {
    for (int f = 0; f < flows; ++f) {
      PacketShape s;
      s.v6 = v6;
      s.sport = static_cast<std::uint16_t>(40000 + f);
      s.seq = 1000u + static_cast<std::uint32_t>(i) * mss(v6);
      s.id = static_cast<std::uint16_t>(100 + i);
      batch.push_back(make_packet(s, pattern(mss(v6), static_cast<std::uint32_t>(i))));
    }
  }
  coalesce_batches(state, batch);
}
BENCHMARK(BM_tun_coalesce)->ArgNames({"flows", "v6"})->Args({1, 0})->Args({4, 0})->Args({1, 1});

// Packets that cannot join (pure ACKs): the cost of looking and passing them on.
void BM_tun_coalesce_acks(benchmark::State &state) {
  std::vector<Bytes> batch;
  for (int i = 0; i < 64; ++i) {
    PacketShape s;
    s.ack = 1000u + static_cast<std::uint32_t>(i) * 2456;
    s.id = static_cast<std::uint16_t>(i);
    batch.push_back(make_packet(s, {}));
  }
  coalesce_batches(state, batch);
}
BENCHMARK(BM_tun_coalesce_acks);

void BM_inet_checksum(benchmark::State &state) {
  const Bytes b = pattern(static_cast<std::size_t>(state.range(0)), 3);
  std::int64_t bytes = 0, packets = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vpn::hostnet::csum_fold(vpn::hostnet::csum_add(b.data(), b.size(), 0)));
    bytes += static_cast<std::int64_t>(b.size());
    ++packets;
  }
  per_packet(state, packets, bytes);
}
BENCHMARK(BM_inet_checksum)->Arg(1280)->Arg(65535);

}  // namespace
