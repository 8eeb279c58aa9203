// The reader's limits: defaults for zeros, bounds that make them invalid.
#include <gtest/gtest.h>

#include "profile/profile.h"

namespace vpn {
namespace {

TEST(ArchiveLimitsNormalize, DefaultsAndBounds) {
  ArchiveReadLimits out;
  // A null input is valid and selects the defaults checked below.
  ASSERT_EQ(archive_limits_normalize(nullptr, &out), 0);
  EXPECT_EQ(out.max_member_size, 16777216);
  EXPECT_EQ(out.max_total_size, 67108864u);
  EXPECT_EQ(out.max_entries, 100000u);
  EXPECT_EQ(out.max_path_len, 4096u);
  EXPECT_EQ(out.reject_duplicates, 0);
  EXPECT_EQ(out.allow_absolute, 0);

  // Nonzero values pass through unchanged, including a member size of -1. The path length here is
  // the largest one accepted: 65537 fails below.
  ArchiveReadLimits in{-1, 5, 7, 65536, 1, 1};
  ASSERT_EQ(archive_limits_normalize(&in, &out), 0);
  EXPECT_EQ(out.max_member_size, -1);
  EXPECT_EQ(out.max_total_size, 5u);
  EXPECT_EQ(out.max_entries, 7u);
  EXPECT_EQ(out.max_path_len, 65536u);
  EXPECT_EQ(out.reject_duplicates, 1);

  in = {0, 0, 10000000, 0, 0, 0};
  // Ten million entries is the last accepted count; the zeros beside it are valid because they
  // stand for defaults.
  EXPECT_EQ(archive_limits_normalize(&in, &out), 0);
  in.max_entries = 10000001;
  EXPECT_EQ(archive_limits_normalize(&in, &out), ARCHIVE_READ_INVALID);
  in = {0, 0, 0, 65537, 0, 0};
  EXPECT_EQ(archive_limits_normalize(&in, &out), ARCHIVE_READ_INVALID);
}

}  // namespace
}  // namespace vpn
