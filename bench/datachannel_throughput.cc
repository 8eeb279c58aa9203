// Data channel versus the bare AEAD it is built on, one core, 1280-byte messages:
// dc_send_message + dc_endpoint_receive against one encrypt + decrypt of an inner
// record of the same size (5 + 1280 + 64, the mean padding). Compare the two
// packets/s figures of one run.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>

#include "datachannel/datachannel.h"

namespace {

// Measures a closed loop in a single thread: dc_send_message gives its output to deliver, which
// passes it straight to dc_endpoint_receive, which reports the recovered bytes to count_message.
// One Loop goes through both callbacks as their opaque argument, so the endpoint state and the
// byte total last for the whole run. The AEAD benchmark makes the two libsodium calls directly on
// stack buffers, and both benchmarks finish in report so their rates share units.
constexpr std::size_t MESSAGE = 1280;

struct Loop {
  vpn::dc_endpoint ep;
  std::uint64_t delivered;
};

int count_message(std::size_t, const std::uint8_t *, std::size_t len, void *arg) {
  static_cast<Loop *>(arg)->delivered += len;
  return 0;
}

int deliver(const std::uint8_t *packet, std::size_t len, void *arg) {
  auto *loop = static_cast<Loop *>(arg);
  return vpn::dc_endpoint_receive(&loop->ep, packet, len, 1, count_message, loop);
}

// Credits 1280 message bytes per iteration whatever size was really sealed, so header and padding
// count as cost, not throughput. For 1000 iterations the counter holds 1000 * 1280 * 8 =
// 10,240,000 bits, which kIsRate divides by the elapsed time.
void report(benchmark::State &state) {
  const auto n = static_cast<std::int64_t>(state.iterations());
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<std::int64_t>(MESSAGE));
  state.counters["bit/s"] = benchmark::Counter(static_cast<double>(n) * MESSAGE * 8,
                                               benchmark::Counter::kIsRate);
}

void BM_DataChannelSendReceive(benchmark::State &state) {
  if (vpn::dc_init() != 0) std::abort();
  std::uint8_t key[vpn::DC_KEY_LEN];
  randombytes_buf(key, sizeof key);
  Loop loop{};
  if (vpn::dc_endpoint_init(&loop.ep, key) != 0) std::abort();
  std::uint8_t msg[MESSAGE];
  randombytes_buf(msg, sizeof msg);
  for (auto _ : state) {
    if (vpn::dc_send_message(key, msg, sizeof msg, deliver, &loop) != 0) {
      state.SkipWithError("send/receive failed");
      break;
    }
  }
  // delivered counts bytes, so 1000 iterations must leave 1,280,000; this catches a message that
  // vanished or came out short although the send returned 0.
  if (loop.delivered != state.iterations() * MESSAGE) state.SkipWithError("lost messages");
  vpn::dc_endpoint_free(&loop.ep);
  report(state);
}
BENCHMARK(BM_DataChannelSendReceive);

void BM_BareAeadSealOpen(benchmark::State &state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) std::abort();
  const auto inner = static_cast<std::size_t>(state.range(0));
  std::uint8_t key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  std::uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
  std::uint8_t plain[vpn::DC_MAX_PACKET], sealed[vpn::DC_MAX_PACKET], opened[vpn::DC_MAX_PACKET];
  randombytes_buf(key, sizeof key);
  randombytes_buf(plain, sizeof plain);
  unsigned long long clen = 0, mlen = 0;
  for (auto _ : state) {
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed, &clen, plain, inner, nullptr, 0,
                                                   nullptr, nonce, key) != 0 ||
        crypto_aead_xchacha20poly1305_ietf_decrypt(opened, &mlen, nullptr, sealed, clen, nullptr,
                                                   0, nonce, key) != 0) {
      state.SkipWithError("aead failed");
      break;
    }
    benchmark::DoNotOptimize(opened);
  }
  report(state);
}
BENCHMARK(BM_BareAeadSealOpen)->Arg(vpn::DC_HDR_LEN + MESSAGE + vpn::DC_MAX_PAD / 2)
    ->Arg(vpn::DC_HDR_LEN + MESSAGE);

}  // namespace
