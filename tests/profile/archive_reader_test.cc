// Reading members of profile archives into memory.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "profile/profile.h"
#include "profile/test_archive.h"

namespace vpn {
namespace {

using test::Entry;
using test::Kind;

const ArchiveReadLimits kListsLimits{ARCHIVE_LISTS_MAX_SIZE, 1048576, 0, 0, 1, 0};

class ArchiveReader : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string archive = dir / "p.tar.gz";
  MemberSet set{};

  void TearDown() override { member_set_free(&set); }

  int read(const std::vector<const char *> &names, const ArchiveReadLimits *lim = nullptr,
           const std::string &path = "") {
    member_set_free(&set);
    int r = archive_read_members(path.empty() ? archive.c_str() : path.c_str(), names.data(),
                                 names.size(), &set, lim);
    if (r != ARCHIVE_READ_OK) {
      EXPECT_EQ(set.members, nullptr);
      EXPECT_EQ(set.count, 0u);
    }
    return r;
  }
  std::string member(std::size_t i) const {
    return std::string(reinterpret_cast<const char *>(set.members[i].data), set.members[i].size);
  }
};

// A profile laid out in a folder and packed by GNU tar, as users make them.
TEST_F(ArchiveReader, GnuTarProfileOfCurrentDirectory) {
  ASSERT_EQ(::mkdir((dir / "src").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "src/keys").c_str(), 0700), 0);
  test::write_file(dir / "src/client.conf", "server=198.18.0.1\n");
  test::write_file(dir / "src/keys/a.key", "KEY");
  ASSERT_EQ(test::run("tar czf " + archive + " -C " + dir.path() + "/src ."), 0);
  ASSERT_EQ(read({"keys/a.key", "client.conf"}), ARCHIVE_READ_OK);
  ASSERT_EQ(set.count, 2u);
  EXPECT_STREQ(set.members[0].name, "keys/a.key");
  EXPECT_EQ(member(0), "KEY");
  EXPECT_STREQ(set.members[1].name, "client.conf");
  EXPECT_EQ(member(1), "server=198.18.0.1\n");

  // Requested names are normalised the same way.
  ASSERT_EQ(read({"./keys//a.key"}), ARCHIVE_READ_OK);
  EXPECT_STREQ(set.members[0].name, "keys/a.key");

  // A plain tar is accepted as well.
  const std::string plain = dir / "p.tar";
  ASSERT_EQ(test::run("tar cf " + plain + " -C " + dir.path() + "/src client.conf keys"), 0);
  ASSERT_EQ(read({"client.conf", "keys/a.key"}, nullptr, plain), ARCHIVE_READ_OK);
  EXPECT_EQ(member(1), "KEY");
}

TEST_F(ArchiveReader, GnuTarLinksAndDirectoriesAreNeverDelivered) {
  const std::string src = dir / "src";
  ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
  test::write_file(src + "/real", "server=198.18.0.1\n");
  ASSERT_EQ(::symlink("real", (src + "/client.conf").c_str()), 0);
  ASSERT_EQ(test::run("tar czf " + archive + " -C " + src + " client.conf real"), 0);
  EXPECT_EQ(read({"client.conf"}), ARCHIVE_READ_NOT_FOUND);

  ASSERT_EQ(::unlink((src + "/client.conf").c_str()), 0);
  ASSERT_EQ(::link((src + "/real").c_str(), (src + "/client.conf").c_str()), 0);
  // "real" is stored first, so client.conf becomes a hard-link entry.
  ASSERT_EQ(test::run("tar czf " + archive + " -C " + src + " real client.conf"), 0);
  EXPECT_EQ(read({"client.conf"}), ARCHIVE_READ_NOT_FOUND);
  EXPECT_EQ(read({"real"}), ARCHIVE_READ_OK);

  ASSERT_EQ(::unlink((src + "/client.conf").c_str()), 0);
  ASSERT_EQ(::mkdir((src + "/client.conf").c_str(), 0700), 0);
  ASSERT_EQ(test::run("tar czf " + archive + " -C " + src + " client.conf"), 0);
  EXPECT_EQ(read({"client.conf"}), ARCHIVE_READ_NOT_FOUND);
}

TEST_F(ArchiveReader, RegularMemberAfterSkippedEntriesIsFound) {
  test::write_archive(archive, {{"client.conf", "x", Kind::Symlink},
                                {"client.conf", "", Kind::Dir},
                                {"client.conf", "other", Kind::Hardlink},
                                {"client.conf", "real"}});
  ASSERT_EQ(read({"client.conf"}), ARCHIVE_READ_OK);
  EXPECT_EQ(member(0), "real");
}

TEST_F(ArchiveReader, NamesOutsideTheTreeNeverMatch) {
  test::write_archive(archive, {{"../client.conf", "up"}, {"/client.conf", "abs"},
                                {"keys/../client.conf", "dots"}});
  EXPECT_EQ(read({"client.conf"}), ARCHIVE_READ_NOT_FOUND);
  ArchiveReadLimits abs{};
  abs.allow_absolute = 1;
  ASSERT_EQ(read({"client.conf"}, &abs), ARCHIVE_READ_OK);
  EXPECT_EQ(member(0), "abs");
}

// Every chunk is checked before it is handed on: counts the bytes a sink was given.
struct Counting {
  std::size_t bytes = 0;
  std::size_t calls = 0;
  std::vector<std::string> names;
};
int counting_sink(const char *name, const std::uint8_t *, std::size_t len, void *ctx) {
  auto *c = static_cast<Counting *>(ctx);
  c->bytes += len;
  ++c->calls;
  if (c->names.empty() || c->names.back() != name) c->names.emplace_back(name);
  return 0;
}
int refusing_sink(const char *, const std::uint8_t *, std::size_t, void *) { return 1; }

TEST_F(ArchiveReader, BadRequests) {
  test::write_archive(archive, {{"client.conf", "a"}});
  EXPECT_EQ(read({"../client.conf"}), ARCHIVE_READ_UNSAFE);
  EXPECT_EQ(read({"/client.conf"}), ARCHIVE_READ_UNSAFE);
  EXPECT_EQ(read({"keys/../client.conf"}), ARCHIVE_READ_UNSAFE);
  EXPECT_EQ(read({"."}), ARCHIVE_READ_UNSAFE);
  EXPECT_EQ(read({"client.conf", nullptr}), ARCHIVE_READ_UNSAFE);
  EXPECT_EQ(read({"client.conf", "./client.conf"}), ARCHIVE_READ_INVALID);
  // The reader normalises every name before it looks for repeats; the streaming
  // routine stops at whichever problem comes first.
  EXPECT_EQ(read({"client.conf", "client.conf", "../x"}), ARCHIVE_READ_UNSAFE);
  const char *dup_then_bad[] = {"client.conf", "client.conf", "../x"};
  EXPECT_EQ(archive_extract(archive.c_str(), dup_then_bad, 3, refusing_sink, nullptr, nullptr),
            ARCHIVE_READ_INVALID);
  const char *bad_then_dup[] = {"../x", "client.conf", "client.conf"};
  EXPECT_EQ(archive_extract(archive.c_str(), bad_then_dup, 3, refusing_sink, nullptr, nullptr),
            ARCHIVE_READ_UNSAFE);

  const char *one[] = {"client.conf"};
  EXPECT_EQ(archive_read_members(archive.c_str(), one, 1, nullptr, nullptr), ARCHIVE_READ_INVALID);
  EXPECT_EQ(archive_read_members(nullptr, one, 1, &set, nullptr), ARCHIVE_READ_INVALID);
  EXPECT_EQ(archive_read_members(archive.c_str(), nullptr, 1, &set, nullptr), ARCHIVE_READ_INVALID);
  EXPECT_EQ(archive_read_members(archive.c_str(), one, 0, &set, nullptr), ARCHIVE_READ_INVALID);
  EXPECT_EQ(archive_read_members(archive.c_str(), one, 100001, &set, nullptr), ARCHIVE_READ_INVALID);
  ArchiveReadLimits bad{};
  bad.max_path_len = 65537;
  EXPECT_EQ(read({"client.conf"}, &bad), ARCHIVE_READ_INVALID);
  EXPECT_EQ(archive_extract(archive.c_str(), one, 1, nullptr, nullptr, nullptr), ARCHIVE_READ_INVALID);
}

TEST_F(ArchiveReader, Duplicates) {
  test::write_archive(archive, {{"client.conf", "first"}, {"lists.conf", "a"},
                                {"keys/k.key", "K"}, {"client.conf", "second"},
                                {"./lists.conf", "b"}});
  // The client's lists.conf read refuses a second copy, even when it comes after
  // every requested member was already complete.
  EXPECT_EQ(read({"lists.conf"}, &kListsLimits), ARCHIVE_READ_UNSAFE);
  EXPECT_EQ(read({"client.conf"}, &kListsLimits), ARCHIVE_READ_UNSAFE);
  ASSERT_EQ(read({"keys/k.key"}, &kListsLimits), ARCHIVE_READ_OK);
  EXPECT_EQ(member(0), "K");
  ASSERT_EQ(read({"client.conf"}), ARCHIVE_READ_OK);
  EXPECT_EQ(member(0), "first");
  ASSERT_EQ(read({"lists.conf", "client.conf"}), ARCHIVE_READ_OK);
  EXPECT_EQ(member(0), "a");
}

TEST_F(ArchiveReader, ListsSizeLimit) {
  const std::string mib = test::random_bytes(1048576);
  test::write_archive(archive, {{"lists.conf", mib}});
  ASSERT_EQ(read({"lists.conf"}, &kListsLimits), ARCHIVE_READ_OK);
  EXPECT_EQ(set.members[0].size, 1048576u);
  EXPECT_EQ(member(0), mib);

  test::write_archive(archive, {{"lists.conf", mib + "x"}});
  EXPECT_EQ(read({"lists.conf"}, &kListsLimits), ARCHIVE_READ_TOO_LARGE);
  // Without a per-member limit only the total applies.
  ArchiveReadLimits unlimited{-1, 0, 0, 0, 0, 0};
  ASSERT_EQ(read({"lists.conf"}, &unlimited), ARCHIVE_READ_OK);
  EXPECT_EQ(set.members[0].size, 1048577u);
}

TEST_F(ArchiveReader, TotalLimitStopsAtTheCrossingChunk) {
  const std::string big = test::random_bytes(600000);
  test::write_archive(archive, {{"a", big}, {"b", big}});
  const char *names[] = {"a", "b"};
  ArchiveReadLimits lim{0, 1000000, 0, 0, 0, 0};
  Counting c;
  EXPECT_EQ(archive_extract(archive.c_str(), names, 2, counting_sink, &c, &lim), ARCHIVE_READ_TOO_LARGE);
  EXPECT_LE(c.bytes, 1000000u);
  EXPECT_GE(c.bytes, 600000u);
  EXPECT_EQ(read({"a", "b"}, &lim), ARCHIVE_READ_TOO_LARGE);
}

// Skipping a member still inflates it, so its bytes count toward the total.
TEST_F(ArchiveReader, SkippedMembersCountTowardTheTotal) {
  const std::string big = test::random_bytes(600000);
  test::write_archive(archive, {{"other", big}, {"a", big}}, false);
  const char *names[] = {"a"};
  ArchiveReadLimits lim{0, 1000000, 0, 0, 0, 0};
  Counting c;
  EXPECT_EQ(archive_extract(archive.c_str(), names, 1, counting_sink, &c, &lim), ARCHIVE_READ_TOO_LARGE);
  EXPECT_EQ(c.bytes, 262144u);  // the skipped bytes leave room for one chunk of "a"
  EXPECT_EQ(read({"a"}, &lim), ARCHIVE_READ_TOO_LARGE);
  lim.max_total_size = 1200000;
  ASSERT_EQ(read({"a"}, &lim), ARCHIVE_READ_OK);
  EXPECT_EQ(member(0), big);
}

// 8 MiB of zeros in a member nobody asked for, then client.conf, in some 40 KiB, read
// with a 1 MiB total. Cut in half, the archive shows how far the read went: past the
// cut it would be damaged, so the limit's code means it stopped long before.
TEST_F(ArchiveReader, GzipBombInASkippedMemberStopsAtTheTotal) {
  // Built once: compressing it costs more than every read of it.
  static const std::string whole = test::bomb_archive(8u << 20, {"client.conf", "c"});
  test::write_file(archive, whole);
  ASSERT_LT(whole.size(), 64u << 10);
  const ArchiveReadLimits lim{0, 1u << 20, 0, 0, 0, 0};
  EXPECT_EQ(read({"client.conf"}, &lim), ARCHIVE_READ_TOO_LARGE);
  ASSERT_EQ(read({"client.conf"}), ARCHIVE_READ_OK);  // within the default 64 MiB

  test::write_file(archive, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(read({"client.conf"}), ARCHIVE_READ_CORRUPT);
  EXPECT_EQ(read({"client.conf"}, &lim), ARCHIVE_READ_TOO_LARGE);
}

// A GNU sparse entry whose map runs past the size it states: libarchive reports stated
// bytes but delivers data bytes.
std::string understated_sparse_tar(const std::string &name, std::size_t stated, std::size_t data) {
  return test::sparse_member(name, stated, "0," + std::to_string(data), std::string(data, 'C')) +
         std::string(1024, '\0');
}

// The header check alone cannot catch a member whose data outgrows what its header
// says; every chunk is checked before the sink sees it.
TEST_F(ArchiveReader, DataBeyondTheStatedSizeStopsAtTheCrossingChunk) {
  test::write_file(archive, understated_sparse_tar("client.conf", 10, 5000));
  {
    struct archive *a = archive_read_new();
    ASSERT_EQ(archive_read_support_format_tar(a), ARCHIVE_OK);
    ASSERT_EQ(archive_read_open_filename(a, archive.c_str(), 10240), ARCHIVE_OK);
    struct archive_entry *e = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_TRUE(archive_entry_size_is_set(e));
    EXPECT_EQ(archive_entry_size(e), 10);  // passes a 1000-byte header check
    archive_read_free(a);
  }
  const char *names[] = {"client.conf"};
  const ArchiveReadLimits member_limit{1000, 0, 0, 0, 0, 0};
  const ArchiveReadLimits total_limit{-1, 1000, 0, 0, 0, 0};
  for (const ArchiveReadLimits *lim : {&member_limit, &total_limit}) {
    Counting c;
    EXPECT_EQ(archive_extract(archive.c_str(), names, 1, counting_sink, &c, lim),
              ARCHIVE_READ_TOO_LARGE);
    EXPECT_EQ(c.bytes, 0u);  // the one 5000-byte chunk crosses the limit
    EXPECT_EQ(read({"client.conf"}, lim), ARCHIVE_READ_TOO_LARGE);
  }
}

TEST_F(ArchiveReader, SinkSeesArchiveOrderAndCanAbort) {
  test::write_archive(archive, {{"b", test::random_bytes(300000)}, {"skip", "x"}, {"a", "1"}});
  const char *names[] = {"a", "b"};
  Counting c;
  ASSERT_EQ(archive_extract(archive.c_str(), names, 2, counting_sink, &c, nullptr), ARCHIVE_READ_OK);
  EXPECT_EQ(c.names, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(c.bytes, 300001u);
  EXPECT_GE(c.calls, 3u);  // 300000 bytes need two chunks of 256 KiB
  EXPECT_EQ(archive_extract(archive.c_str(), names, 2, refusing_sink, nullptr, nullptr), ARCHIVE_READ_IO);
}

// 200 MiB of zeros in a few hundred KiB.
TEST_F(ArchiveReader, GzipBombIsStoppedByTheLimits) {
  const std::string src = dir / "src";
  ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
  ASSERT_EQ(test::run("truncate -s 200M " + src + "/client.conf"), 0);
  ASSERT_EQ(test::run("tar czf " + archive + " -C " + src + " client.conf"), 0);
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1 << 20);
  EXPECT_EQ(read({"client.conf"}), ARCHIVE_READ_TOO_LARGE);
  ArchiveReadLimits no_member_limit{-1, 0, 0, 0, 0, 0};
  Counting c;
  const char *names[] = {"client.conf"};
  EXPECT_EQ(archive_extract(archive.c_str(), names, 1, counting_sink, &c, &no_member_limit),
            ARCHIVE_READ_TOO_LARGE);
  EXPECT_LE(c.bytes, ARCHIVE_DEFAULT_MAX_TOTAL_SIZE);
}

TEST_F(ArchiveReader, EntryCountLimit) {
  std::vector<Entry> many;
  for (int i = 0; i < 50; ++i) {
    std::string name = "f";  // appended, not "f" + ..., which trips g++ 12's -Wrestrict
    name += std::to_string(i);
    many.push_back({name, ""});
  }
  many.push_back({"client.conf", "x"});
  test::write_archive(archive, many);
  ArchiveReadLimits lim{0, 0, 50, 0, 0, 0};
  EXPECT_EQ(read({"client.conf"}, &lim), ARCHIVE_READ_TOO_LARGE);
  lim.max_entries = 51;
  EXPECT_EQ(read({"client.conf"}, &lim), ARCHIVE_READ_OK);
  // Refusing duplicates reads on to the end, and those headers count too.
  test::write_archive(archive, {{"client.conf", "x"}, {"a", ""}, {"b", ""}});
  ArchiveReadLimits dup{0, 0, 2, 0, 1, 0};
  EXPECT_EQ(read({"client.conf"}, &dup), ARCHIVE_READ_TOO_LARGE);
  dup.max_entries = 3;
  EXPECT_EQ(read({"client.conf"}, &dup), ARCHIVE_READ_OK);
}

TEST_F(ArchiveReader, PathLengthLimit) {
  const std::string longname = "keys/" + std::string(100, 'k') + ".key";
  test::write_archive(archive, {{longname, "K"}, {"client.conf", "c"}});
  ArchiveReadLimits lim{0, 0, 0, 50, 0, 0};
  EXPECT_EQ(read({longname.c_str()}, &lim), ARCHIVE_READ_UNSAFE);
  ASSERT_EQ(read({"client.conf"}, &lim), ARCHIVE_READ_OK);
  ASSERT_EQ(read({longname.c_str()}), ARCHIVE_READ_OK);
  EXPECT_EQ(member(0), "K");
}

TEST_F(ArchiveReader, EmptyMemberAndMissingMember) {
  test::write_archive(archive, {{"lists.conf", ""}, {"client.conf", "c"}});
  ASSERT_EQ(read({"lists.conf", "client.conf"}), ARCHIVE_READ_OK);
  EXPECT_EQ(set.members[0].size, 0u);
  EXPECT_EQ(set.members[0].data, nullptr);
  EXPECT_EQ(member(1), "c");
  EXPECT_EQ(read({"client.conf", "keys/a.key"}), ARCHIVE_READ_NOT_FOUND);
}

TEST_F(ArchiveReader, ArchivePathMustBeARegularFile) {
  test::write_archive(archive, {{"client.conf", "c"}});
  const std::string link = dir / "link.tar.gz";
  ASSERT_EQ(::symlink(archive.c_str(), link.c_str()), 0);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO with no writer would block a plain open forever.
  for (const std::string &p : {dir.path(), link, fifo, dir / "missing"})
    EXPECT_EQ(read({"client.conf"}, nullptr, p), ARCHIVE_READ_IO) << p;
}

TEST_F(ArchiveReader, DamagedArchives) {
  const std::string body = test::random_bytes(400000);
  test::write_archive(archive, {{"client.conf", "c"}, {"keys/a.key", body}});
  const std::string good = test::read_file(archive);

  test::write_file(archive, good.substr(0, good.size() / 2));
  EXPECT_EQ(read({"keys/a.key"}), ARCHIVE_READ_CORRUPT);

  // Damage in the compressed headers. (Damage inside stored member data shows only in
  // the gzip trailer's CRC, which a read that stops after its last member never reaches.)
  std::string flipped = good;
  for (std::size_t i = 12; i < 40; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x55);
  test::write_file(archive, flipped);
  EXPECT_EQ(read({"keys/a.key"}), ARCHIVE_READ_CORRUPT);

  test::write_file(archive, "this is not an archive at all, not even close to one\n");
  EXPECT_EQ(read({"client.conf"}), ARCHIVE_READ_CORRUPT);
  test::write_file(archive, "");
  EXPECT_NE(read({"client.conf"}), ARCHIVE_READ_OK);
}

TEST(MemberSinkAppend, GrowsWithinTheLimit) {
  MemberSet set{static_cast<Member *>(std::calloc(1, sizeof(Member))), 1};
  ASSERT_NE(set.members, nullptr);
  Member &m = set.members[0];
  m.name = strdup("k");
  std::size_t cap = 0;
  MemberSinkContext ctx{&set, &cap, 10};
  const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(member_sink_append("k", bytes, 3, &ctx), 0);
  EXPECT_EQ(cap, 3u);
  ASSERT_EQ(member_sink_append("k", bytes, 4, &ctx), 0);
  EXPECT_EQ(cap, 10u);  // doubled to 12, capped at the limit
  EXPECT_EQ(member_sink_append("k", bytes, 4, &ctx), -1);
  EXPECT_EQ(member_sink_append("other", bytes, 1, &ctx), -1);
  ASSERT_EQ(m.size, 7u);
  EXPECT_EQ(m.data[6], 4);

  // A negative limit means none, here as in the reader.
  ctx.max_member_size = -1;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(member_sink_append("k", bytes, 8, &ctx), 0);
  EXPECT_EQ(m.size, 39u);
  EXPECT_EQ(cap, 40u);
  member_set_free(&set);
  EXPECT_EQ(set.members, nullptr);
  EXPECT_EQ(set.count, 0u);
  member_set_free(nullptr);
}

}  // namespace
}  // namespace vpn
