// The routing decision for one answered address. The scan over every entry in array
// order defines it; an index over the entries gives the same answers for a few hash
// probes and binary searches instead of a scan of up to 16384 entries.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lists/decision.h"
#include "lists/match.h"

namespace vpn {

namespace {

// Decides whether a destination goes direct or through the tunnel, from its name first and its
// address second. lists_decide uses the attached ListsIndex while its entry pointer and count
// still match the store, and otherwise hands over to lists_decide_linear. lists_index_build
// creates the index: build_domains fills an open-addressing hash table and build_ranges turns
// prefixes into merged intervals, which name_kinds and addr_listed then query. The index borrows
// the entry array, so entries changed in place under the same pointer and count need a rebuild
// before the next decision.
__extension__ typedef unsigned __int128 u128;

// Marks a free slot, so a real entry index must stay below this value.
constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

// One slot stands for all entries with the same domain text: their kinds are merged as bits, and
// entry only supplies the text to compare against.
struct DomainSlot {
  std::uint64_t hash;
  std::uint32_t entry;  // index of the first entry with this domain, or EMPTY
  std::uint32_t kinds;  // bit per ListKind holding this domain
};

struct Range {
  u128 lo;
  u128 hi;
};

// Owns r, which index_destroy frees. After merging, n may be smaller than the number of ranges
// allocated; a null r with n of 0 is an empty set.
struct RangeSet {
  Range *r = nullptr;
  std::size_t n = 0;
};

// Hashed from the last character towards the first, so that walking a name backwards
// yields the hash of every suffix on the way.
inline std::uint64_t hash_step(std::uint64_t h, char c) {
  // Folding case here keeps the hash in step with equal_nocase. The unsigned cast stops bytes
  // above 127 from being sign-extended into the upper hash bits.
  return (h ^ static_cast<unsigned char>(detail::ascii_lower(c))) * FNV_PRIME;
}

inline std::uint64_t hash_domain(const char *d, std::size_t n) {
  std::uint64_t h = FNV_OFFSET;
  for (std::size_t i = n; i > 0; --i) h = hash_step(h, d[i - 1]);
  return h;
}

// The bounded length also copes with a domain that fills its field without a terminator.
inline std::size_t entry_domain_len(const ListEntry &e) { return strnlen(e.domain, sizeof(e.domain)); }

inline bool is_domain_kind(std::uint32_t k) { return k == LIST_ZONE || k == LIST_BYPASS_DOMAIN || k == LIST_VPN_DOMAIN; }

u128 load_addr(const std::uint8_t *a, int family) {
  u128 v = 0;
  const int n = family == 4 ? 4 : 16;
  for (int i = 0; i < n; ++i) v = (v << 8) | a[i];
  return v;
}

// The scan: the first entry of the kind that matches, in array order.
int any_domain(const RoutingLists *l, std::uint32_t kind, const char *name) {
  for (std::size_t i = 0; i < l->count; ++i) {
    const ListEntry &e = l->entries[i];
    if (e.kind == kind && detail::domain_match_n(e.domain, entry_domain_len(e), name) != 0) return 1;
  }
  return 0;
}

int any_ip(const RoutingLists *l, std::uint32_t kind, const std::uint8_t *address, int family) {
  for (std::size_t i = 0; i < l->count; ++i) {
    if (l->entries[i].kind == kind && lists_ip_match(&l->entries[i], address, family) != 0) return 1;
  }
  return 0;
}

}  // namespace

// Owns slots and the range arrays but not entries. It comes zeroed from calloc, so index_destroy
// also works on a half-built one.
struct ListsIndex {
  const ListEntry *entries;
  std::size_t count;
  DomainSlot *slots;
  std::size_t mask;  // slot count - 1; slot count is a power of two
  RangeSet ranges[2][2];  // [bypass_ip, vpn_ip][IPv4, IPv6]
};

namespace {

void index_destroy(ListsIndex *ix) {
  if (ix == nullptr) return;
  std::free(ix->slots);
  for (auto &k : ix->ranges)
    for (auto &f : k) std::free(f.r);
  std::free(ix);
}

// Returns the merged kind bits of one exact domain, or 0. The loop has no bound of its own: it
// ends because build_domains leaves at least half of the slots empty.
std::uint32_t probe(const ListsIndex *ix, std::uint64_t h, const char *s, std::size_t n) {
  for (std::size_t i = static_cast<std::size_t>(h) & ix->mask;; i = (i + 1) & ix->mask) {
    const DomainSlot &sl = ix->slots[i];
    if (sl.entry == EMPTY) return 0;
    if (sl.hash == h) {
      const ListEntry &e = ix->entries[sl.entry];
      // Equal hashes do not prove equal names, so length and text are compared before the slot
      // counts as a hit.
      if (entry_domain_len(e) == n && detail::equal_nocase(e.domain, s, n)) return sl.kinds;
    }
  }
}

bool build_domains(ListsIndex *ix, const RoutingLists *l) {
  std::size_t want = 0;
  for (std::size_t i = 0; i < l->count; ++i)
    if (is_domain_kind(l->entries[i].kind)) ++want;
  // Doubling from 16 keeps the size a power of two, as the mask requires, and the table at most
  // half full: 20 domain entries need 40 slots and get 64.
  std::size_t cap = 16;
  while (cap < want * 2) cap *= 2;
  ix->slots = static_cast<DomainSlot *>(std::malloc(cap * sizeof(DomainSlot)));
  if (ix->slots == nullptr) return false;
  for (std::size_t i = 0; i < cap; ++i) ix->slots[i] = DomainSlot{0, EMPTY, 0};
  ix->mask = cap - 1;
  for (std::size_t i = 0; i < l->count; ++i) {
    const ListEntry &e = l->entries[i];
    if (!is_domain_kind(e.kind)) continue;
    const std::size_t n = entry_domain_len(e);
    if (n == 0) continue;  // an empty domain matches nothing
    const std::uint64_t h = hash_domain(e.domain, n);
    for (std::size_t j = static_cast<std::size_t>(h) & ix->mask;; j = (j + 1) & ix->mask) {
      DomainSlot &sl = ix->slots[j];
      if (sl.entry == EMPTY) {
        sl = DomainSlot{h, static_cast<std::uint32_t>(i), 1u << e.kind};
        break;
      }
      const ListEntry &o = l->entries[sl.entry];
      // A repeated domain only adds its kind bit to the existing slot; a different domain on the
      // same slot makes the loop step on to the next.
      if (sl.hash == h && entry_domain_len(o) == n && detail::equal_nocase(o.domain, e.domain, n)) {
        sl.kinds |= 1u << e.kind;
        break;
      }
    }
  }
  return true;
}

bool build_ranges(RangeSet *set, const RoutingLists *l, std::uint32_t kind, int family) {
  const unsigned bits = family == 4 ? 32 : 128;
  std::size_t n = 0;
  for (std::size_t i = 0; i < l->count; ++i) {
    const ListEntry &e = l->entries[i];
    // This condition must stay the same as the skip in the filling loop below, since it sizes the
    // array that loop writes. Prefixes longer than the address are left out.
    if (e.kind == kind && e.ip.family == family && e.ip.prefix <= bits) ++n;
  }
  if (n == 0) return true;
  set->r = static_cast<Range *>(std::malloc(n * sizeof(Range)));
  if (set->r == nullptr) return false;
  std::size_t k = 0;
  const u128 all = family == 4 ? u128{0xFFFFFFFFu} : ~u128{0};
  for (std::size_t i = 0; i < l->count; ++i) {
    const ListEntry &e = l->entries[i];
    if (e.kind != kind || e.ip.family != family || e.ip.prefix > bits) continue;
    const unsigned host = bits - e.ip.prefix;
    // Shifting a 128-bit value by 128 is undefined, so an IPv6 /0 gets its all-ones mask
    // separately.
    const u128 hostmask = host == 128 ? ~u128{0} : ((u128{1} << host) - 1);
    const u128 lo = load_addr(e.ip.addr, family) & all & ~hostmask;
    set->r[k++] = Range{lo, lo | (hostmask & all)};
  }
  std::sort(set->r, set->r + k, [](const Range &a, const Range &b) { return a.lo < b.lo; });
  std::size_t m = 0;
  for (std::size_t i = 0; i < k; ++i) {
    if (m > 0 && set->r[i].lo <= set->r[m - 1].hi) {
      if (set->r[i].hi > set->r[m - 1].hi) set->r[m - 1].hi = set->r[i].hi;
    } else {
      set->r[m++] = set->r[i];
    }
  }
  set->n = m;
  return true;
}

bool in_ranges(const RangeSet &set, u128 v) {
  // Last range starting at or below v.
  std::size_t lo = 0, hi = set.n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (set.r[mid].lo <= v) lo = mid + 1;
    else hi = mid;
  }
  // lo now counts the ranges that start at or below v. As ranges are disjoint, only the last of
  // these can contain it; 0 means v precedes them all.
  return lo > 0 && v <= set.r[lo - 1].hi;
}

// Bit per kind of every domain entry that the name equals or lies under.
std::uint32_t name_kinds(const ListsIndex *ix, const char *name) {
  const std::size_t l = detail::name_len(name);
  std::uint32_t kinds = 0;
  std::uint64_t h = FNV_OFFSET;
  for (std::size_t i = l; i > 0; --i) {
    h = hash_step(h, name[i - 1]);
    const std::size_t s = i - 1;
    // Probing only at label starts keeps badexample.com from matching an entry for example.com.
    if (s == 0 || name[s - 1] == '.') {
      kinds |= probe(ix, h, name + s, l - s);
      if ((kinds & (1u << LIST_ZONE)) != 0) break;  // zones decide before anything else
    }
  }
  return kinds;
}

bool addr_listed(const ListsIndex *ix, std::uint32_t kind, const std::uint8_t *address, int family) {
  const int k = kind == LIST_BYPASS_IP ? 0 : 1;
  if (family == 6 && detail::is_v4_mapped(address)) {
    address += 12;
    family = 4;
  }
  if (family != 4 && family != 6) return false;
  const RangeSet &set = ix->ranges[k][family == 4 ? 0 : 1];
  return set.n != 0 && in_ranges(set, load_addr(address, family));
}

}  // namespace

// Clearing the pointer sends later lists_decide calls to the scan and makes a second call
// harmless.
void lists_index_free(RoutingLists *lists) {
  if (lists == nullptr) return;
  index_destroy(lists->index);
  lists->index = nullptr;
}

int lists_index_build(RoutingLists *lists) {
  if (lists == nullptr) return -1;
  // The old index goes first, so a failed build leaves none attached rather than a stale one.
  lists_index_free(lists);
  auto *ix = static_cast<ListsIndex *>(std::calloc(1, sizeof(ListsIndex)));
  if (ix == nullptr) return -1;
  ix->entries = lists->entries;
  ix->count = lists->count;
  bool ok = build_domains(ix, lists);
  // This order fixes the first dimension of ranges and must agree with the k chosen in
  // addr_listed.
  const std::uint32_t kinds[2] = {LIST_BYPASS_IP, LIST_VPN_IP};
  for (int k = 0; ok && k < 2; ++k)
    for (int f = 0; ok && f < 2; ++f) ok = build_ranges(&ix->ranges[k][f], lists, kinds[k], f == 0 ? 4 : 6);
  if (!ok) {
    index_destroy(ix);
    return -1;
  }
  lists->index = ix;
  return 0;
}

// Zones win in both modes, then the mode's own domain kind, then the address. With no match, a
// whitelist goes direct and a blacklist uses the tunnel.
int lists_decide_linear(const RoutingLists *lists, const char *name, const std::uint8_t *address, int family) {
  if (lists_active(lists) == 0) return LISTS_VIA_TUNNEL;
  const bool white = lists->mode == LISTS_MODE_WHITELIST;
  if (name != nullptr && name[0] != '\0') {
    if (lists->count == 0) return white ? LISTS_DIRECT : LISTS_VIA_TUNNEL;
    if (any_domain(lists, LIST_ZONE, name) != 0) return LISTS_DIRECT;
    if (!white && any_domain(lists, LIST_BYPASS_DOMAIN, name) != 0) return LISTS_DIRECT;
    if (white && any_domain(lists, LIST_VPN_DOMAIN, name) != 0) return LISTS_VIA_TUNNEL;
  }
  if (!white) {
    if (address == nullptr) return LISTS_VIA_TUNNEL;
    return any_ip(lists, LIST_BYPASS_IP, address, family) != 0 ? LISTS_DIRECT : LISTS_VIA_TUNNEL;
  }
  if (address == nullptr) return LISTS_DIRECT;
  return any_ip(lists, LIST_VPN_IP, address, family) != 0 ? LISTS_VIA_TUNNEL : LISTS_DIRECT;
}

int lists_decide(const RoutingLists *lists, const char *name, const std::uint8_t *address, int family) {
  if (lists_active(lists) == 0) return LISTS_VIA_TUNNEL;
  const ListsIndex *ix = lists->index;
  // A replaced or resized entry array no longer fits the stored slot indexes, so the scan answers
  // instead.
  if (ix == nullptr || ix->entries != lists->entries || ix->count != lists->count)
    return lists_decide_linear(lists, name, address, family);
  const bool white = lists->mode == LISTS_MODE_WHITELIST;
  if (name != nullptr && name[0] != '\0') {
    if (lists->count == 0) return white ? LISTS_DIRECT : LISTS_VIA_TUNNEL;
    const std::uint32_t kinds = name_kinds(ix, name);
    // Zones must be tested first: name_kinds stops at a zone hit, so the other bits may be
    // incomplete by then.
    if ((kinds & (1u << LIST_ZONE)) != 0) return LISTS_DIRECT;
    if (!white && (kinds & (1u << LIST_BYPASS_DOMAIN)) != 0) return LISTS_DIRECT;
    if (white && (kinds & (1u << LIST_VPN_DOMAIN)) != 0) return LISTS_VIA_TUNNEL;
  }
  if (!white) {
    if (address == nullptr) return LISTS_VIA_TUNNEL;
    return addr_listed(ix, LIST_BYPASS_IP, address, family) ? LISTS_DIRECT : LISTS_VIA_TUNNEL;
  }
  if (address == nullptr) return LISTS_DIRECT;
  return addr_listed(ix, LIST_VPN_IP, address, family) ? LISTS_VIA_TUNNEL : LISTS_DIRECT;
}

}  // namespace vpn
