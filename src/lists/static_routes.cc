// Kernel routes for the address entries of the lists, added once the tunnel is up and
// removed at exit: only those this program added.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lists/journal.h"
#include "lists/lists.h"

namespace vpn {

namespace {

// Bit i: we added the route of entry i. Main thread only.
std::bitset<LISTS_MAX_ENTRIES> g_installed;
// Bit i: we added an unreachable route for entry i (whitelist, a family the tunnel lacks).
std::bitset<LISTS_MAX_ENTRIES> g_blocked;

std::uint32_t route_kind(const RoutingLists *l) {
  return l->mode == LISTS_MODE_WHITELIST ? LIST_VPN_IP : LIST_BYPASS_IP;
}

}  // namespace

int static_route_apply(const RoutingLists *lists, const route_ctx *ctx, const ListEntry *entry, int add, int allow4,
                       int allow6, int quiet) {
  if (lists == nullptr || ctx == nullptr || entry == nullptr) return -EINVAL;
  const int family = entry->ip.family;
  if (family != 4 && family != 6) return -EINVAL;
  const char *dev = nullptr;
  const char *gw = nullptr;
  if (lists->mode == LISTS_MODE_WHITELIST) {
    const int allowed = family == 4 ? allow4 : allow6;
    if (allowed == 0 || ctx->tun_name == nullptr || ctx->tun_name[0] == '\0') return -ENODEV;
    dev = ctx->tun_name;
  } else {
    const char *ifn = family == 4 ? ctx->ext_if : ctx->ext6_if;
    const char *g = family == 4 ? ctx->ext_gw : ctx->ext6_gw;
    if (ifn == nullptr || ifn[0] == '\0') return -ENODEV;
    dev = ifn;
    gw = (g != nullptr && g[0] != '\0') ? g : nullptr;
  }
  // Written down before the route exists, taken back once it is gone or was never ours.
  // A route the journal cannot hold is still added: only a crash would leave it behind.
  if (add != 0) (void)journal_note_route(family, entry->ip.addr, entry->ip.prefix, gw, dev);
  const int r = add != 0 ? route_add(family, entry->ip.addr, entry->ip.prefix, gw, dev)
                         : route_del(family, entry->ip.addr, entry->ip.prefix, gw, dev);
  if ((add != 0) == (r != 0)) (void)journal_retract_route(family, entry->ip.addr, entry->ip.prefix, gw, dev);
  // -17: routed already; -19: no usable interface, a skip rather than a failure.
  if (r != 0 && r != -EEXIST && r != -ENODEV && quiet == 0) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (inet_ntop(family == 4 ? AF_INET : AF_INET6, entry->ip.addr, text, sizeof(text)) == nullptr)
      std::strcpy(text, "?");
    std::fprintf(stderr, "[lists] не удалось %s маршрут %s/%u через %s %s: %s\n", add != 0 ? "добавить" : "удалить",
                 text, static_cast<unsigned>(entry->ip.prefix), gw != nullptr ? gw : "dev", dev, std::strerror(-r));
  }
  return r;
}

void static_routes_add(const RoutingLists *lists, const route_ctx *ctx, int allow4, int allow6) {
  if (ctx == nullptr || lists_active(lists) == 0) return;
  g_installed.reset();
  g_blocked.reset();
  const std::uint32_t kind = route_kind(lists);
  if (lists_count_kind(lists, kind) == 0) return;
  int added = 0, skipped = 0, failed = 0;
  for (std::size_t i = 0; i < lists_size(lists); ++i) {
    const ListEntry *e = lists_entry_at(lists, i);
    if (e->kind != kind) continue;
    const int r = static_route_apply(lists, ctx, e, 1, allow4, allow6, 0);
    // Listed for the tunnel, but the tunnel does not carry this family: unreachable rather
    // than out through the old default route.
    if (r == -ENODEV && lists->mode == LISTS_MODE_WHITELIST && i < g_blocked.size() &&
        route_unreachable(ROUTE_MSG_NEW, e->ip.family, e->ip.addr, e->ip.prefix, 0) == 0)
      g_blocked.set(i);
    if (r == 0) {
      if (i < g_installed.size()) g_installed.set(i);
      ++added;
    } else if (r == -ENODEV || r == -EEXIST) {
      ++skipped;
    } else {
      ++failed;
    }
  }
  std::fprintf(stdout, "[lists] static routes: added=%d skipped=%d failed=%d\n", added, skipped, failed);
}

void static_routes_remove(const RoutingLists *lists, const route_ctx *ctx) {
  if (ctx == nullptr || lists_active(lists) == 0) return;
  const std::uint32_t kind = route_kind(lists);
  for (std::size_t i = 0; i < lists_size(lists) && i < g_installed.size(); ++i) {
    const ListEntry *e = lists_entry_at(lists, i);
    if (e->kind != kind) continue;
    if (g_blocked.test(i) && route_unreachable(ROUTE_MSG_DEL, e->ip.family, e->ip.addr, e->ip.prefix, 0) == 0)
      g_blocked.reset(i);
    if (!g_installed.test(i)) continue;
    if (static_route_apply(lists, ctx, e, 0, 1, 1, 1) == 0) g_installed.reset(i);
  }
}

}  // namespace vpn
