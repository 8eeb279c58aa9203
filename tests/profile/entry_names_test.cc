// Walking the entry names of an archive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "profile/profile.h"
#include "profile/test_archive.h"

namespace vpn {
namespace {

using test::Kind;

struct Walk {
  std::vector<std::string> names;
  std::size_t stop_after = 0;  // 0: never stop
};

int collect(const char *name, void *ctx) {
  auto *w = static_cast<Walk *>(ctx);
  w->names.emplace_back(name);
  return w->stop_after != 0 && w->names.size() == w->stop_after ? 1 : 0;
}

TEST(ArchiveWalk, EveryEntryInArchiveOrderWithoutLeadingDotSlash) {
  test::TempDir dir;
  const std::string archive = dir / "p.tar.gz";
  test::write_archive(archive, {{"./keys/b.key", "B"},
                                {"client.conf", "c"},
                                {"keys", "", Kind::Dir},
                                {"./keys/l.key", "keys/b.key", Kind::Symlink},
                                {"keys/a.key", "A"}});
  Walk w;
  ASSERT_EQ(archive_walk_names(archive.c_str(), collect, &w), 0);
  // Every type is named: whether a name is a member is the reader's answer, not the walk's.
  const std::vector<std::string> expected{"keys/b.key", "client.conf", "keys/", "keys/l.key", "keys/a.key"};
  EXPECT_EQ(w.names, expected);

  Walk first_two{{}, 2};
  ASSERT_EQ(archive_walk_names(archive.c_str(), collect, &first_two), 0);
  EXPECT_EQ(first_two.names, (std::vector<std::string>{"keys/b.key", "client.conf"}));
}

TEST(ArchiveWalk, UnreadableArchivesAndArguments) {
  test::TempDir dir;
  Walk w;
  EXPECT_EQ(archive_walk_names((dir / "missing").c_str(), collect, &w), -1);
  test::write_file(dir / "junk", std::string(4096, 'x'));
  EXPECT_EQ(archive_walk_names((dir / "junk").c_str(), collect, &w), -1);
  EXPECT_EQ(archive_walk_names(nullptr, collect, &w), -1);
  EXPECT_EQ(archive_walk_names((dir / "junk").c_str(), nullptr, &w), -1);
  EXPECT_TRUE(w.names.empty());

  // A damaged tail: the names before it were walked, and the walk reports the failure.
  const std::string archive = dir / "t.tar";
  test::write_archive(archive, {{"client.conf", "c"}, {"big", test::random_bytes(65536)}, {"keys/z.key", "Z"}}, false);
  ASSERT_EQ(::truncate(archive.c_str(), 1024 + 32768), 0);
  EXPECT_EQ(archive_walk_names(archive.c_str(), collect, &w), -1);
  EXPECT_EQ(w.names, (std::vector<std::string>{"client.conf", "big"}));
}

}  // namespace
}  // namespace vpn
