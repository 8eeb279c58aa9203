#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "server/seen_keys.h"

namespace vpn {
namespace {

// Distinct keys from a counter; the filter hashes them with a key of its own.
void key_of(std::uint32_t n, std::uint8_t out[32]) {
  std::memset(out, 0xA5, 32);
  std::memcpy(out, &n, sizeof n);
}

TEST(SeenKeys, ARecordedKeyIsRefusedAfterTwentyThousandNewerOnes) {
  SeenKeys seen;
  std::uint8_t replayed[32], k[32];
  key_of(0, replayed);
  ASSERT_EQ(seen.remember(replayed), 1);
  EXPECT_EQ(seen.remember(replayed), 0);
  // Every newer key is new to the filter: at this load a false refusal has a chance of
  // about 1e-23, so one here is a fault, not bad luck.
  const std::uint32_t newer = 20000;
  for (std::uint32_t n = 1; n <= newer; ++n) {
    key_of(n, k);
    ASSERT_EQ(seen.remember(k), 1) << n;
  }
  EXPECT_EQ(seen.remember(replayed), 0);
  // And none of them is ever taken for new again.
  for (std::uint32_t n = 1; n <= newer; ++n) {
    key_of(n, k);
    ASSERT_EQ(seen.remember(k), 0) << n;
  }
}

}  // namespace
}  // namespace vpn
