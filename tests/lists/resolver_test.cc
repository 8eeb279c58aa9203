// The resolver thread against the host's own hosts file (localhost), with the kernel
// route calls replaced by a fake; it must stop when asked. Runs under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "lists/lists.h"
#include "lists/lists_testing.h"
#include "lists_helpers.h"

using namespace vpn;
using lists_test::Store;
using lists_test::wait_for;

namespace {

// Atomic because the resolver thread raises these counters through the fake add while the test
// thread polls them.
std::atomic<int> g_adds{0};
std::atomic<int> g_loopback{0};

int count_add(int family, const std::uint8_t *dst, unsigned, const char *, const char *) {
  ++g_adds;
  if (family == 4 && dst[0] == 127) ++g_loopback;
  return 0;
}
int ok_del(int, const std::uint8_t *, unsigned, const char *, const char *) { return 0; }
// The clock stands still at 5 ns, which makes the expiry exact: 5 plus the lifetime in seconds
// times 1000000000.
int fixed_clock(std::int64_t *now) {
  *now = 5;
  return 0;
}
const dyn_route_ops kOps = {count_add, ok_del, fixed_clock};

}  // namespace

TEST(ListsResolver, ResolvesListedDomainsAndStops) {
  ASSERT_EQ(resolver_running(), 0);
  g_adds = 0;
  g_loopback = 0;
  resolver_reset();
  // The fake table has to be installed before resolver_start, otherwise the thread could reach the
  // real route calls.
  dyn_routes_set_ops(&kOps);
  dyn_routes_reset();
  Store s("mode=whitelist\nvpn_domain=localhost\n");
  ASSERT_EQ(s.rc, 0);
  route_ctx ctx{"tun9", "", "", "", "", 1, 1};
  testing::internal::CaptureStdout();
  ASSERT_EQ(resolver_start(s.l, &ctx), 1);
  EXPECT_EQ(resolver_start(s.l, &ctx), 0);  // at most once per process
  // The outcomes are only stored here and checked after the stop, so that a failure cannot leave
  // the thread running or stdout captured.
  const bool learned = wait_for([] { return g_loopback.load() > 0; }, 20);
  resolver_stop();
  const bool stopped = wait_for([] { return resolver_running() == 0; }, 5);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(learned);
  EXPECT_TRUE(stopped);
  EXPECT_NE(out.find("[lists] dns: localhost -> 127.0.0.1 vpn ttl=660\n"), std::string::npos) << out;
  DynRoute first{};
  // The slot used is not fixed, so the scan stops at the first one in use.
  for (std::size_t i = 0; i < DYN_ROUTE_SLOTS && first.in_use == 0; ++i) first = dyn_routes_slot(i);
  EXPECT_EQ(first.expiry, 5 + static_cast<std::int64_t>(RESOLVE_TTL_S) * 1000000000LL);
  dyn_routes_reset();
  dyn_routes_set_ops(nullptr);
  resolver_reset();
}

// Each store lacks something the thread needs: the first two hold no domain to look up, only zones
// and addresses, and the third has a domain but is switched off. Start returns 0 for them, as it
// does for a null store or context, and no thread is left running.
TEST(ListsResolver, NothingToResolve) {
  route_ctx ctx{"tun9", "eth9", "", "", "", 1, 0};
  Store zones_only("bypass_zone=a.test\nbypass_ip=198.18.0.0/24\n");
  EXPECT_EQ(resolver_start(zones_only.l, &ctx), 0);
  Store vpn_ip_only("mode=whitelist\nvpn_ip=198.18.0.0/24\n");
  EXPECT_EQ(resolver_start(vpn_ip_only.l, &ctx), 0);
  Store off("enabled=0\nbypass_domain=a.test\n");
  EXPECT_EQ(resolver_start(off.l, &ctx), 0);
  EXPECT_EQ(resolver_start(nullptr, &ctx), 0);
  EXPECT_EQ(resolver_start(off.l, nullptr), 0);
  EXPECT_EQ(resolver_running(), 0);
}

// A round always renews its routes before they can expire.
static_assert(RESOLVE_TTL_S > 2 * RESOLVE_PERIOD_S);
