#include "common/common.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace vpn {
namespace {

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

}  // namespace
}  // namespace vpn
