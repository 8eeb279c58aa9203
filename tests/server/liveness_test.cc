/*
 * Checks server_liveness on a table of interval and timeout pairs, first against exact socket
 * settings, then against the bounds that must hold for every pair, including those clamped to the
 * kernel's ranges.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "server/liveness.h"

namespace vpn {
namespace {

TEST(Liveness, APeerThatStopsAnsweringFailsWithinIntervalPlusTimeout) {
  struct Case {
    std::uint32_t interval, timeout;
    ServerLiveness want;
  } cases[] = {
      {1, 3, {1, 1, 3, 3000}},
      {2, 4, {2, 1, 4, 4000}},
      {25, 75, {25, 8, 9, 75000}},
      {10, 2, {10, 1, 2, 2000}},
      // The kernel's ranges: 32767 s for the keep-alive times, 127 probes.
      {1, 1000000, {1, 1, 127, 1000000000}},
      {1000000, 1, {32767, 1, 1, 1000}},
      {1000000, 1000000, {32767, 32767, 30, 1000000000}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.interval) + "," + std::to_string(k.timeout));
    const ServerLiveness l = server_liveness(k.interval, k.timeout);
    EXPECT_EQ(l.idle_s, k.want.idle_s);
    EXPECT_EQ(l.probe_interval_s, k.want.probe_interval_s);
    EXPECT_EQ(l.probes, k.want.probes);
    EXPECT_EQ(l.user_timeout_ms, k.want.user_timeout_ms);
    // The bounds the rule rests on (liveness.h).
    const std::uint64_t limit = std::uint64_t{k.interval} + k.timeout;
    EXPECT_LE(static_cast<std::uint64_t>(l.idle_s), k.interval);
    EXPECT_LE(static_cast<std::uint32_t>(l.probe_interval_s), std::min(k.interval, k.timeout));
    // The last probe's wait ends at this sum, so it is how long a silent peer on an idle
    // connection can last: for 25,75 it is 25 + 9 * 8 = 97 s, within the limit of 100.
    EXPECT_LE(static_cast<std::uint64_t>(l.idle_s) + std::uint64_t(l.probes) * std::uint64_t(l.probe_interval_s),
              limit);
    // Covers sent data that stays unacknowledged; the product is taken in 64 bits because a
    // timeout above 4294967 s would wrap in 32.
    EXPECT_LE(std::uint64_t{l.user_timeout_ms}, std::uint64_t{k.timeout} * 1000u);
  }
}

}  // namespace
}  // namespace vpn
