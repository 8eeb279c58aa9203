// The decision's two ways: the scan that defines it, and the index that gives
// lists_decide the scan's answers without scanning (a hash table of domains probed with
// each label suffix of the name, and sorted disjoint address ranges per kind and family).
#pragma once

#include "lists/lists.h"

namespace vpn {

// Builds (or rebuilds) the index from the store's entries; 0, or -1 when memory is
// short (the store then keeps deciding by scanning).
[[nodiscard]] int lists_index_build(RoutingLists *lists);
void lists_index_free(RoutingLists *lists);

// The decision by scanning every entry in array order.
[[nodiscard]] int lists_decide_linear(const RoutingLists *lists, const char *name, const std::uint8_t *address,
                                      int family);

}  // namespace vpn
