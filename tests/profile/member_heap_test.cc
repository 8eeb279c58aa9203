// Buffers that held member bytes (a member may be a key) are wiped before they go back
// to the heap: when a member outgrows its block, when the reader gives up, and when the
// set is freed.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "profile/member_heap.h"
#include "profile/profile.h"
#include "profile/test_archive.h"

namespace vpn {
namespace {

using test::Entry;

// Hands out zeroed blocks and remembers their sizes, so that a block that comes back
// with any nonzero byte held member bytes nobody wiped.
struct HeapSpy {
  static inline std::map<void *, std::size_t> live;
  static inline std::size_t allocs = 0;
  static inline std::size_t releases = 0;
  static inline std::size_t fail_at = 0;  // 1-based allocation to refuse; 0: none
  static inline std::size_t dirty = 0;    // blocks released holding a nonzero byte
  static inline std::size_t unknown = 0;  // releases of blocks this heap never gave out

  static void *alloc(std::size_t n) {
    if (++allocs == fail_at) return nullptr;
    void *p = std::calloc(n, 1);
    if (p != nullptr) live[p] = n;
    return p;
  }
  static void release(void *p) {
    if (p == nullptr) return;
    ++releases;
    auto it = live.find(p);
    if (it == live.end()) {
      ++unknown;
      return;  // not ours to free
    }
    if (!sodium_is_zero(static_cast<unsigned char *>(p), it->second)) ++dirty;
    live.erase(it);
    std::free(p);
  }
};

class ArchiveMemberHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    HeapSpy::live.clear();
    HeapSpy::allocs = HeapSpy::releases = HeapSpy::fail_at = 0;
    HeapSpy::dirty = HeapSpy::unknown = 0;
    profile_detail::member_alloc = HeapSpy::alloc;
    profile_detail::member_free = HeapSpy::release;
  }
  void TearDown() override {
    member_set_free(&set);
    profile_detail::member_alloc = std::malloc;
    profile_detail::member_free = std::free;
  }
  int read(const char *name, const ArchiveReadLimits *lim = nullptr) {
    const char *names[] = {name};
    return archive_read_members(archive.c_str(), names, 1, &set, lim);
  }
  void expect_all_wiped_and_released(const std::string &what) {
    EXPECT_EQ(HeapSpy::dirty, 0u) << what;
    EXPECT_EQ(HeapSpy::unknown, 0u) << what;
    EXPECT_TRUE(HeapSpy::live.empty()) << what;
  }

  test::TempDir dir;
  std::string archive = dir / "p.tar.gz";
  MemberSet set{};
  // Three chunks of 256 KiB at most: the block grows twice and is trimmed at the end.
  const std::string key = test::random_bytes(600000, 5);
};

TEST_F(ArchiveMemberHeap, GrowthTrimAndFreeWipeEveryBlock) {
  test::write_archive(archive, {{"client.conf", "c"}, {"keys/a.key", key}}, false);
  ASSERT_EQ(read("keys/a.key"), ARCHIVE_READ_OK);
  ASSERT_EQ(set.members[0].size, key.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(set.members[0].data), key.size()), key);
  // Chunk buffer, first block, two growths and the trim: four blocks given up so far.
  EXPECT_EQ(HeapSpy::releases, 4u);
  EXPECT_EQ(HeapSpy::dirty, 0u);
  EXPECT_EQ(HeapSpy::live.size(), 1u);
  member_set_free(&set);
  expect_all_wiped_and_released("after member_set_free");
}

// Reads that give up after key bytes reached a member block.
TEST_F(ArchiveMemberHeap, AbandonedReadsWipeWhatTheyHeld) {
  struct Case {
    const char *what;
    std::vector<Entry> entries;
    ArchiveReadLimits limits;
    int want;
  };
  const Case cases[] = {
      {"total limit crossed in the third chunk", {{"keys/a.key", key}}, {0, 550000, 0, 0, 0, 0},
       ARCHIVE_READ_TOO_LARGE},
      {"second copy refused after the first was complete",
       {{"keys/a.key", key}, {"keys/a.key", "again"}}, {0, 0, 0, 0, 1, 0}, ARCHIVE_READ_UNSAFE},
      {"another member missing at the end", {{"keys/a.key", key}}, {}, ARCHIVE_READ_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SetUp();
    test::write_archive(archive, c.entries, false);
    const char *names[] = {"keys/a.key", "client.conf"};
    const std::size_t count = c.want == ARCHIVE_READ_NOT_FOUND ? 2 : 1;
    EXPECT_EQ(archive_read_members(archive.c_str(), names, count, &set, &c.limits), c.want) << c.what;
    EXPECT_GE(HeapSpy::releases, 2u) << c.what;  // the chunk buffer and a member block
    expect_all_wiped_and_released(c.what);
  }

  // Cut inside the member's data: the stream fails after the first chunks were kept.
  SetUp();
  test::write_archive(archive, {{"keys/a.key", key}}, false);
  const std::string whole = test::read_file(archive);
  test::write_file(archive, whole.substr(0, 512 + 400000));
  EXPECT_EQ(read("keys/a.key"), ARCHIVE_READ_CORRUPT);
  expect_all_wiped_and_released("truncated");
}

// Every allocation of a read refused in turn: growth and trim failures keep or drop
// blocks on paths of their own, and each still wipes before it releases.
TEST_F(ArchiveMemberHeap, EachFailedAllocationLeavesNothingUnwiped) {
  test::write_archive(archive, {{"keys/a.key", key}}, false);
  ASSERT_EQ(read("keys/a.key"), ARCHIVE_READ_OK);
  member_set_free(&set);
  const std::size_t needed = HeapSpy::allocs;
  ASSERT_EQ(needed, 5u);
  for (std::size_t k = 1; k <= needed; ++k) {
    SetUp();
    HeapSpy::fail_at = k;
    const int r = read("keys/a.key");
    if (k == needed) {
      // Only the trim failed: the member stays in its larger block.
      ASSERT_EQ(r, ARCHIVE_READ_OK);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(set.members[0].data), set.members[0].size),
                key);
    } else {
      EXPECT_EQ(r, k == 1 ? ARCHIVE_READ_NO_MEMORY : ARCHIVE_READ_IO) << k;
      EXPECT_EQ(set.members, nullptr);
    }
    member_set_free(&set);
    expect_all_wiped_and_released("allocation " + std::to_string(k) + " refused");
  }
}

}  // namespace
}  // namespace vpn
