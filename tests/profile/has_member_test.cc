// The client lists key candidates with the member walk, confirms each with
// profile_has_member and then reads it with archive_read_members: the three must agree
// on every archive and every name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "profile/profile.h"
#include "profile/test_archive.h"

namespace vpn {
namespace {

using test::Entry;
using test::Kind;

// 1 when archive_read_members delivers the one name with the limits the client uses
// for a key (none), else 0.
// size gets the member's size.
int delivered(const std::string &path, const char *name, std::uint64_t *size = nullptr) {
  const char *names[] = {name};
  MemberSet set{};
  const int r = archive_read_members(path.c_str(), names, 1, &set, nullptr);
  if (r == ARCHIVE_READ_OK && size != nullptr) *size = set.members[0].size;
  member_set_free(&set);
  return r == ARCHIVE_READ_OK ? 1 : 0;
}

// How often the member walk names the member that name asks for (a second naming
// counts), and the size it gives.
int named(const std::string &path, const char *name, std::uint64_t *size = nullptr) {
  struct Look {
    char want[ARCHIVE_DEFAULT_MAX_PATH_LEN + 1];
    int times;
    std::uint64_t size;
  } look{};
  if (archive_normalize_path(name, ARCHIVE_DEFAULT_MAX_PATH_LEN, look.want, sizeof look.want, 0) != 0) return 0;
  (void)archive_walk_members(
      path.c_str(),
      [](const char *n, std::uint64_t sz, void *ctx) {
        auto *l = static_cast<Look *>(ctx);
        if (std::strcmp(n, l->want) == 0) {
          ++l->times;
          l->size = sz;
        }
        return 0;
      },
      &look);
  if (size != nullptr) *size = look.size;
  return look.times;
}

struct Case {
  const char *what;
  std::vector<Entry> entries;
  std::string raw;  // written as the archive instead of entries when not empty
  std::string name;
  int want;
};

TEST(ProfileHasMember, ArchivesTable) {
  const std::string long_name = "keys/" + std::string(4100, 'k') + ".key";
  // 65 MiB of zeros: past the default 64 MiB total. Built once, since compressing it
  // costs more than every read of it.
  static const std::string key_behind_bomb = test::bomb_archive(65u << 20, {"keys/x.key", "K"});
  const std::string end(1024, '\0');
  // Sparse entries: holes count as the zeros a read delivers; blocks out of order make
  // the entry, and so every entry after it, unreadable.
  const std::string out_of_order = test::sparse_member("keys/y.key", 200, "100,10,0,10", std::string(20, 'S'));
  const std::string stated_too_large = test::sparse_member("keys/x.key", 16777217, "0,0", "");
  const std::string trailing_hole = test::sparse_member("keys/x.key", 200, "0,10,100,10", std::string(20, 'S'));
  const std::string padded_key = test::tar_header("keys/x.key", 1, '0') + test::padded("K");
  const Case cases[] = {
      {"regular member", {{"keys/x.key", "K"}}, "", "keys/x.key", 1},
      {"empty regular member", {{"keys/x.key", ""}}, "", "keys/x.key", 1},
      {"symbolic link", {{"keys/y.key", "K"}, {"keys/x.key", "keys/y.key", Kind::Symlink}}, "",
       "keys/x.key", 0},
      {"hard link", {{"keys/y.key", "K"}, {"keys/x.key", "keys/y.key", Kind::Hardlink}}, "",
       "keys/x.key", 0},
      {"directory", {{"keys/x.key", "", Kind::Dir}}, "", "keys/x.key", 0},
      {"link, then a regular copy", {{"keys/x.key", "y", Kind::Symlink}, {"keys/x.key", "K"}}, "",
       "keys/x.key", 1},
      {"second copy: the first counts", {{"keys/x.key", "first"}, {"keys/x.key", "second"}}, "",
       "keys/x.key", 1},
      {"entry written with ./", {{"./keys/x.key", "K"}}, "", "keys/x.key", 1},
      {"entry with a doubled slash", {{"keys//x.key", "K"}}, "", "keys/x.key", 1},
      {"request written with ./", {{"keys/x.key", "K"}}, "", "./keys/x.key", 1},
      {"entries outside the tree",
       {{"../keys/x.key", "K"}, {"/keys/x.key", "K"}, {"keys/../keys/x.key", "K"}}, "", "keys/x.key", 0},
      {"request outside the tree", {{"keys/x.key", "K"}}, "", "../keys/x.key", 0},
      {"request that is only a dot", {{"keys/x.key", "K"}}, "", ".", 0},
      {"case differs", {{"keys/x.key", "K"}}, "", "keys/X.key", 0},
      {"missing member", {{"keys/y.key", "K"}}, "", "keys/x.key", 0},
      {"name beyond the path limit", {{long_name, "K"}}, "", long_name, 0},
      {"header size beyond the member limit", {},
       test::tar_header("keys/x.key", 16777217, '0') + std::string(1024, '\0'), "keys/x.key", 0},
      {"data cut short", {}, test::tar_header("keys/x.key", 1000, '0') + std::string(512, 'K'),
       "keys/x.key", 0},
      {"behind a skipped member beyond the total", {}, key_behind_bomb, "keys/x.key", 0},
      {"sparse, holes included", {}, trailing_hole + end, "keys/x.key", 1},
      {"sparse, stated beyond the member limit, then a regular copy", {},
       stated_too_large + padded_key + end, "keys/x.key", 0},
      {"behind a sparse member with blocks out of order", {}, out_of_order + padded_key + end, "keys/x.key", 0},
      {"not an archive", {}, "plain text, not a tar file at all, not even a header\n", "keys/x.key", 0},
  };
  const test::TempDir dir;
  const std::string archive = dir / "p.tar.gz";
  for (const Case &c : cases) {
    if (c.raw.empty())
      test::write_archive(archive, c.entries);
    else
      test::write_file(archive, c.raw);
    EXPECT_EQ(profile_has_member(archive.c_str(), c.name.c_str()), c.want) << c.what;
    std::uint64_t read_size = 0, walk_size = 0;
    EXPECT_EQ(delivered(archive, c.name.c_str(), &read_size), c.want) << c.what;
    EXPECT_EQ(named(archive, c.name.c_str(), &walk_size), c.want) << c.what;
    EXPECT_EQ(walk_size, read_size) << c.what;
  }
}

TEST(ProfileHasMember, PathsThatAreNotRegularFiles) {
  const test::TempDir dir;
  const std::string archive = dir / "p.tar.gz";
  test::write_archive(archive, {{"keys/x.key", "K"}});
  ASSERT_EQ(profile_has_member(archive.c_str(), "keys/x.key"), 1);
  const std::string link = dir / "link.tar.gz";
  ASSERT_EQ(::symlink(archive.c_str(), link.c_str()), 0);
  for (const std::string &p : {link, dir.path(), dir / "missing"}) {
    EXPECT_EQ(profile_has_member(p.c_str(), "keys/x.key"), 0) << p;
    EXPECT_EQ(delivered(p, "keys/x.key"), 0) << p;
  }
  EXPECT_EQ(profile_has_member(nullptr, "keys/x.key"), 0);
  EXPECT_EQ(profile_has_member(archive.c_str(), nullptr), 0);

  // A FIFO with no writer would block a plain open forever; the alarm turns a hang
  // into a failure.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        ::alarm(10);
        ::_exit(profile_has_member(fifo.c_str(), "keys/x.key") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Random archives drawn from names that normalise alike or not at all, every kind of
// entry and repeats, asked for every name of the pool.
TEST(ProfileHasMember, AgreesWithTheReaderOnRandomArchives) {
  const char *const entry_names[] = {
      "keys/a.key", "./keys/a.key", "keys//a.key", "keys/./a.key", "/keys/a.key", "../keys/a.key",
      "keys/../keys/a.key", "keys/b.key", "client.conf", "./client.conf", "keys", "keys/", "."};
  const char *const asked[] = {"keys/a.key", "./keys/a.key", "keys//a.key", "keys/b.key",
                               "client.conf", "./client.conf", "keys", "../keys/a.key",
                               "/keys/a.key", "keys/../keys/a.key", "lists.conf"};
  const Kind kinds[] = {Kind::File, Kind::File, Kind::Dir, Kind::Symlink, Kind::Hardlink};
  const test::TempDir dir;
  const std::string archive = dir / "p.tar.gz";
  std::mt19937 rng(12);
  std::size_t yes = 0, no = 0;
  for (int round = 0; round < 80; ++round) {
    std::vector<Entry> entries;
    const auto n = 1 + rng() % 6;
    for (unsigned i = 0; i < n; ++i) {
      const Kind kind = kinds[rng() % std::size(kinds)];
      std::string data = kind == Kind::File ? std::string(rng() % 3, 'K')
                         : kind == Kind::Dir ? std::string()
                                             : std::string("keys/b.key");
      entries.push_back({entry_names[rng() % std::size(entry_names)], data, kind});
    }
    test::write_archive(archive, entries, rng() % 2 == 0);
    for (const char *name : asked) {
      const int has = profile_has_member(archive.c_str(), name);
      std::uint64_t read_size = 0, walk_size = 0;
      ASSERT_EQ(has, delivered(archive, name, &read_size)) << "round " << round << ", " << name;
      ASSERT_EQ(named(archive, name, &walk_size), has) << "round " << round << ", " << name;
      ASSERT_EQ(walk_size, read_size) << "round " << round << ", " << name;
      (has != 0 ? yes : no) += 1;
    }
  }
  // Both answers came up often, so the comparison was not one-sided.
  EXPECT_GT(yes, 100u);
  EXPECT_GT(no, 100u);
}

}  // namespace
}  // namespace vpn
