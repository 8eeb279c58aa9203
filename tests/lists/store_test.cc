// List store: matching rules, decisions, summary, and the index against the scan.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lists/decision.h"
#include "lists/lists.h"
#include "lists_helpers.h"

using namespace vpn;
using lists_test::addr;
using lists_test::family_of;
using lists_test::Store;

TEST(ListsStore, DomainMatchTable) {
  struct Case {
    const char *domain, *name;
    int want;
  } cases[] = {
      {"b.c", "b.c", 1},   {"b.c", "a.b.c", 1},  {"b.c", "A.B.C.", 1}, {"b.c", "b.c..", 1},
      {"b.c", "ab.c", 0},  {"xb.c", "b.c", 0},   {"b.c", "xb.c", 0},   {"ru", "yandex.ru", 1},
      {"ru", "ru.com", 0}, {"", "b.c", 0},       {"b.c", "", 0},       {"b.c", "...", 0},
      {"B.C", "b.c", 1},   {"a.b.c", "b.c", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lists_domain_match(c.domain, c.name), c.want) << c.domain << " vs " << c.name;
  EXPECT_EQ(lists_domain_match(nullptr, "b.c"), 0);
  EXPECT_EQ(lists_domain_match("b.c", nullptr), 0);
}

// Builds an entry by hand, without the parser. Host bits and prefix lengths therefore reach the
// matcher unchecked.
static ListEntry ip_entry(std::uint32_t kind, const char *a, unsigned prefix) {
  ListEntry e{};
  e.kind = kind;
  e.ip.family = static_cast<std::uint8_t>(family_of(a));
  e.ip.prefix = static_cast<std::uint8_t>(prefix);
  auto b = addr(a);
  std::memcpy(e.ip.addr, b.data(), 16);
  return e;
}

TEST(ListsStore, IpMatchTable) {
  struct Case {
    const char *entry;
    unsigned prefix;
    const char *address;
    int want;
  } cases[] = {
      {"192.0.2.0", 24, "192.0.2.1", 1},         {"192.0.2.0", 24, "192.0.3.1", 0},
      {"192.0.2.0", 24, "::ffff:192.0.2.1", 1},  {"0.0.0.0", 0, "203.0.113.9", 1},
      {"0.0.0.0", 0, "2001:db8::1", 0},          {"172.16.0.0", 12, "172.31.255.255", 1},
      {"172.16.0.0", 12, "172.32.0.0", 0},       {"2001:db8::", 32, "2001:db8:ffff::1", 1},
      {"2001:db8::", 33, "2001:db8:8000::1", 0}, {"::", 0, "2001:db8::1", 1},
      {"198.18.0.5", 32, "198.18.0.5", 1},       {"198.18.0.5", 32, "198.18.0.4", 0},
  };
  for (const auto &c : cases) {
    ListEntry e = ip_entry(LIST_BYPASS_IP, c.entry, c.prefix);
    auto a = addr(c.address);
    EXPECT_EQ(lists_ip_match(&e, a.data(), family_of(c.address)), c.want) << c.entry << "/" << c.prefix << " vs "
                                                                           << c.address;
  }
  // The address part of this entry is all zero, just like the address asked for. It still must not
  // match, because a zone has no address.
  ListEntry zone{};
  zone.kind = LIST_ZONE;
  auto a = addr("0.0.0.0");
  EXPECT_EQ(lists_ip_match(&zone, a.data(), 4), 0);
  // A malformed prefix longer than the address never matches (and never reads past it).
  ListEntry bad = ip_entry(LIST_VPN_IP, "10.0.0.0", 40);
  EXPECT_EQ(lists_ip_match(&bad, a.data(), 4), 0);
}

// Even an empty text yields a loaded, active list with three zones that go direct. The names also
// test upper case, a trailing dot and the punycode zone.
TEST(ListsStore, BuiltinZonesOnly) {
  Store s("");
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(lists_active(s.l), 1);
  EXPECT_EQ(lists_whitelist_active(s.l), 0);
  auto a = addr("203.0.113.7");
  for (const char *name : {"mail.ru", "x.SU.", "xn--80ak6aa92e.xn--p1ai"})
    EXPECT_EQ(lists_decide(s.l, name, a.data(), 4), LISTS_DIRECT) << name;
  EXPECT_EQ(lists_decide(s.l, "example.com", a.data(), 4), LISTS_VIA_TUNNEL);
  char buf[256];
  lists_summary(s.l, buf, sizeof(buf));
  EXPECT_STREQ(buf, "mode=blacklist zones=3 bypass_domains=0 bypass_ips=0 vpn_domains=0 vpn_ips=0");
}

// Each row is decided twice, by the index and by the linear scan, and both must agree with the
// table. In blacklist mode a match means direct and the default is the tunnel. In whitelist mode
// it is the other way round, except that zones still go direct and are looked at before the listed
// domains.
TEST(ListsStore, DecisionTable) {
  struct Case {
    const char *text, *name, *address;
    int want;
  } cases[] = {
      // blacklist
      {"bypass_domain=b.c", "b.c.", "203.0.113.1", LISTS_DIRECT},
      {"bypass_domain=xb.c", "b.c", "203.0.113.1", LISTS_VIA_TUNNEL},
      {"bypass_domain=b.c", "xb.c", "203.0.113.1", LISTS_VIA_TUNNEL},
      {"bypass_ip=192.0.2.0/24", "other.test", "::ffff:192.0.2.1", LISTS_DIRECT},
      {"bypass_ip=0.0.0.0/0", "any.test", "203.0.113.200", LISTS_DIRECT},
      {"bypass_ip=0.0.0.0/0", "any.test", "2001:db8::1", LISTS_VIA_TUNNEL},
      {"bypass_ip=0.0.0.0/0", nullptr, nullptr, LISTS_VIA_TUNNEL},
      {"bypass_ip=0.0.0.0/0", "", "198.51.100.1", LISTS_DIRECT},
      {"bypass_zone=corp.test", "a.corp.test", "203.0.113.1", LISTS_DIRECT},
      // whitelist
      {"mode=whitelist\nvpn_domain=shop.ru", "shop.ru", "203.0.113.1", LISTS_DIRECT},
      // The zone decides by name first; the vpn_ip works through its static route only.
      {"mode=whitelist\nvpn_domain=shop.ru\nvpn_ip=203.0.113.0/24", "shop.ru", "203.0.113.1", LISTS_DIRECT},
      {"mode=whitelist\nvpn_domain=shop.ru\nvpn_ip=203.0.113.0/24", nullptr, "203.0.113.1", LISTS_VIA_TUNNEL},
      {"mode=whitelist\nvpn_domain=b.c", "www.B.C", "203.0.113.1", LISTS_VIA_TUNNEL},
      {"mode=whitelist\nvpn_domain=b.c", "xb.c", "203.0.113.1", LISTS_DIRECT},
      {"mode=whitelist\nvpn_domain=b.c", "b.c", nullptr, LISTS_VIA_TUNNEL},
      {"mode=whitelist\nvpn_domain=b.c", "d.e", nullptr, LISTS_DIRECT},
      {"mode=whitelist\nbypass_zone=b.c\nvpn_domain=a.b.c", "a.b.c", "203.0.113.1", LISTS_DIRECT},
      {"mode=whitelist\nvpn_ip=2001:db8::/32", nullptr, "2001:db8::9", LISTS_VIA_TUNNEL},
      // switched off: no effect at all
      {"enabled=off\nbypass_domain=b.c", "b.c", "203.0.113.1", LISTS_VIA_TUNNEL},
      {"enabled=0\nmode=whitelist\nvpn_ip=1.2.3.4", "x.test", "1.2.3.5", LISTS_VIA_TUNNEL},
  };
  // A fresh store per row keeps entries and mode from carrying over.
  for (const auto &c : cases) {
    Store s(c.text);
    ASSERT_EQ(s.rc, 0) << c.text << ": " << s.err.message;
    // Without an address the family has no meaning. 4 only fills the argument.
    const int fam = c.address != nullptr ? family_of(c.address) : 4;
    auto a = c.address != nullptr ? addr(c.address) : std::array<std::uint8_t, 16>{};
    const std::uint8_t *ap = c.address != nullptr ? a.data() : nullptr;
    EXPECT_EQ(lists_decide(s.l, c.name, ap, fam), c.want) << c.text << " / " << (c.name ? c.name : "(null)");
    EXPECT_EQ(lists_decide_linear(s.l, c.name, ap, fam), c.want) << c.text;
  }
  // Without a store the tunnel is the default, as with lists that are switched off.
  EXPECT_EQ(lists_decide(nullptr, "b.c", nullptr, 4), LISTS_VIA_TUNNEL);
}

TEST(ListsStore, NotLoadedOrEmptyStore) {
  RoutingLists *l = lists_create();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(lists_active(l), 0);
  // The built-in zones are not there yet: they come with parsing, not with lists_create, so
  // mail.ru is not sent direct.
  EXPECT_EQ(lists_decide(l, "mail.ru", nullptr, 4), LISTS_VIA_TUNNEL);
  char buf[32];
  lists_summary(l, buf, sizeof(buf));
  EXPECT_STREQ(buf, "absent");
  // Loaded by hand with no entries at all.
  l->loaded = 1;
  // With no entries only the default of the mode is left: tunnel for blacklist, and direct for
  // whitelist just below.
  EXPECT_EQ(lists_decide(l, "x.test", nullptr, 4), LISTS_VIA_TUNNEL);
  l->mode = LISTS_MODE_WHITELIST;
  EXPECT_EQ(lists_decide(l, "x.test", nullptr, 4), LISTS_DIRECT);
  EXPECT_EQ(lists_entry_at(l, 0), nullptr);
  lists_free(l);
  lists_free(nullptr);
  EXPECT_EQ(lists_size(nullptr), 0u);
  EXPECT_EQ(lists_count_kind(nullptr, LIST_ZONE), 0u);
}

TEST(ListsStore, SummaryAndAccessors) {
  Store s("bypass_zone=corp.test\nbypass_domain=a.test b.test\nbypass_ip=198.18.0.0/15\n");
  ASSERT_EQ(s.rc, 0);
  char buf[256];
  lists_summary(s.l, buf, sizeof(buf));
  // The fourth zone is corp.test, next to the three built in. Together with two domains and one
  // prefix that makes the seven entries checked below.
  EXPECT_STREQ(buf, "mode=blacklist zones=4 bypass_domains=2 bypass_ips=1 vpn_domains=0 vpn_ips=0");
  EXPECT_EQ(lists_size(s.l), 7u);
  EXPECT_NE(lists_entry_at(s.l, 6), nullptr);
  EXPECT_EQ(lists_entry_at(s.l, 7), nullptr);  // index == count
  EXPECT_STREQ(lists_mode_name(1), "whitelist");
  EXPECT_STREQ(lists_mode_name(0), "blacklist");
  // An unknown mode number is shown as blacklist.
  EXPECT_STREQ(lists_mode_name(7), "blacklist");
  // Eight bytes hold seven characters and the terminator, so the summary is cut after "mode=bl".
  char small[8];
  lists_summary(s.l, small, sizeof(small));
  EXPECT_STREQ(small, "mode=bl");
  char untouched[4] = "xyz";
  // With size 0 not even a terminator may be written.
  lists_summary(s.l, untouched, 0);
  EXPECT_STREQ(untouched, "xyz");
  lists_summary(s.l, nullptr, 10);

  Store off("enabled=no\n");
  lists_summary(off.l, buf, sizeof(buf));
  EXPECT_STREQ(buf, "disabled");
  EXPECT_EQ(lists_active(off.l), 0);
}

// Fills the store to its limit one entry at a time. Each entry must come back cleared, also after
// the array has grown.
TEST(ListsStore, GrowthAndEntryLimit) {
  RoutingLists *l = lists_create();
  ListsError err{};
  for (std::size_t i = 0; i < LISTS_MAX_ENTRIES; ++i) {
    ListEntry *e = lists_new_entry(l, 1, &err);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->kind, 0u);
    EXPECT_EQ(e->domain[0], '\0');
    e->kind = LIST_BYPASS_IP;
    e->ip.family = 4;
    e->ip.prefix = 32;
  }
  // Growth ends exactly at the limit and does not reserve room beyond it.
  EXPECT_EQ(l->capacity, LISTS_MAX_ENTRIES);
  // One entry too many gives null, and the line number passed in is handed on in the error.
  EXPECT_EQ(lists_new_entry(l, 42, &err), nullptr);
  EXPECT_EQ(err.line, 42);
  EXPECT_STREQ(err.message, "слишком много записей: максимум 16384");
  lists_free(l);
}

TEST(ListsStore, ErrorMessageCutAtCharacterBoundary) {
  ListsError err{};
  std::string cyr;
  for (int i = 0; i < 120; ++i) cyr += "д";  // two bytes each
  // The text is 240 bytes long, and 191 bytes fit. The 191st would be the first half of a letter,
  // so the cut falls at 190, which is 95 whole letters.
  lists_set_error(&err, 3, "%s", cyr.c_str());
  EXPECT_EQ(err.line, 3);
  EXPECT_EQ(std::strlen(err.message), 190u);  // 191 would split a letter
  EXPECT_EQ(std::string(err.message), cyr.substr(0, 190));
  // The single-byte "a" shifts the letters by one: 1 + 95 * 2 = 191, so the full length can be
  // used.
  lists_set_error(&err, 1, "a%s", cyr.c_str());
  EXPECT_EQ(std::strlen(err.message), 191u);
  std::string three;
  for (int i = 0; i < 70; ++i) three += "€";  // three bytes each
  lists_set_error(&err, 1, "%s", three.c_str());
  // 63 characters of three bytes make 189. The two bytes left over cannot hold another one.
  EXPECT_EQ(std::strlen(err.message), 189u);
  lists_set_error(nullptr, 1, "ignored");
}

// The index must decide exactly as the scan over the entries does.
namespace {

// "xb" and "bru" end in other labels: a match must start at a label boundary.
const char *const kLabels[] = {"a",   "b",   "ru",   "su", "com", "example", "xn--p1ai",
                               "b-c", "x_y", "test", "xb", "bru"};

// Joins one to four labels from the small set above, so that listed domains and queried names
// often share endings. With vary_case about a quarter of the letters become upper case.
std::string random_domain(std::mt19937 &rng, bool vary_case) {
  std::uniform_int_distribution<int> nlabels(1, 4), pick(0, static_cast<int>(std::size(kLabels)) - 1), coin(0, 3);
  std::string d;
  const int n = nlabels(rng);
  for (int i = 0; i < n; ++i) {
    if (i > 0) d += '.';
    d += kLabels[pick(rng)];
  }
  if (vary_case)
    for (char &c : d)
      if (coin(rng) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return d;
}

void random_address(std::mt19937 &rng, int family, std::uint8_t out[16]) {
  // Few distinct values per byte, so that prefixes and addresses meet often.
  static const std::uint8_t bytes[] = {0, 1, 10, 128, 192, 255};
  std::uniform_int_distribution<int> pick(0, 5);
  // Clears all 16 bytes, so that an IPv4 address is followed by zeros.
  std::memset(out, 0, 16);
  const int n = family == 4 ? 4 : 16;
  for (int i = 0; i < n; ++i) out[i] = bytes[pick(rng)];
}

}  // namespace

TEST(ListsStore, IndexDecidesLikeTheScan) {
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> kind_d(0, 4), count_d(0, 60), coin(0, 1), fam_d(0, 2), dots(0, 2);
  for (int round = 0; round < 300; ++round) {
    RoutingLists *l = lists_create();
    l->loaded = 1;
    l->mode = coin(rng) != 0 ? LISTS_MODE_WHITELIST : LISTS_MODE_BLACKLIST;
    // May be 0, so that stores without entries are compared as well.
    const int n = count_d(rng);
    for (int i = 0; i < n; ++i) {
      ListEntry *e = lists_new_entry(l, 1, nullptr);
      ASSERT_NE(e, nullptr);
      // The two address kinds fill in the prefix. The others fill in a domain.
      e->kind = static_cast<std::uint32_t>(kind_d(rng));
      if (e->kind == LIST_BYPASS_IP || e->kind == LIST_VPN_IP) {
        const int fam = coin(rng) != 0 ? 4 : 6;
        e->ip.family = static_cast<std::uint8_t>(fam);
        std::uniform_int_distribution<int> pfx(0, fam == 4 ? 32 : 128);
        e->ip.prefix = static_cast<std::uint8_t>(pfx(rng));
        random_address(rng, fam, e->ip.addr);  // host bits left set on purpose
      } else {
        const std::string d = random_domain(rng, true);
        std::memcpy(e->domain, d.c_str(), d.size() + 1);
      }
    }
    // Built only now, because the loop writes kind and value after lists_new_entry has returned.
    // An index made earlier would have seen cleared entries.
    ASSERT_EQ(lists_index_build(l), 0);
    for (int q = 0; q < 400; ++q) {
      // About half of the names are empty. With the dots added they become "", "." or "..", none
      // of which may match a domain.
      std::string name = coin(rng) != 0 ? random_domain(rng, true) : std::string();
      name.append(static_cast<std::size_t>(dots(rng)), '.');
      std::uint8_t a[16];
      // One third each: plain IPv4, random IPv6, and IPv6 that wraps an IPv4 address.
      const int f = fam_d(rng);
      const int fam = f == 0 ? 4 : 6;
      random_address(rng, fam, a);
      if (f == 2) {  // IPv4-mapped IPv6
        std::uint8_t v4[16];
        random_address(rng, 4, v4);
        // The mapped form is ten zero bytes, two bytes of 0xFF and then the four IPv4 bytes.
        std::memset(a, 0, 10);
        a[10] = a[11] = 0xFF;
        std::memcpy(a + 12, v4, 4);
      }
      // The address is left out in about one query in 14: when q is a multiple of 7 and the coin
      // shows 0.
      const std::uint8_t *ap = coin(rng) != 0 || q % 7 != 0 ? a : nullptr;
      // The linear scan is the reference here: no expected values are worked out, only agreement
      // is required.
      ASSERT_EQ(lists_decide(l, name.c_str(), ap, fam), lists_decide_linear(l, name.c_str(), ap, fam))
          << "round " << round << " name '" << name << "'";
    }
    lists_free(l);
  }
}

TEST(ListsStore, IndexFollowsNewEntries) {
  Store s("bypass_domain=a.test\n");
  ASSERT_EQ(s.rc, 0);
  auto a = addr("203.0.113.1");
  // This decision comes before the new entry on purpose: it uses the index of the parsed list,
  // which then has to go stale.
  EXPECT_EQ(lists_decide(s.l, "b.test", a.data(), 4), LISTS_VIA_TUNNEL);
  ListEntry *e = lists_new_entry(s.l, 0, nullptr);
  ASSERT_NE(e, nullptr);
  // The kind and domain are written through the returned pointer, after lists_new_entry is done.
  // The index can therefore be renewed only at the next decision, not during that call.
  e->kind = LIST_BYPASS_DOMAIN;
  std::strcpy(e->domain, "b.test");
  // An entry added after the parse is seen at once: the stale index is dropped.
  EXPECT_EQ(lists_decide(s.l, "b.test", a.data(), 4), LISTS_DIRECT);
}
