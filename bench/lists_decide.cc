// lists_decide on a full store (16384 entries, mixed kinds) against the plain scan, for
// names that match and names that do not. Compare the two in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "lists/decision.h"
#include "lists/lists.h"

namespace {

// Builds one large routing store from generated text and times the indexed and the linear decision
// over it. The store is a function-local static, built on the first call and then shared by all
// six benchmarks, so none of them may modify it. Each benchmark gives decide a name, an address
// and the expected verdict, chosen so that the name matches, the address matches, or neither does.
// Any other verdict marks the run as failed.
vpn::RoutingLists *full_store() {
  static vpn::RoutingLists *l = [] {
    std::string text;
    int n = 3;  // built-in zones
    auto line = [&](const std::string &key, auto item, int count) {
      // Puts at most 32 items on a line and repeats the key on each: 1000 zones become 31 full
      // lines and one of 8.
      for (int i = 0; i < count; i += 32) {
        text += key + "=";
        for (int j = i; j < i + 32 && j < count; ++j, ++n) text += item(j) + " ";
        text += "\n";
      }
    };
    line("bypass_zone", [](int i) { return "zone" + std::to_string(i) + ".test"; }, 1000);
    line("bypass_domain", [](int i) { return "site" + std::to_string(i) + ".example"; }, 7381);
    line("bypass_ip", [](int i) { return "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250); }, 6000);
    line("bypass_ip", [](int i) {
      char b[48];
      std::snprintf(b, sizeof(b), "2001:db8:%x::/48", i);
      return std::string(b);
    }, 2000);
    vpn::RoutingLists *s = vpn::lists_create();
    vpn::ListsError err{};
    // Checks that no entry was dropped or merged: 3 + 1000 + 7381 + 6000 + 2000 = 16384.
    if (vpn::lists_parse_text(s, text.data(), text.size(), &err) != 0 || vpn::lists_size(s) != 16384) {
      std::fprintf(stderr, "store: %d:%s (%zu entries)\n", err.line, err.message, vpn::lists_size(s));
      std::abort();
    }
    return s;
  }();
  return l;
}

const std::uint8_t kListed4[16] = {198, 18, 10, 7};
const std::uint8_t kPublic4[16] = {203, 0, 113, 9};

template <bool Indexed>
void decide(benchmark::State &state, const char *name, const std::uint8_t *addr, int expect) {
  vpn::RoutingLists *l = full_store();
  for (auto _ : state) {
    // Indexed is a template parameter, so the choice is fixed at compile time and adds no branch
    // to the timed loop.
    const int d = Indexed ? vpn::lists_decide(l, name, addr, 4) : vpn::lists_decide_linear(l, name, addr, 4);
    if (d != expect) state.SkipWithError("wrong decision");
    benchmark::DoNotOptimize(d);
  }
}

// site7000 is within the 7381 generated domains and kPublic4 is outside the listed ranges, so only
// the name can give LISTS_DIRECT.
void BM_DecideIndexed_DomainMatch(benchmark::State &s) { decide<true>(s, "www.site7000.example", kPublic4, vpn::LISTS_DIRECT); }
void BM_DecideLinear_DomainMatch(benchmark::State &s) { decide<false>(s, "www.site7000.example", kPublic4, vpn::LISTS_DIRECT); }
void BM_DecideIndexed_AddressMatch(benchmark::State &s) { decide<true>(s, "cdn.other.test", kListed4, vpn::LISTS_DIRECT); }
void BM_DecideLinear_AddressMatch(benchmark::State &s) { decide<false>(s, "cdn.other.test", kListed4, vpn::LISTS_DIRECT); }
void BM_DecideIndexed_NoMatch(benchmark::State &s) { decide<true>(s, "www.nowhere.test", kPublic4, vpn::LISTS_VIA_TUNNEL); }
void BM_DecideLinear_NoMatch(benchmark::State &s) { decide<false>(s, "www.nowhere.test", kPublic4, vpn::LISTS_VIA_TUNNEL); }

BENCHMARK(BM_DecideIndexed_DomainMatch);
BENCHMARK(BM_DecideLinear_DomainMatch);
BENCHMARK(BM_DecideIndexed_AddressMatch);
BENCHMARK(BM_DecideLinear_AddressMatch);
BENCHMARK(BM_DecideIndexed_NoMatch);
BENCHMARK(BM_DecideLinear_NoMatch);

}  // namespace
