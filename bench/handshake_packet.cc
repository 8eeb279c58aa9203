// Handshake packet cost: build and parse per call, and how many salts a build tries
// before one admits the hidden record. Baselines in the same run: one AEAD seal of the
// plaintext and one mix128 over the longest digest input.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "handshake/handshake.h"
#include "handshake/packet_internal.h"

namespace {

const char kText[] =
    "server=198.18.0.1:41678\ndesired_ip=198.18.0.7\ndns=198.18.0.53\nprotocol_minor=1\n"
    "eph_pub_c=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n";

std::uint8_t g_key[32];

void setup() {
  if (vpn::hs_init() != 0) std::abort();
  for (int i = 0; i < 32; ++i) g_key[i] = static_cast<std::uint8_t>(i * 3 + 1);
}

void BM_PacketBuild(benchmark::State &state) {
  setup();
  std::uint8_t out[vpn::HS_PACKET_MAX];
  std::size_t len = 0;
  std::uint64_t before = vpn::hs_packet::embed_attempts();
  std::uint64_t builds = 0;
  for (auto _ : state) {
    if (vpn::hs_packet_build(g_key, kText, out, sizeof out, &len, 0) != 0) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(out);
    ++builds;
  }
  state.counters["attempts_per_build"] =
      static_cast<double>(vpn::hs_packet::embed_attempts() - before) / static_cast<double>(builds);
}
BENCHMARK(BM_PacketBuild);

void BM_PacketParse(benchmark::State &state) {
  setup();
  std::uint8_t pkt[vpn::HS_PACKET_MAX];
  std::size_t len = 0;
  if (vpn::hs_packet_build(g_key, kText, pkt, sizeof pkt, &len, 0) != 0) std::abort();
  char report[8192];
  std::size_t n = 0;
  for (auto _ : state) {
    if (vpn::hs_packet_parse(g_key, pkt, len, report, sizeof report, &n) != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(report);
  }
  state.counters["packet_len"] = static_cast<double>(len);
}
BENCHMARK(BM_PacketParse);

// Baseline: one XChaCha20-Poly1305 seal of the long plaintext.
void BM_BaselineSeal(benchmark::State &state) {
  setup();
  std::uint8_t plain[vpn::HS_PLAIN_LONG] = {}, ct[vpn::HS_PLAIN_LONG + 16], nonce[24] = {};
  unsigned long long clen = 0;
  for (auto _ : state) {
    crypto_aead_xchacha20poly1305_ietf_encrypt(ct, &clen, plain, sizeof plain, nullptr, 0, nullptr, nonce, g_key);
    benchmark::DoNotOptimize(ct);
  }
}
BENCHMARK(BM_BaselineSeal);

// Baseline: one digest-sized mix128 (48 + 260 + 1024 + 8 bytes), what each attempt costs at most.
void BM_BaselineMix128(benchmark::State &state) {
  std::vector<std::uint8_t> in(1340, 0x5a);
  std::uint8_t out[16];
  for (auto _ : state) {
    vpn::mix128(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BaselineMix128);

}  // namespace
