// Seams for tests of the dynamic route table and the resolver thread: a replacement
// for the kernel route calls and the clock, and ways to start again from a clean table.
#pragma once

#include <cstdint>

#include "lists/lists.h"

namespace vpn {

struct dyn_route_ops {
  int (*add)(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway, const char *dev);
  int (*del)(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway, const char *dev);
  // Stores CLOCK_MONOTONIC nanoseconds; returns 0, or -1 when it cannot be read.
  int (*clock)(std::int64_t *now_ns);
};

// Null restores route_add, route_del and the monotonic clock.
void dyn_routes_set_ops(const dyn_route_ops *ops);
// Empties the table, accepts again and clears the error flags.
void dyn_routes_reset();
// Copy of one slot, taken under the table's lock.
[[nodiscard]] DynRoute dyn_routes_slot(std::size_t i);
[[nodiscard]] std::size_t dyn_routes_in_use();

// 1 while the resolver thread is alive.
[[nodiscard]] int resolver_running();
// Forgets a resolver that has ended, so a later resolver_start starts again.
void resolver_reset();

}  // namespace vpn
