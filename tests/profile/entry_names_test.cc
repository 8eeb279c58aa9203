// Walking the members an archive delivers, as the client's key choice and profile-info do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "profile/profile.h"
#include "profile/test_archive.h"

namespace vpn {
namespace {

using test::Kind;

struct Walk {
  std::vector<std::pair<std::string, std::uint64_t>> members;
  std::size_t stop_after = 0;  // 0: never stop
};

int collect(const char *name, std::uint64_t size, void *ctx) {
  auto *w = static_cast<Walk *>(ctx);
  w->members.emplace_back(name, size);
  return w->stop_after != 0 && w->members.size() == w->stop_after ? 1 : 0;
}

int count_name(const char *, void *ctx) {
  ++*static_cast<std::size_t *>(ctx);
  return 0;
}

using Members = std::vector<std::pair<std::string, std::uint64_t>>;

TEST(ArchiveWalk, DeliveredMembersInArchiveOrderUnderTheirNormalisedNames) {
  test::TempDir dir;
  const std::string archive = dir / "p.tar.gz";
  test::write_archive(archive, {{"./keys/b.key", "B"},
                                {"client.conf", "cc"},
                                {"keys", "", Kind::Dir},
                                {"./keys/l.key", "keys/b.key", Kind::Symlink},
                                {"keys/h.key", "keys/b.key", Kind::Hardlink},
                                {"../keys/o.key", "outside"},
                                {"/keys/abs.key", "absolute"},
                                {"keys//a.key", "AAA"},
                                {"keys/b.key", "second copy"},
                                {"keys/e.key", ""}});
  Walk w;
  ASSERT_EQ(archive_walk_members(archive.c_str(), collect, &w), ARCHIVE_READ_OK);
  EXPECT_EQ(w.members, (Members{{"keys/b.key", 1}, {"client.conf", 2}, {"keys/a.key", 3}, {"keys/e.key", 0}}));

  Walk first_two{{}, 2};
  ASSERT_EQ(archive_walk_members(archive.c_str(), collect, &first_two), ARCHIVE_READ_OK);
  EXPECT_EQ(first_two.members, (Members{{"keys/b.key", 1}, {"client.conf", 2}}));

  std::size_t names = 0;
  ASSERT_EQ(archive_walk_names(archive.c_str(), count_name, &names), 0);
  EXPECT_EQ(names, 4u);
}

// Enough names to grow the table of names met many times over; every second copy comes
// after a few others.
TEST(ArchiveWalk, EachNameOnceAmongThousands) {
  constexpr std::size_t n = 5000;
  std::vector<test::Entry> entries;
  Members expected;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "keys/" + std::to_string(i) + ".key";
    entries.push_back({name, std::string(i % 7, 'K')});
    expected.emplace_back(name, i % 7);
    if (i >= 3) entries.push_back({"./keys/" + std::to_string(i - 3) + ".key", "later copy"});
  }
  test::TempDir dir;
  const std::string archive = dir / "p.tar.gz";
  test::write_archive(archive, entries);
  Walk w;
  ASSERT_EQ(archive_walk_members(archive.c_str(), collect, &w), ARCHIVE_READ_OK);
  EXPECT_EQ(w.members, expected);
}

// client.conf, 128 MiB of zeros in about 128 KiB, keys/x.key. Every byte passed over
// counts toward the default 64 MiB total, as in the reader, so the walk stops inside
// the bomb. Cut at three quarters (about 96 MiB of zeros), the archive would read as
// damaged past the cut: the limit's code shows the walk stopped before it.
TEST(ArchiveWalk, AGzipBombStopsTheWalkAtTheTotal) {
  // Built once: compressing it costs more than every walk of it.
  static const std::string whole = [] {
    const test::TempDir d;
    test::write_archive(d / "b.tar.gz", {{"client.conf", "c"}, {"junk", std::string(128u << 20, '\0')}, {"keys/x.key", "K"}},
                        true, 1);
    return test::read_file(d / "b.tar.gz");
  }();
  ASSERT_LT(whole.size(), 1u << 20);
  test::TempDir dir;
  const std::string archive = dir / "bomb.tar.gz";
  for (const std::size_t cut : {whole.size(), whole.size() / 4 * 3}) {
    test::write_file(archive, whole.substr(0, cut));
    Walk w;
    EXPECT_EQ(archive_walk_members(archive.c_str(), collect, &w), ARCHIVE_READ_TOO_LARGE) << cut;
    EXPECT_EQ(w.members, (Members{{"client.conf", 1}})) << cut;
    EXPECT_EQ(archive_walk_names(archive.c_str(), count_name, &w.stop_after), -1) << cut;
  }
}

// The reader counts every header against its entry limit, skipped ones too: the last
// header within it is named, the next one ends the walk.
TEST(ArchiveWalk, StopsAtTheEntryLimit) {
  static const std::string many = [] {
    std::vector<test::Entry> entries;
    for (std::uint64_t i = 1; i < ARCHIVE_DEFAULT_MAX_ENTRIES; ++i) entries.push_back({"d", "", Kind::Dir});
    entries.push_back({"client.conf", "c"});
    entries.push_back({"keys/x.key", "K"});
    const test::TempDir d;
    test::write_archive(d / "m.tar.gz", entries);
    return test::read_file(d / "m.tar.gz");
  }();
  test::TempDir dir;
  const std::string archive = dir / "many.tar.gz";
  test::write_file(archive, many);
  Walk w;
  EXPECT_EQ(archive_walk_members(archive.c_str(), collect, &w), ARCHIVE_READ_TOO_LARGE);
  EXPECT_EQ(w.members, (Members{{"client.conf", 1}}));
}

TEST(ArchiveWalk, UnreadableArchivesAndArguments) {
  test::TempDir dir;
  const std::string archive = dir / "p.tar.gz";
  test::write_archive(archive, {{"client.conf", "c"}});
  test::write_file(dir / "junk", std::string(4096, 'x'));
  ASSERT_EQ(::symlink(archive.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  const std::pair<std::string, int> cases[] = {{dir / "missing", ARCHIVE_READ_IO},
                                               {dir / "link", ARCHIVE_READ_IO},
                                               {dir.path(), ARCHIVE_READ_IO},
                                               {dir / "fifo", ARCHIVE_READ_IO},
                                               {dir / "junk", ARCHIVE_READ_CORRUPT}};
  Walk w;
  for (const auto &[path, want] : cases) {
    EXPECT_EQ(archive_walk_members(path.c_str(), collect, &w), want) << path;
    EXPECT_EQ(archive_walk_names(path.c_str(), count_name, &w.stop_after), -1) << path;
  }
  EXPECT_EQ(archive_walk_members(nullptr, collect, &w), ARCHIVE_READ_INVALID);
  EXPECT_EQ(archive_walk_members(archive.c_str(), nullptr, &w), ARCHIVE_READ_INVALID);
  EXPECT_EQ(archive_walk_names(nullptr, count_name, &w), -1);
  EXPECT_EQ(archive_walk_names(archive.c_str(), nullptr, &w), -1);
  EXPECT_TRUE(w.members.empty());
  EXPECT_EQ(w.stop_after, 0u);

  // A damaged tail: the members before it were named, and the walk reports the damage.
  const std::string tail = dir / "t.tar";
  test::write_archive(tail, {{"client.conf", "c"}, {"big", test::random_bytes(65536)}, {"keys/z.key", "Z"}}, false);
  ASSERT_EQ(::truncate(tail.c_str(), 1024 + 32768), 0);
  EXPECT_EQ(archive_walk_members(tail.c_str(), collect, &w), ARCHIVE_READ_CORRUPT);
  EXPECT_EQ(w.members, (Members{{"client.conf", 1}}));
}

}  // namespace
}  // namespace vpn
