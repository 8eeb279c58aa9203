// The list store: creation, growth by one zeroed entry, and what callers read from it.
#include <cstdlib>
#include <cstring>

#include "lists/decision.h"
#include "lists/lists.h"

namespace vpn {

// Keeps the entries in one growing array that the store owns, together with an index that any new
// entry discards. A new store is zeroed, so it has no entries and counts as inactive until loaded
// is set, even though enabled starts at 1. The readers accept a null store and treat it as empty
// or inactive.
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

// The returned pointer is good only until the next call, which may move the array.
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
    // Doubling is capped, so the last growth may be smaller; the count check above guarantees room
    // for one more.
    if (cap > LISTS_MAX_ENTRIES) cap = LISTS_MAX_ENTRIES;
    void *p = std::realloc(lists->entries, cap * sizeof(ListEntry));
    // The old array still belongs to the store, so a failure loses no entries.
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
  // realloc leaves added memory undefined.
  std::memset(e, 0, sizeof(*e));
  return e;
}

int lists_active(const RoutingLists *lists) {
  return lists != nullptr && lists->loaded != 0 && lists->enabled != 0 ? 1 : 0;
}

int lists_whitelist_active(const RoutingLists *lists) {
  return lists_active(lists) != 0 && lists->mode == LISTS_MODE_WHITELIST ? 1 : 0;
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

}  // namespace vpn
