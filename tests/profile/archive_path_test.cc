// Member name normalisation, limits and result texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "profile/profile.h"

namespace vpn {
namespace {

// Checks three helpers of the archive reader by calling them directly, with no archive on disk.
// Name normalisation is driven by a table of inputs and expected outputs, then by calls that press
// on its length arguments. The limits tests feed in null, explicit and out-of-range settings and
// look at the filled structure or the error code. The last test maps result codes to their
// user-facing Russian texts.
struct NormCase {
  const char *name;
  int allow_absolute;
  const char *want;  // null: must fail
};

// Empty and "." components drop out, but a ".." component fails the whole name even where
// resolving it would stay inside the tree, as in "keys/../client.conf". Only an exact ".." counts,
// so "..." and "..a" pass. A name with nothing left, such as "./" or an allowed "/", fails too.
TEST(ArchiveNormalizePath, Table) {
  const NormCase cases[] = {
      {"client.conf", 0, "client.conf"},
      {"./client.conf", 0, "client.conf"},
      {"keys//a.key", 0, "keys/a.key"},
      {"keys/./a.key", 0, "keys/a.key"},
      {"keys/a.key/", 0, "keys/a.key"},
      {"./keys/", 0, "keys"},
      {"...", 0, "..."},
      {"a/.../b", 0, "a/.../b"},
      {"..a/b..", 0, "..a/b.."},
      {"keys/../client.conf", 0, nullptr},
      {"../client.conf", 0, nullptr},
      {"a/..", 0, nullptr},
      {"..", 0, nullptr},
      {"/client.conf", 0, nullptr},
      {"/client.conf", 1, "client.conf"},
      {"///keys//a.key", 1, "keys/a.key"},
      {"/../x", 1, nullptr},
      {"/", 1, nullptr},
      {".", 0, nullptr},
      {"./", 0, nullptr},
      {"././/.", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const NormCase &c : cases) {
    char out[64];
    // Filled with non-zero bytes so that a missing terminator shows up in the string comparison
    // below.
    std::memset(out, 'X', sizeof out);
    // Both bounds exceed every name in the table, so only the form of the name decides the result.
    int r = archive_normalize_path(c.name, 100, out, sizeof out, c.allow_absolute);
    if (c.want == nullptr) {
      EXPECT_EQ(r, -1) << c.name;
    } else {
      ASSERT_EQ(r, 0) << c.name;
      EXPECT_STREQ(out, c.want) << c.name;
    }
  }
}

TEST(ArchiveNormalizePath, Bounds) {
  char out[16];
  EXPECT_EQ(archive_normalize_path(nullptr, 10, out, sizeof out, 0), -1);
  EXPECT_EQ(archive_normalize_path("a", 10, nullptr, sizeof out, 0), -1);
  // One byte has room for the NUL alone.
  EXPECT_EQ(archive_normalize_path("a", 10, out, 1, 0), -1);
  EXPECT_EQ(archive_normalize_path("a", 0, out, sizeof out, 0), -1);
  // max_len counts the name as given, before normalisation.
  EXPECT_EQ(archive_normalize_path("./abc", 4, out, sizeof out, 0), -1);
  EXPECT_EQ(archive_normalize_path("./abc", 5, out, sizeof out, 0), 0);
  // The output must hold the name and its NUL; it is never cut.
  EXPECT_EQ(archive_normalize_path("abcd", 10, out, 4, 0), -1);
  EXPECT_EQ(archive_normalize_path("abc", 10, out, 4, 0), 0);
  EXPECT_STREQ(out, "abc");
  // Four characters and the NUL need five bytes, although the first component fits by itself.
  EXPECT_EQ(archive_normalize_path("ab/c", 10, out, 4, 0), -1);
  // The largest bound is no bound at all, not a wrapped one.
  EXPECT_EQ(archive_normalize_path("./keys//a.key", SIZE_MAX, out, sizeof out, 0), 0);
  EXPECT_STREQ(out, "keys/a.key");
}

TEST(ArchiveLimitsNormalize, DefaultsAndBounds) {
  ArchiveReadLimits out;
  // Null limits select the defaults: 16 MiB per member and 64 MiB in total.
  ASSERT_EQ(archive_limits_normalize(nullptr, &out), 0);
  EXPECT_EQ(out.max_member_size, 16777216);
  EXPECT_EQ(out.max_total_size, 67108864u);
  EXPECT_EQ(out.max_entries, 100000u);
  EXPECT_EQ(out.max_path_len, 4096u);
  EXPECT_EQ(out.reject_duplicates, 0);
  EXPECT_EQ(out.allow_absolute, 0);

  ArchiveReadLimits in{-1, 5, 7, 65536, 1, 1};
  ASSERT_EQ(archive_limits_normalize(&in, &out), 0);
  // A negative member size is kept as given, not replaced by the default.
  EXPECT_EQ(out.max_member_size, -1);
  EXPECT_EQ(out.max_total_size, 5u);
  EXPECT_EQ(out.max_entries, 7u);
  EXPECT_EQ(out.max_path_len, 65536u);
  EXPECT_EQ(out.reject_duplicates, 1);

  in = {0, 0, 10000000, 0, 0, 0};
  // Ten million entries is the highest accepted count; one more is refused below.
  EXPECT_EQ(archive_limits_normalize(&in, &out), 0);
  in.max_entries = 10000001;
  EXPECT_EQ(archive_limits_normalize(&in, &out), ARCHIVE_READ_INVALID);
  in = {0, 0, 0, 65537, 0, 0};
  EXPECT_EQ(archive_limits_normalize(&in, &out), ARCHIVE_READ_INVALID);
}

TEST(ArchiveResultText, EveryCode) {
  const struct {
    int code;
    const char *text;
  } cases[] = {
      {ARCHIVE_READ_INVALID, "внутренняя ошибка"},
      {ARCHIVE_READ_NO_MEMORY, "недостаточно памяти"},
      {ARCHIVE_READ_IO, "ошибка чтения архива"},
      {ARCHIVE_READ_CORRUPT, "повреждённый архив"},
      {ARCHIVE_READ_NOT_FOUND, "файл не найден"},
      {ARCHIVE_READ_TOO_LARGE, "превышен допустимый размер файла"},
      {ARCHIVE_READ_UNSAFE, "нарушение безопасности архива"},
      {8, "ошибка чтения архива"},
      {-1, "ошибка чтения архива"},
  };
  // The code is printed because several rows share one text: 8 and -1 read the same as
  // ARCHIVE_READ_IO.
  for (const auto &c : cases) EXPECT_STREQ(archive_result_text(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace vpn
