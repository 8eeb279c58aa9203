// Host routes learned from DNS answers and the resolver: a fixed table of 4096 slots
// shared by the main thread and the resolver thread under one mutex.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>
#include <mutex>

#include "lists/journal.h"
#include "lists/lists.h"
#include "lists/lists_testing.h"
#include "lists/match.h"

namespace vpn {

namespace {

constexpr std::size_t LOG_NAME_MAX = 127;
constexpr std::int64_t NS_PER_S = 1000000000;

int monotonic_ns(std::int64_t *now) {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
  *now = static_cast<std::int64_t>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
  return 0;
}

const dyn_route_ops DEFAULT_OPS = {route_add, route_del, monotonic_ns};

struct Table {
  std::mutex mu;
  DynRoute slots[DYN_ROUTE_SLOTS] = {};
  int accepting = 1;
  int error_reported4 = 0;
  int error_reported6 = 0;
  std::atomic<const dyn_route_ops *> ops{&DEFAULT_OPS};
};

Table &table() {
  static Table t;
  return t;
}

std::int64_t now_ns(const Table &t) {
  std::int64_t n = 0;
  if (t.ops.load()->clock(&n) != 0) n = 0;
  return n;
}

const char *decision_word(int d) { return d == LISTS_DIRECT ? "direct" : "vpn"; }

bool v6_must_stay_in_tunnel(const std::uint8_t *a) {
  static const std::uint8_t zero[16] = {};
  if (std::memcmp(a, zero, 16) == 0) return true;                         // ::
  if (std::memcmp(a, zero, 15) == 0 && a[15] == 1) return true;           // ::1
  if ((a[0] & 0xFE) == 0xFC) return true;                                 // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;                 // fe80::/10
  if (a[0] == 0xFF) return true;                                          // ff00::/8
  return detail::is_v4_mapped(a) && ipv4_is_special(a + 12) != 0;
}

// Whether a decision asks for a host route: whitelist routes what goes into the tunnel,
// blacklist what leaves it, and only public unicast destinations may leave.
bool wants_route(std::uint32_t mode, int decision, const std::uint8_t *address, int family) {
  if (mode == LISTS_MODE_WHITELIST) return decision == LISTS_VIA_TUNNEL;
  if (decision != LISTS_DIRECT) return false;
  return family == 4 ? ipv4_is_special(address) == 0 : !v6_must_stay_in_tunnel(address);
}

// The name as the log line shows it: cut, control bytes as dots, "?" when there is none.
void log_name(const char *name, char shown[LOG_NAME_MAX + 1]) {
  if (name == nullptr || name[0] == '\0') {
    std::strcpy(shown, "?");
    return;
  }
  const std::size_t n = strnlen(name, LOG_NAME_MAX);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    shown[i] = (c < 32 || c == 127) ? '.' : static_cast<char>(c);
  }
  shown[n] = '\0';
}

// The slot that holds this address, or null. Lock held.
DynRoute *find_address(Table &t, int family, const std::uint8_t key[16]) {
  for (DynRoute &s : t.slots)
    if (s.in_use != 0 && s.family == family && std::memcmp(s.address, key, 16) == 0) return &s;
  return nullptr;
}

// The slot a new address takes: the first free one, else the first expired one, else
// the one that expires soonest (the first of equals). Lock held.
DynRoute &slot_to_take(Table &t, std::int64_t now) {
  for (DynRoute &s : t.slots)
    if (s.in_use == 0) return s;
  for (DynRoute &s : t.slots)
    if (s.expiry <= now) return s;
  DynRoute *soonest = &t.slots[0];
  for (DynRoute &s : t.slots)
    if (s.expiry < soonest->expiry) soonest = &s;
  return *soonest;
}

// Removes the slot's route (if we made it) and frees the slot. Lock held.
void drop_slot(const route_ctx *ctx, DynRoute &s) {
  dyn_route_remove(ctx, &s);
  s = DynRoute{};
}

}  // namespace

int ipv4_is_special(const std::uint8_t a[4]) {
  if (a == nullptr) return 0;
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return 1;
  if (a[0] == 169 && a[1] == 254) return 1;
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return 1;
  if (a[0] == 192 && a[1] == 168) return 1;
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return 1;
  if (a[0] >= 224) return 1;
  return 0;
}

void dyn_route_remove(const route_ctx *ctx, const DynRoute *slot) {
  if (ctx == nullptr || slot == nullptr || slot->installed == 0) return;
  const char *gw = nullptr;
  const char *dev = nullptr;
  if (route_context_select(ctx, slot->family, slot->decision, &gw, &dev) != 0) return;
  const unsigned prefix = slot->family == 4 ? 32u : 128u;
  if (table().ops.load()->del(slot->family, slot->address, prefix, gw, dev) == 0)
    (void)journal_retract_route(slot->family, slot->address, prefix, gw, dev);
}

void dyn_route_learn(const RoutingLists *lists, const route_ctx *ctx, const char *name,
                     const std::uint8_t *address, int family, std::uint32_t ttl) {
  if (ctx == nullptr || address == nullptr || lists == nullptr || lists_active(lists) == 0) return;
  if (family != 4 && family != 6) return;
  const int decision = lists_decide(lists, name, address, family);
  if (!wants_route(lists->mode, decision, address, family)) return;
  const char *gw = nullptr;
  const char *dev = nullptr;
  if (route_context_select(ctx, family, decision, &gw, &dev) != 0) return;
  if (ttl < DYN_TTL_MIN_S) ttl = DYN_TTL_MIN_S;
  if (ttl > DYN_TTL_MAX_S) ttl = DYN_TTL_MAX_S;
  std::uint8_t key[16] = {};
  std::memcpy(key, address, family == 4 ? 4 : 16);
  char text[INET6_ADDRSTRLEN] = "?";
  if (inet_ntop(family == 4 ? AF_INET : AF_INET6, key, text, sizeof(text)) == nullptr) std::strcpy(text, "?");
  char shown[LOG_NAME_MAX + 1];
  log_name(name, shown);

  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  const std::int64_t now = now_ns(t);
  const std::int64_t expiry = now + static_cast<std::int64_t>(ttl) * NS_PER_S;
  if (t.accepting == 0) return;
  if (DynRoute *held = find_address(t, family, key); held != nullptr) {
    if (held->expiry < expiry) held->expiry = expiry;  // renewed quietly
    return;
  }
  DynRoute &s = slot_to_take(t, now);
  drop_slot(ctx, s);
  if (route_context_select(ctx, family, decision, &gw, &dev) != 0) return;
  const unsigned prefix = family == 4 ? 32u : 128u;
  // Before the route exists; taken back when it is not ours after all (one small append
  // each, under the table's lock like the kernel request itself).
  (void)journal_note_route(family, key, prefix, gw, dev);
  const int r = t.ops.load()->add(family, key, prefix, gw, dev);
  if (r != 0) (void)journal_retract_route(family, key, prefix, gw, dev);
  if (r != 0 && r != -EEXIST) {
    int &flag = family == 4 ? t.error_reported4 : t.error_reported6;
    if (flag == 0) {
      std::fprintf(stderr, "[lists] dns route %s (%s): %s\n", text, decision_word(decision), std::strerror(-r));
      flag = 1;
    }
    return;
  }
  s.in_use = 1;
  s.family = static_cast<std::uint8_t>(family);
  s.decision = static_cast<std::uint8_t>(decision);
  s.installed = r == 0 ? 1 : 0;
  std::memcpy(s.address, key, 16);
  s.expiry = expiry;
  std::fprintf(stdout, "[lists] dns: %s -> %s %s ttl=%u\n", shown, text, decision_word(decision), ttl);
}

void dyn_routes_expire(const RoutingLists *lists, const route_ctx *ctx) {
  if (lists == nullptr || ctx == nullptr || lists_active(lists) == 0) return;
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  const std::int64_t now = now_ns(t);
  if (t.accepting == 0) return;
  for (DynRoute &s : t.slots)
    if (s.in_use != 0 && s.expiry <= now) drop_slot(ctx, s);
}

void dyn_routes_flush(const route_ctx *ctx) {
  if (ctx == nullptr) return;
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.accepting = 0;
  for (DynRoute &s : t.slots)
    if (s.in_use != 0) drop_slot(ctx, s);
}

void dyn_routes_set_ops(const dyn_route_ops *ops) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.ops.store(ops != nullptr ? ops : &DEFAULT_OPS);
}

void dyn_routes_reset() {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (DynRoute &s : t.slots) s = DynRoute{};
  t.accepting = 1;
  t.error_reported4 = 0;
  t.error_reported6 = 0;
}

DynRoute dyn_routes_slot(std::size_t i) {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return i < DYN_ROUTE_SLOTS ? t.slots[i] : DynRoute{};
}

std::size_t dyn_routes_in_use() {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::size_t n = 0;
  for (const DynRoute &s : t.slots) n += s.in_use != 0 ? 1 : 0;
  return n;
}

}  // namespace vpn

