// The list store: growth, error reports, matching rules, the decision and the summary.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lists/lists.h"
#include "lists/lists_index.h"
#include "lists/match.h"

namespace vpn {

RoutingLists *lists_create() {
  auto *l = static_cast<RoutingLists *>(std::calloc(1, sizeof(RoutingLists)));
  if (l == nullptr) return nullptr;
  l->mode = LISTS_MODE_BLACKLIST;
  l->enabled = 1;
  return l;
}

void lists_free(RoutingLists *lists) {
  if (lists == nullptr) return;
  lists_index_free(lists);
  std::free(lists->entries);
  std::free(lists);
}

ListEntry *lists_new_entry(RoutingLists *lists, int line, ListsError *err) {
  if (lists == nullptr) {
    lists_set_error(err, line, "внутренняя ошибка: неверные аргументы");
    return nullptr;
  }
  if (lists->count >= LISTS_MAX_ENTRIES) {
    lists_set_error(err, line, "слишком много записей: максимум %u", static_cast<unsigned>(LISTS_MAX_ENTRIES));
    return nullptr;
  }
  if (lists->count == lists->capacity) {
    std::size_t cap = lists->capacity == 0 ? LISTS_INITIAL_CAPACITY : lists->capacity * 2;
    if (cap > LISTS_MAX_ENTRIES) cap = LISTS_MAX_ENTRIES;
    void *p = std::realloc(lists->entries, cap * sizeof(ListEntry));
    if (p == nullptr) {
      lists_set_error(err, line, "недостаточно памяти");
      return nullptr;
    }
    lists->entries = static_cast<ListEntry *>(p);
    lists->capacity = cap;
  }
  // The index describes the old entries only; decisions scan until it is rebuilt.
  lists_index_free(lists);
  ListEntry *e = &lists->entries[lists->count++];
  std::memset(e, 0, sizeof(*e));
  return e;
}

// A message cut to fit must not end inside a UTF-8 sequence: most of ours are Russian.
static void cut_at_char_boundary(char *msg, std::size_t n) {
  std::size_t i = n;
  std::size_t cont = 0;
  while (i > 0 && cont < 4 && (static_cast<unsigned char>(msg[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++cont;
  }
  if (i == 0) return;
  const auto lead = static_cast<unsigned char>(msg[i - 1]);
  std::size_t want = 0;
  if ((lead & 0xE0) == 0xC0) want = 2;
  else if ((lead & 0xF0) == 0xE0) want = 3;
  else if ((lead & 0xF8) == 0xF0) want = 4;
  if (want != 0 && cont + 1 < want) msg[i - 1] = '\0';
}

void lists_set_error(ListsError *err, int line, const char *fmt, ...) {
  if (err == nullptr) return;
  err->line = line;
  err->message[0] = '\0';
  if (fmt == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(err->message, sizeof(err->message), fmt, ap);
  va_end(ap);
  if (n < 0) {
    err->message[0] = '\0';
  } else if (static_cast<std::size_t>(n) >= sizeof(err->message)) {
    cut_at_char_boundary(err->message, sizeof(err->message) - 1);
  }
}

int lists_active(const RoutingLists *lists) {
  return lists != nullptr && lists->loaded != 0 && lists->enabled != 0 ? 1 : 0;
}

int lists_whitelist_active(const RoutingLists *lists) {
  return lists_active(lists) != 0 && lists->mode == LISTS_MODE_WHITELIST ? 1 : 0;
}

int lists_domain_match(const char *domain, const char *name) {
  if (domain == nullptr || name == nullptr) return 0;
  return detail::domain_match_n(domain, std::strlen(domain), name);
}

int lists_ip_match(const ListEntry *entry, const std::uint8_t *address, int family) {
  if (entry == nullptr || address == nullptr) return 0;
  if (entry->kind != LIST_BYPASS_IP && entry->kind != LIST_VPN_IP) return 0;
  const std::uint8_t *a = address;
  if (family == 6 && detail::is_v4_mapped(address)) {
    a = address + 12;
    family = 4;
  }
  if (family != entry->ip.family) return 0;
  const unsigned n = entry->ip.prefix;
  // A prefix longer than the family's address is malformed and would read past it.
  if (n > (family == 4 ? 32u : 128u)) return 0;
  if (std::memcmp(a, entry->ip.addr, n / 8) != 0) return 0;
  if (n % 8 != 0) {
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> (n % 8));
    if (((a[n / 8] ^ entry->ip.addr[n / 8]) & mask) != 0) return 0;
  }
  return 1;
}

static int any_domain(const RoutingLists *l, std::uint32_t kind, const char *name) {
  for (std::size_t i = 0; i < l->count; ++i) {
    const ListEntry &e = l->entries[i];
    if (e.kind == kind && detail::domain_match_n(e.domain, strnlen(e.domain, sizeof(e.domain)), name) != 0)
      return 1;
  }
  return 0;
}

static int any_ip(const RoutingLists *l, std::uint32_t kind, const std::uint8_t *address, int family) {
  for (std::size_t i = 0; i < l->count; ++i) {
    if (l->entries[i].kind == kind && lists_ip_match(&l->entries[i], address, family) != 0) return 1;
  }
  return 0;
}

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

std::size_t lists_count_kind(const RoutingLists *lists, std::uint32_t kind) {
  if (lists == nullptr) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < lists->count; ++i) n += lists->entries[i].kind == kind ? 1 : 0;
  return n;
}

std::size_t lists_size(const RoutingLists *lists) { return lists == nullptr ? 0 : lists->count; }

const ListEntry *lists_entry_at(const RoutingLists *lists, std::size_t index) {
  if (lists == nullptr || index >= lists->count) return nullptr;
  return &lists->entries[index];
}

const char *lists_mode_name(std::uint32_t mode) { return mode == LISTS_MODE_WHITELIST ? "whitelist" : "blacklist"; }

void lists_summary(const RoutingLists *lists, char *out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  if (lists == nullptr || lists->loaded == 0) {
    std::snprintf(out, size, "absent");
  } else if (lists->enabled == 0) {
    std::snprintf(out, size, "disabled");
  } else {
    std::snprintf(out, size, "mode=%s zones=%zu bypass_domains=%zu bypass_ips=%zu vpn_domains=%zu vpn_ips=%zu",
                  lists_mode_name(lists->mode), lists_count_kind(lists, LIST_ZONE),
                  lists_count_kind(lists, LIST_BYPASS_DOMAIN), lists_count_kind(lists, LIST_BYPASS_IP),
                  lists_count_kind(lists, LIST_VPN_DOMAIN), lists_count_kind(lists, LIST_VPN_IP));
  }
}

}  // namespace vpn
