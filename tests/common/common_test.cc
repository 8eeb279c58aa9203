/*
 * Tests the owning descriptor, the zeroing buffers and the text filter that keeps terminal
 * controls out of printed strings. The descriptor tests ask the kernel whether a number is still
 * open, so they don't depend on the owner's own view of its state. The text tests run one table
 * through copy_safe in both of its modes and through print_safe, which has to agree with the
 * ASCII-only mode.
 */
#include "common/common.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vpn {
namespace {

// F_GETFD fails on a closed number. The answer holds only while nothing else opens a file in
// between, because the kernel reuses free numbers.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(is_open(raw));
    c.close();
    EXPECT_FALSE(c.valid());
    EXPECT_FALSE(is_open(raw));
    c.close();  // a second close touches nothing
  }
  int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd d(kept);
    EXPECT_EQ(d.release(), kept);
  }
  EXPECT_TRUE(is_open(kept));  // released: not closed by the owner
  close(kept);
}

TEST(SecretBuffer, ZeroedOnAllocationAndEmptyAfterClear) {
  SecretBuffer s(64);
  ASSERT_EQ(s.size(), 64u);
  for (std::uint8_t b : s.span()) EXPECT_EQ(b, 0);
  s.data()[0] = 0x42;
  SecretBuffer t(std::move(s));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(t.data()[0], 0x42);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.data(), nullptr);
  SecretBuffer none(0);
  EXPECT_TRUE(none.empty());
}

TEST(Wipe, ZeroesTheBytes) {
  std::uint8_t key[32];
  for (auto &b : key) b = 0xAB;
  wipe(key, sizeof key);
  for (std::uint8_t b : key) EXPECT_EQ(b, 0);
  wipe(nullptr, 5);  // harmless
  SecretArray<16> a;
  a.bytes[3] = 9;
  EXPECT_EQ(a.span()[3], 9);
}

// Each refused byte gives one question mark, so six Cyrillic letters of two bytes become twelve in
// ASCII-only mode. C1 controls are replaced in both modes although their two bytes are valid
// UTF-8.
TEST(SafeText, BytesThatCouldDriveATerminalBecomeQuestionMarks) {
  struct Case {
    const char *what;
    const char *in;
    const char *kept_utf8;
    const char *ascii_only;
  } cases[] = {
      {"printable ASCII", "a.b-c d~", "a.b-c d~", "a.b-c d~"},
      {"C0 controls and DEL", "\x1b[2J\a\b\t\r\n\x7f.", "?[2J??????.", "?[2J??????."},
      {"Cyrillic", "пример", "пример", "????????????"},
      {"no-break space and a 4-byte letter", "\xc2\xa0\xf0\x9f\x98\x80", "\xc2\xa0\xf0\x9f\x98\x80", "??????"},
      {"C1 CSI", "\xc2\x9b" "31m", "??31m", "??31m"},
      {"stray continuation", "\x9b" "31m", "?31m", "?31m"},
      {"overlong slash", "\xc0\xaf\xe0\x80\xaf", "?????", "?????"},
      {"surrogate", "\xed\xa0\x80", "???", "???"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "????", "????"},
      {"cut sequence", "x\xe2\x82", "x??", "x??"},
  };
  for (const auto &c : cases) {
    char out[64];
    copy_safe(out, sizeof out, c.in, false);
    EXPECT_STREQ(out, c.kept_utf8) << c.what;
    copy_safe(out, sizeof out, c.in, true);
    EXPECT_STREQ(out, c.ascii_only) << c.what;
    char *printed = nullptr;
    std::size_t len = 0;
    // The stream sets the pointer and length on flush or close, so fclose must come before the
    // comparison; the buffer then belongs to the caller.
    std::FILE *f = open_memstream(&printed, &len);
    ASSERT_NE(f, nullptr);
    print_safe(f, c.in);
    std::fclose(f);
    EXPECT_STREQ(printed, c.ascii_only) << c.what;
    std::free(printed);
  }
}

TEST(SafeText, CutBeforeACharacterThatDoesNotFit) {
  char out[6];
  copy_safe(out, sizeof out, "abпр", false);  // 'р' would need bytes 5 and 6
  EXPECT_STREQ(out, "abп");
  copy_safe(out, sizeof out, "abcdefgh", false);
  EXPECT_STREQ(out, "abcde");
  // One byte has room for the terminator alone.
  copy_safe(out, 1, "abc", false);
  EXPECT_STREQ(out, "");
  copy_safe(out, sizeof out, nullptr, false);
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace vpn
