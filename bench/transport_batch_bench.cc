// The batching of the data path: a burst of 256 frames of 1458 bytes written to a local
// stream socket as one batch (net_frame_batch + net_batch_send, as the client and the server
// send a TUN batch) against one net_send_frame per frame in the same run. A thread on the
// other end reads everything away, so the figure is the sender's cost per frame.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport/transport.h"

namespace {

constexpr std::size_t kPayload = 1453;  // a full data-channel packet
constexpr std::size_t kBurst = 256;     // a TUN batch

struct Drain {
  int fds[2] = {-1, -1};
  std::thread reader;
  Drain() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    reader = std::thread([fd = fds[1]] {
      std::vector<char> buf(1 << 20);
      while (read(fd, buf.data(), buf.size()) > 0) {
      }
    });
  }
  ~Drain() {
    if (fds[0] >= 0) close(fds[0]);
    if (reader.joinable()) reader.join();
    if (fds[1] >= 0) close(fds[1]);
  }
};

void BM_FramePerSend(benchmark::State &state) {
  Drain d;
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  for (auto _ : state)
    for (std::size_t i = 0; i < kBurst; ++i)
      if (vpn::net_send_frame(d.fds[0], vpn::FRAME_TYPE_DATA, payload.data(), payload.size()) != 0)
        state.SkipWithError("send failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * (kPayload + 5)));
}

void BM_BatchPerBurst(benchmark::State &state) {
  Drain d;
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  std::vector<std::uint8_t> data(kBurst * (kPayload + vpn::FRAME_HEADER_LEN));
  std::vector<std::size_t> ends(kBurst);
  vpn::net_frame_batch b;
  vpn::net_batch_init(&b, data.data(), data.size(), ends.data(), ends.size());
  for (auto _ : state) {
    vpn::net_batch_reset(&b);
    for (std::size_t i = 0; i < kBurst; ++i) {
      if (vpn::net_batch_add(&b, vpn::FRAME_TYPE_DATA, payload.data(), payload.size()) != 0)
        state.SkipWithError("batch full");
      vpn::net_batch_end_unit(&b);
    }
    if (vpn::net_batch_send(d.fds[0], &b, 0, nullptr) != 0) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * (kPayload + 5)));
}

BENCHMARK(BM_FramePerSend)->UseRealTime();
BENCHMARK(BM_BatchPerBurst)->UseRealTime();

}  // namespace
