/*
 * Turns CLOCK_MONOTONIC into whole milliseconds and hands that reader out as a ServerClock, with a
 * null arg it ignores.
 */
#include "server/clock.h"

#include <time.h>

namespace vpn {

namespace {

std::uint64_t monotonic_ms(void *) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

ServerClock server_monotonic_clock() { return ServerClock{monotonic_ms, nullptr}; }

}  // namespace vpn
