// Member name normalisation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "profile/profile.h"

namespace vpn {
namespace {

// A null want expects -1, and the output is then left unread.
struct NormCase {
  const char *name;
  int allow_absolute;
  const char *want;  // null: must fail
};

TEST(ArchiveNormalizePath, Table) {
  // Empty and "." components are dropped, and a name left with nothing fails. A ".." component
  // fails the name even where it would stay inside, as in "keys/../client.conf". Dots within a
  // longer component, as in "..a", are ordinary characters.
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
    // The fill holds no NUL, so the comparison below can only succeed if the call wrote its own
    // terminator.
    std::memset(out, 'X', sizeof out);
    int r = archive_normalize_path(c.name, 100, out, sizeof out, c.allow_absolute);
    if (c.want == nullptr) {
      EXPECT_EQ(r, -1) << c.name;
    } else {
      // This must stop the test on failure: out may then still hold nothing but 'X', which is not
      // a C string.
      ASSERT_EQ(r, 0) << c.name;
      EXPECT_STREQ(out, c.want) << c.name;
    }
  }
}

TEST(ArchiveNormalizePath, Bounds) {
  char out[16];
  EXPECT_EQ(archive_normalize_path(nullptr, 10, out, sizeof out, 0), -1);
  EXPECT_EQ(archive_normalize_path("a", 10, nullptr, sizeof out, 0), -1);
  EXPECT_EQ(archive_normalize_path("a", 10, out, 1, 0), -1);
  EXPECT_EQ(archive_normalize_path("a", 0, out, sizeof out, 0), -1);
  // max_len counts the name as given, before normalisation.
  EXPECT_EQ(archive_normalize_path("./abc", 4, out, sizeof out, 0), -1);
  // "./abc" has five characters, so a bound of 5 admits it and 4 does not, though the result "abc"
  // has only three.
  EXPECT_EQ(archive_normalize_path("./abc", 5, out, sizeof out, 0), 0);
  // The output must hold the name and its NUL; it is never cut.
  EXPECT_EQ(archive_normalize_path("abcd", 10, out, 4, 0), -1);
  // Three characters and the NUL fill the four bytes exactly; "abcd" and "ab/c" would need five.
  EXPECT_EQ(archive_normalize_path("abc", 10, out, 4, 0), 0);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(archive_normalize_path("ab/c", 10, out, 4, 0), -1);
  // The largest bound is no bound at all, not a wrapped one.
  EXPECT_EQ(archive_normalize_path("./keys//a.key", SIZE_MAX, out, sizeof out, 0), 0);
  EXPECT_STREQ(out, "keys/a.key");
}

}  // namespace
}  // namespace vpn
