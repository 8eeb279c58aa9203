#include <gtest/gtest.h>

#include <cstdint>

#include "server/seen_keys.h"

namespace vpn {
namespace {

TEST(SeenKeys, ASecondCopyIsRefusedAndTheOldestIsForgotten) {
  SeenKeys seen(2);
  std::uint8_t a[32] = {1}, b[32] = {2}, c[32] = {3};
  EXPECT_TRUE(seen.remember(a));
  EXPECT_FALSE(seen.remember(a));
  EXPECT_TRUE(seen.remember(b));
  EXPECT_TRUE(seen.remember(c));  // a is the oldest and goes
  EXPECT_FALSE(seen.remember(b));
  EXPECT_FALSE(seen.remember(c));
  EXPECT_TRUE(seen.remember(a));
}

}  // namespace
}  // namespace vpn
