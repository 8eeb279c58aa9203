// Dynamic route table with the kernel calls and the clock replaced by a fake.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/run_file.h"
#include "lists/journal.h"
#include "lists/lists.h"
#include "lists/lists_testing.h"
#include "lists_helpers.h"

using namespace vpn;
using lists_test::addr;
using lists_test::Store;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

struct Call {
  bool add;
  int family;
  std::string dst;
  std::string gw;
  std::string dev;
};

// State shared with the code under test through plain function pointers. The list of calls needs
// the lock because two threads learn in TwoThreadsLearnTogether. Each add returns add_result, 0 or
// a negative errno, and a delete returns 0. The clock starts at 1000 s, in nanoseconds, and moves
// only when a test moves it.
struct Fake {
  std::mutex mu;
  std::vector<Call> calls;
  std::atomic<int> add_result{0};
  std::atomic<std::int64_t> now{1000 * 1000000000LL};
};
// The ops carry no context argument, so the fake functions reach the current test's Fake through
// this pointer. It is null outside a test.
Fake *g_fake = nullptr;

std::string text_of(int family, const std::uint8_t *a) {
  char b[64];
  inet_ntop(family == 4 ? AF_INET : AF_INET6, a, b, sizeof(b));
  return b;
}

// Each learned route must be a host route, /32 or /128. A null gateway or device is stored as an
// empty string, so the tests cannot tell the two apart.
int record(bool add, int family, const std::uint8_t *dst, unsigned prefix, const char *gw, const char *dev) {
  EXPECT_EQ(prefix, family == 4 ? 32u : 128u);
  std::lock_guard<std::mutex> lock(g_fake->mu);
  g_fake->calls.push_back({add, family, text_of(family, dst), gw ? gw : "", dev ? dev : ""});
  return add ? g_fake->add_result.load() : 0;
}
int fake_add(int f, const std::uint8_t *d, unsigned p, const char *g, const char *v) { return record(true, f, d, p, g, v); }
int fake_del(int f, const std::uint8_t *d, unsigned p, const char *g, const char *v) { return record(false, f, d, p, g, v); }
int fake_clock(std::int64_t *now) {
  *now = g_fake->now.load();
  return 0;
}
const dyn_route_ops kFakeOps = {fake_add, fake_del, fake_clock};

constexpr std::int64_t S = 1000000000LL;

}  // namespace

class ListsDyn : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    dyn_routes_set_ops(&kFakeOps);
    dyn_routes_reset();
  }
  void TearDown() override {
    // The table is emptied while the fake ops are still in place, and g_fake goes last because
    // those functions follow it.
    dyn_routes_reset();
    dyn_routes_set_ops(nullptr);
    g_fake = nullptr;
  }
  void learn(const RoutingLists *l, const char *name, const char *a, std::uint32_t ttl) {
    auto b = addr(a);
    dyn_route_learn(l, &ctx_, name, b.data(), lists_test::family_of(a), ttl);
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(fake_.mu);
    return fake_.calls;
  }
  // Looks through the slots by family and all 16 bytes, so an IPv4 address must be followed by the
  // same 12 bytes on both sides. With no match it returns a zeroed DynRoute, which is why in_use
  // == 0 means the address is gone.
  DynRoute find(const char *a) {
    auto b = addr(a);
    const int fam = lists_test::family_of(a);
    for (std::size_t i = 0; i < DYN_ROUTE_SLOTS; ++i) {
      DynRoute s = dyn_routes_slot(i);
      if (s.in_use != 0 && s.family == fam && std::memcmp(s.address, b.data(), 16) == 0) return s;
    }
    return DynRoute{};
  }
  Fake fake_;
  route_ctx ctx_{"tun9", "eth9", "198.18.1.254", "eth9", "", 1, 1};
};

TEST_F(ListsDyn, WhitelistLearnsIntoTheTunnel) {
  Store s("mode=whitelist\nvpn_domain=example.test\n");
  CaptureStdout();
  learn(s.l, "www.example.test", "10.0.0.5", 5);  // private addresses are fine inside the tunnel
  learn(s.l, "other.test", "198.18.7.8", 300);    // not listed: stays direct, nothing to do
  learn(s.l, "www.example.test", "2001:db8::5", 1000000);
  EXPECT_EQ(GetCapturedStdout(),
            "[lists] dns: www.example.test -> 10.0.0.5 vpn ttl=60\n"
            "[lists] dns: www.example.test -> 2001:db8::5 vpn ttl=86400\n");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c[0].add);
  EXPECT_EQ(c[0].dst, "10.0.0.5");
  EXPECT_EQ(c[0].dev, "tun9");
  EXPECT_EQ(c[0].gw, "");
  DynRoute r = find("10.0.0.5");
  EXPECT_EQ(r.installed, 1);
  EXPECT_EQ(r.decision, LISTS_VIA_TUNNEL);
  // The TTL is held between 60 and 86400 s before it is used: 5 becomes 60, so expiry is 1000 s +
  // 60 s, and 1000000 becomes 86400.
  EXPECT_EQ(r.expiry, fake_.now.load() + 60 * S);
  EXPECT_EQ(find("2001:db8::5").expiry, fake_.now.load() + 86400 * S);
}

TEST_F(ListsDyn, BlacklistKeepsSpecialAddressesInTheTunnel) {
  Store s("bypass_domain=bank.test\n");
  CaptureStdout();
  for (const char *a : {"192.168.1.10", "10.1.1.1", "127.0.0.1", "100.64.0.1", "172.16.5.5", "169.254.1.1",
                        "0.1.2.3", "224.0.0.1", "255.255.255.255", "::", "::1", "fd00::1", "fe80::1", "ff02::1",
                        "::ffff:10.0.0.1"})
    learn(s.l, "bank.test", a, 300);
  EXPECT_TRUE(calls().empty());
  learn(s.l, "www.bank.test", "203.0.113.10", 300);
  learn(s.l, "www.bank.test", "2001:db8::10", 300);
  learn(s.l, "www.other.test", "203.0.113.11", 300);  // through the tunnel anyway
  EXPECT_EQ(GetCapturedStdout(),
            "[lists] dns: www.bank.test -> 203.0.113.10 direct ttl=300\n"
            "[lists] dns: www.bank.test -> 2001:db8::10 direct ttl=300\n");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].gw, "198.18.1.254");
  EXPECT_EQ(c[0].dev, "eth9");
  EXPECT_EQ(c[1].gw, "");  // no IPv6 gateway
}

TEST_F(ListsDyn, RenewalExtendsQuietly) {
  Store s("mode=whitelist\nvpn_domain=a.test\n");
  CaptureStdout();
  learn(s.l, "a.test", "198.18.5.1", 100);
  // Learning the address again moves expiry forwards only: 500 s lifts it from 1100 to 1500 s,
  // while 200 s would give 1200, so it stays at 1500. Neither renewal makes a kernel call or a log
  // line.
  learn(s.l, "a.test", "198.18.5.1", 500);
  const std::int64_t t0 = fake_.now.load();
  EXPECT_EQ(find("198.18.5.1").expiry, t0 + 500 * S);
  learn(s.l, "a.test", "198.18.5.1", 200);
  EXPECT_EQ(find("198.18.5.1").expiry, t0 + 500 * S);
  EXPECT_EQ(GetCapturedStdout(), "[lists] dns: a.test -> 198.18.5.1 vpn ttl=100\n");
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(dyn_routes_in_use(), 1u);
}

TEST_F(ListsDyn, ExpiryRemovesOnlyDueRoutes) {
  Store s("mode=whitelist\nvpn_domain=a.test\n");
  CaptureStdout();
  learn(s.l, "a.test", "198.18.5.1", 60);
  learn(s.l, "a.test", "198.18.5.2", 120);
  // This is exactly the first TTL: expiry 1060 s equals now, which already counts as due, while
  // 1120 s does not.
  fake_.now += 60 * S;
  dyn_routes_expire(s.l, &ctx_);
  (void)GetCapturedStdout();
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_FALSE(c[2].add);
  EXPECT_EQ(c[2].dst, "198.18.5.1");
  EXPECT_EQ(c[2].dev, "tun9");
  EXPECT_EQ(find("198.18.5.1").in_use, 0);
  EXPECT_EQ(find("198.18.5.2").in_use, 1);
}

TEST_F(ListsDyn, ExistingRouteIsRecordedButNeverRemoved) {
  Store s("mode=whitelist\nvpn_domain=a.test\n");
  // The add finds the route already there. The slot is still taken, with installed at 0, so the
  // route is known not to be ours and neither expiry nor the flush deletes it.
  fake_.add_result = -EEXIST;
  CaptureStdout();
  learn(s.l, "a.test", "198.18.5.1", 60);
  EXPECT_EQ(GetCapturedStdout(), "[lists] dns: a.test -> 198.18.5.1 vpn ttl=60\n");
  DynRoute r = find("198.18.5.1");
  EXPECT_EQ(r.in_use, 1);
  EXPECT_EQ(r.installed, 0);
  fake_.now += 61 * S;
  dyn_routes_expire(s.l, &ctx_);
  EXPECT_EQ(dyn_routes_in_use(), 0u);
  learn(s.l, "a.test", "198.18.5.2", 60);
  dyn_routes_flush(&ctx_);
  for (const Call &c : calls()) EXPECT_TRUE(c.add) << c.dst;  // nothing deleted
}

TEST_F(ListsDyn, FailureReportedOncePerFamily) {
  Store s("mode=whitelist\nvpn_domain=a.test\n");
  fake_.add_result = -ENETUNREACH;
  CaptureStderr();
  CaptureStdout();
  learn(s.l, "a.test", "198.18.5.1", 60);
  learn(s.l, "a.test", "198.18.5.2", 60);
  learn(s.l, "a.test", "2001:db8::1", 60);
  EXPECT_EQ(GetCapturedStdout(), "");
  // The second IPv4 failure is silent and the first IPv6 one is not, so the report is remembered
  // for each family. A failed add leaves no slot and no learned line.
  EXPECT_EQ(GetCapturedStderr(),
            "[lists] dns route 198.18.5.1 (vpn): Network is unreachable\n"
            "[lists] dns route 2001:db8::1 (vpn): Network is unreachable\n");
  EXPECT_EQ(dyn_routes_in_use(), 0u);
}

TEST_F(ListsDyn, NoNextHopNoRoute) {
  Store s("mode=whitelist\nvpn_domain=a.test\n");
  ctx_.ipv6 = 0;  // the tunnel has no IPv6 address
  learn(s.l, "a.test", "2001:db8::1", 60);
  Store b("bypass_domain=a.test\n");
  ctx_.ext_if = "";
  learn(b.l, "a.test", "203.0.113.1", 60);
  EXPECT_TRUE(calls().empty());
  // Inactive lists, no context, odd family: nothing.
  Store off("enabled=0\nbypass_domain=a.test\n");
  ctx_.ext_if = "eth9";
  learn(off.l, "a.test", "203.0.113.1", 60);
  auto a = addr("203.0.113.1");
  dyn_route_learn(b.l, nullptr, "a.test", a.data(), 4, 60);
  dyn_route_learn(b.l, &ctx_, "a.test", a.data(), 5, 60);
  dyn_route_learn(b.l, &ctx_, "a.test", nullptr, 4, 60);
  EXPECT_TRUE(calls().empty());
}

TEST_F(ListsDyn, NamesInTheLogAreCleaned) {
  // An address rule decides here, so the name is free to be null, empty or odd and still reach the
  // log.
  Store s("bypass_ip=203.0.113.0/24\n");
  const std::string long_name = std::string(200, 'n');
  CaptureStdout();
  learn(s.l, nullptr, "203.0.113.1", 60);
  learn(s.l, "", "203.0.113.2", 60);
  // Each of the three control bytes becomes one dot. The literal is split because the b would
  // otherwise be read as another hex digit of \x7f. The name of 200 characters below is cut to
  // 127.
  learn(s.l, "a\x01\x1f\x7f" "b.test", "203.0.113.3", 60);
  learn(s.l, long_name.c_str(), "203.0.113.4", 60);
  EXPECT_EQ(GetCapturedStdout(), "[lists] dns: ? -> 203.0.113.1 direct ttl=60\n"
                                 "[lists] dns: ? -> 203.0.113.2 direct ttl=60\n"
                                 "[lists] dns: a...b.test -> 203.0.113.3 direct ttl=60\n"
                                 "[lists] dns: " + std::string(127, 'n') + " -> 203.0.113.4 direct ttl=60\n");
}

TEST_F(ListsDyn, FullTableEvictsFirstExpiredThenSoonest) {
  Store s("mode=whitelist\nvpn_ip=198.18.0.0/15\n");
  auto nth = [](unsigned i) {
    return "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  CaptureStdout();
  // Slot 0 lives 100 s, slot 1 61 s, slot 2 60 s, every other 200 s.
  for (unsigned i = 0; i < DYN_ROUTE_SLOTS; ++i)
    learn(s.l, nullptr, nth(i).c_str(), i == 0 ? 100 : i == 1 ? 61 : i == 2 ? 60 : 200);
  ASSERT_EQ(dyn_routes_in_use(), DYN_ROUTE_SLOTS);
  const std::size_t before = calls().size();

  // Nothing expired: the soonest (slot 2) goes.
  learn(s.l, nullptr, "198.19.0.1", 60);
  EXPECT_EQ(find(nth(2).c_str()).in_use, 0);
  EXPECT_EQ(dyn_routes_slot(2).address[3], 1);  // 198.19.0.1 took slot 2
  auto c = calls();
  ASSERT_EQ(c.size(), before + 2);
  EXPECT_FALSE(c[before].add);
  EXPECT_EQ(c[before].dst, nth(2));

  // At 70 s slots 1 and 2 have expired; the first of them (slot 1) goes, not the
  // soonest-expiring one.
  fake_.now += 70 * S;
  learn(s.l, nullptr, "198.19.0.2", 60);
  EXPECT_EQ(find(nth(1).c_str()).in_use, 0);
  EXPECT_EQ(find(nth(0).c_str()).in_use, 1);
  EXPECT_EQ(find("198.19.0.2").in_use, 1);
  EXPECT_EQ(dyn_routes_slot(1).address[3], 2);
  (void)GetCapturedStdout();
}

TEST_F(ListsDyn, NothingLearnedAfterFlush) {
  Store s("mode=whitelist\nvpn_domain=a.test\n");
  CaptureStdout();
  learn(s.l, "a.test", "198.18.5.1", 60);
  learn(s.l, "a.test", "2001:db8::1", 60);
  dyn_routes_flush(&ctx_);
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_FALSE(c[2].add);
  EXPECT_FALSE(c[3].add);
  EXPECT_EQ(dyn_routes_in_use(), 0u);
  // The flush also closes the table: an answer that arrives later makes no call and no log line,
  // so it cannot leave a route behind.
  learn(s.l, "a.test", "198.18.5.3", 60);
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_EQ(GetCapturedStdout(), "[lists] dns: a.test -> 198.18.5.1 vpn ttl=60\n"
                                 "[lists] dns: a.test -> 2001:db8::1 vpn ttl=60\n");
}

TEST_F(ListsDyn, RemoveOnlyWhatWasInstalled) {
  DynRoute r{};
  r.in_use = 1;
  r.family = 4;
  r.decision = LISTS_DIRECT;
  r.installed = 0;
  dyn_route_remove(&ctx_, &r);
  EXPECT_TRUE(calls().empty());
  r.installed = 1;
  r.address[0] = 203;
  dyn_route_remove(&ctx_, &r);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].gw, "198.18.1.254");
  EXPECT_EQ(c[0].dev, "eth9");
}

// The snooping main thread and the resolver thread learn at the same time while the
// main thread also expires: one slot per address, no race (run under TSan too).
TEST_F(ListsDyn, TwoThreadsLearnTogether) {
  Store s("mode=whitelist\nvpn_ip=198.18.0.0/15\n");
  CaptureStdout();
  auto worker = [&](unsigned seed) {
    for (unsigned i = 0; i < 300; ++i) {
      // 7 and 200 have no common factor, so 300 steps from either seed reach each of the 200
      // addresses: both threads offer the full set and collide on it. i % 5 varies the TTL from 60
      // to 64 s, so some later learns are renewals that extend.
      const std::string a = "198.18.3." + std::to_string((i * 7 + seed) % 200);
      learn(s.l, "x.test", a.c_str(), 60 + (i % 5));
    }
  };
  std::thread t([&] { worker(1); });
  worker(3);
  dyn_routes_expire(s.l, &ctx_);
  t.join();
  (void)GetCapturedStdout();
  EXPECT_EQ(dyn_routes_in_use(), 200u);
  std::size_t adds = 0;
  for (const Call &c : calls()) adds += c.add ? 1 : 0;
  // Both threads offered each address, yet one add was made for it. Looking an address up and
  // taking its slot must therefore act as one step between threads.
  EXPECT_EQ(adds, 200u);
}

TEST(ListsDynPure, Ipv4Special) {
  struct Case {
    const char *a;
    int want;
  } cases[] = {{"0.0.0.1", 1},       {"10.255.0.1", 1},    {"127.0.0.1", 1},      {"169.254.3.4", 1},
               {"169.255.0.1", 0},   {"172.16.0.1", 1},    {"172.31.255.255", 1}, {"172.32.0.0", 0},
               {"192.168.0.1", 1},   {"192.169.0.1", 0},   {"100.64.0.1", 1},     {"100.127.255.255", 1},
               {"100.128.0.0", 0},   {"224.0.0.1", 1},     {"240.0.0.1", 1},      {"255.255.255.255", 1},
               {"223.255.255.255", 0}, {"8.8.8.8", 0},     {"198.18.0.1", 0}};
  for (const auto &c : cases) EXPECT_EQ(ipv4_is_special(addr(c.a).data()), c.want) << c.a;
}

// Learned routes around the tunnel are in the crash journal while they exist: noted before
// the add, taken back when the add finds the route already there, at expiry and at the flush.
// Routes into the TUN go with it and are never written.
TEST_F(ListsDyn, JournalHoldsWhatIsInstalled) {
  const std::string tun = "jrd" + std::to_string(::getpid() % 100000);
  char path[RUN_FILE_PATH_MAX];
  ASSERT_EQ(run_file_path(tun.c_str(), "journal", path, sizeof path), 0);
  ASSERT_EQ(journal_open(tun.c_str()), 0);
  struct closer {
    ~closer() { journal_remove(); }
  } close_journal;
  const route_ctx ctx{tun.c_str(), "eth9", "198.18.1.254", "eth9", "", 1, 1};
  auto journal = [&] {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  auto learn_on = [&](const RoutingLists *l, const char *name, const char *a, std::uint32_t ttl) {
    auto b = addr(a);
    dyn_route_learn(l, &ctx, name, b.data(), lists_test::family_of(a), ttl);
  };
  Store black("bypass_domain=bank.test\n");
  Store white("mode=whitelist\nvpn_domain=example.test\n");
  CaptureStdout();
  learn_on(white.l, "www.example.test", "198.18.5.5", 300);
  learn_on(black.l, "www.bank.test", "203.0.113.10", 60);
  // The add now fails with the route already there, so the line noted before it is followed by its
  // retraction. The slot stays until its 300 s are over, with nothing installed.
  fake_.add_result = -EEXIST;
  learn_on(black.l, "www.bank.test", "203.0.113.11", 300);
  fake_.add_result = 0;
  learn_on(black.l, "www.bank.test", "2001:db8::10", 300);
  const std::string r10 = "route 4 203.0.113.10/32 198.18.1.254 eth9\n";
  const std::string r11 = "route 4 203.0.113.11/32 198.18.1.254 eth9\n";
  const std::string r6 = "route 6 2001:db8::10/128 - eth9\n";
  EXPECT_EQ(journal(), "+" + r10 + "+" + r11 + "-" + r11 + "+" + r6);
  fake_.now += 61 * S;
  dyn_routes_expire(black.l, &ctx);
  EXPECT_EQ(journal(), "+" + r10 + "+" + r11 + "-" + r11 + "+" + r6 + "-" + r10);
  dyn_routes_flush(&ctx);
  (void)GetCapturedStdout();
  EXPECT_EQ(journal(), "+" + r10 + "+" + r11 + "-" + r11 + "+" + r6 + "-" + r10 + "-" + r6);
}
