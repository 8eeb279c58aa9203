// Frame parsing throughput over a buffer of back-to-back 1458-byte frames (a full
// data-channel packet plus the header), compared with a bare memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "transport/transport.h"

namespace {

constexpr std::size_t kFrameLen = 1458;
constexpr std::size_t kFramesPerFill = 5;  // as many as fit in the client's 8192-byte buffer

std::vector<std::uint8_t> make_stream() {
  std::vector<std::uint8_t> s(kFrameLen * kFramesPerFill);
  for (std::size_t f = 0; f < kFramesPerFill; f++) {
    std::uint8_t *p = s.data() + f * kFrameLen;
    std::uint32_t L = static_cast<std::uint32_t>(kFrameLen - 4);
    p[0] = static_cast<std::uint8_t>(L >> 24);
    p[1] = static_cast<std::uint8_t>(L >> 16);
    p[2] = static_cast<std::uint8_t>(L >> 8);
    p[3] = static_cast<std::uint8_t>(L);
    p[4] = vpn::FRAME_TYPE_DATA;
    for (std::size_t i = 5; i < kFrameLen; i++) p[i] = static_cast<std::uint8_t>(i);
  }
  return s;
}

void BM_net_parse_frame(benchmark::State &state) {
  std::vector<std::uint8_t> stream = make_stream();
  std::vector<std::uint8_t> rbuf(8192);
  std::uint8_t out[vpn::FRAME_MAX_PAYLOAD];
  std::uint8_t type;
  std::size_t len;
  std::int64_t frames = 0;
  for (auto _ : state) {
    std::memcpy(rbuf.data(), stream.data(), stream.size());
    std::size_t fill = stream.size();
    while (vpn::net_parse_frame(rbuf.data(), &fill, &type, out, sizeof out, &len) == 1) frames++;
    benchmark::DoNotOptimize(out);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(frames * static_cast<std::int64_t>(kFrameLen));
}
BENCHMARK(BM_net_parse_frame);

// Baseline: the copies alone (fill the buffer, copy each payload out).
void BM_copy_baseline(benchmark::State &state) {
  std::vector<std::uint8_t> stream = make_stream();
  std::vector<std::uint8_t> rbuf(8192);
  std::uint8_t out[vpn::FRAME_MAX_PAYLOAD];
  std::int64_t frames = 0;
  for (auto _ : state) {
    std::memcpy(rbuf.data(), stream.data(), stream.size());
    for (std::size_t f = 0; f < kFramesPerFill; f++) {
      std::memcpy(out, rbuf.data() + f * kFrameLen + 5, kFrameLen - 5);
      benchmark::ClobberMemory();
      frames++;
    }
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(frames * static_cast<std::int64_t>(kFrameLen));
}
BENCHMARK(BM_copy_baseline);

}  // namespace
