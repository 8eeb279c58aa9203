// Background resolver: every RESOLVE_PERIOD_S seconds it looks up the listed domains of
// the mode and hands each address to the dynamic route table.
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "lists/lists.h"
#include "lists/lists_testing.h"

namespace vpn {

namespace {

// Runs one detached thread that resolves the domains of the current mode's kind and feeds their
// addresses to dyn_route_learn. resolver_start fills g_resolver and creates the thread,
// resolver_stop raises a flag that the thread polls, and running drops to 0 when it ends. The list
// is kept by pointer, so it must outlive the thread. After a stop, a new start needs
// resolver_reset, which takes effect only once running is 0.
struct ResolverState {
  const RoutingLists *lists = nullptr;
  route_ctx ctx{};
  // Written by the main thread, polled by the resolver thread.
  std::atomic<int> stop{0};
  std::atomic<int> started{0};
  std::atomic<int> running{0};
};

ResolverState g_resolver;

std::uint32_t resolved_kind(const RoutingLists *l) {
  return l->mode == LISTS_MODE_WHITELIST ? LIST_VPN_DOMAIN : LIST_BYPASS_DOMAIN;
}

bool stopping() { return g_resolver.stop.load() != 0; }

// A name that fails to resolve is skipped until the next round. The stop flag is checked between
// names and between addresses, but a getaddrinfo call in progress has to finish first.
void resolve_round(const RoutingLists *lists, const route_ctx *ctx) {
  const std::uint32_t kind = resolved_kind(lists);
  const std::size_t count = lists_size(lists);
  for (std::size_t i = 0; i < count && !stopping(); ++i) {
    const ListEntry *e = lists_entry_at(lists, i);
    if (e == nullptr || e->kind != kind) continue;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type yields one result per address rather than one per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *res = nullptr;
    if (getaddrinfo(e->domain, nullptr, &hints, &res) != 0) continue;
    for (const addrinfo *a = res; a != nullptr && !stopping(); a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
        dyn_route_learn(lists, ctx, e->domain, reinterpret_cast<const std::uint8_t *>(&sin->sin_addr), 4,
                        RESOLVE_TTL_S);
      } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
        dyn_route_learn(lists, ctx, e->domain, sin6->sin6_addr.s6_addr, 6, RESOLVE_TTL_S);
      }
    }
    freeaddrinfo(res);
  }
}

void *resolver_thread(void *) {
  while (!stopping()) {
    resolve_round(g_resolver.lists, &g_resolver.ctx);
    // Sleeps in one-second steps so that a stop is noticed within about a second.
    for (unsigned s = 0; s < RESOLVE_PERIOD_S && !stopping(); ++s) {
      timespec one{1, 0};
      nanosleep(&one, nullptr);
    }
  }
  g_resolver.running.store(0);
  return nullptr;
}

}  // namespace

// Returns 1 when started, 0 when there is nothing to do or a start has already happened, -1 when
// the thread cannot be created.
int resolver_start(const RoutingLists *lists, const route_ctx *ctx) {
  if (g_resolver.started.load() != 0 || lists == nullptr || ctx == nullptr || lists_active(lists) == 0) return 0;
  if (lists_count_kind(lists, resolved_kind(lists)) == 0) return 0;
  g_resolver.lists = lists;
  g_resolver.ctx = *ctx;
  g_resolver.stop.store(0);
  // Set before the thread exists; set afterwards, it could overwrite the 0 of a thread that ended
  // quickly.
  g_resolver.running.store(1);
  pthread_t th;
  if (pthread_create(&th, nullptr, resolver_thread, nullptr) != 0) {
    g_resolver.running.store(0);
    std::fprintf(stderr, "[lists] не удалось запустить resolver-поток\n");
    return -1;
  }
  pthread_detach(th);
  g_resolver.started.store(1);
  return 1;
}

void resolver_stop() { g_resolver.stop.store(1); }

int resolver_running() { return g_resolver.running.load(); }

void resolver_reset() {
  if (g_resolver.running.load() != 0) return;
  g_resolver.started.store(0);
  g_resolver.stop.store(0);
}

}  // namespace vpn
