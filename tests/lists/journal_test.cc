// The crash journal: its line format read as hostile input, which records stay live, the
// writer's lines and rewrites, and recovery's refusals. Recovery here only meets devices
// that do not exist, so no request ever reaches the kernel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/run_file.h"
#include "lists/journal.h"

using namespace vpn;

namespace {

// Gives each live record as it stands in the file, without the line feed: sign, kind, then the
// fields with one space before each. This lets a record be compared with the text it was parsed
// from.
std::vector<std::string> live_lines(const journal_contents &c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < c.nlive; ++i) {
    std::string s(1, c.live[i].sign);
    s += c.live[i].kind;
    for (std::size_t f = 0; f < c.live[i].nfields; ++f) s += std::string(" ") + c.live[i].field[f];
    out.push_back(s);
  }
  return out;
}

// Parses with the journal's own table of kinds, so the fields are checked for their kind and not
// only for the line format. The caller frees c.
int parse(const std::string &text, journal_contents *c) {
  std::size_t n = 0;
  const journal_kind *k = journal_kinds(&n);
  return journal_parse(text.data(), text.size(), k, n, c);
}

const std::string R1 = "route 4 198.18.3.0/24 198.18.0.1 vc";
const std::string R2 = "route 6 2001:db8::/32 - vc";
const std::string R3 = "route 4 198.18.7.7/32 198.18.0.1 vc";

struct LineCase {
  const char *name;
  std::string text;
  std::size_t bad_line;  // 0: parses
};

TEST(ListsJournal, LineFormat) {
  const std::string long_field(64, 'a');
  const LineCase cases[] = {
      {"route v4 with gateway", "+" + R1 + "\n", 0},
      {"route v6 without gateway", "+" + R2 + "\n", 0},
      {"retraction", "-" + R1 + "\n", 0},
      {"empty journal", "", 0},
      {"unfinished last line ignored", "+" + R1 + "\n+route 4 198.18", 0},
      {"no sign", R1 + "\n", 1},
      {"other sign", "*" + R1 + "\n", 1},
      {"unknown kind", "+dns 198.18.0.53\n", 1},
      {"kind with capital", "+Route 4 198.18.3.0/24 - vc\n", 1},
      {"kind without fields", "+route\n", 1},
      {"two spaces", "+route 4  198.18.3.0/24 - vc\n", 1},
      {"trailing space", "+" + R1 + " \n", 1},
      {"carriage return", "+" + R1 + "\r\n", 1},
      {"control byte in field", "+route 4 198.18.3.0/24 - v\x01" "c\n", 1},
      {"byte above ASCII", "+route 4 198.18.3.0/24 - v\xc3\xa9\n", 1},
      {"NUL in line", std::string("+route 4 198.18.3.0/24 - v\0c\n", 29), 1},
      {"field of 64 bytes", "+route 4 198.18.3.0/24 - " + long_field + "\n", 1},
      {"too many fields", "+route 4 198.18.3.0/24 - vc a b c d e\n", 1},
      {"family 5", "+route 5 198.18.3.0/24 - vc\n", 1},
      {"host bits set", "+route 4 198.18.3.1/24 - vc\n", 1},
      {"prefix without length", "+route 4 198.18.3.0 - vc\n", 1},
      {"prefix 33", "+route 4 198.18.3.0/33 - vc\n", 1},
      {"leading zero in prefix", "+route 4 198.18.3.0/024 - vc\n", 1},
      {"v6 not canonical", "+route 6 2001:0db8::/32 - vc\n", 1},
      {"gateway of the other family", "+route 4 198.18.3.0/24 fe80::1 vc\n", 1},
      {"gateway not an address", "+route 4 198.18.3.0/24 gw vc\n", 1},
      {"device name with slash", "+route 4 198.18.3.0/24 - v/c\n", 1},
      {"device name of 16 bytes", "+route 4 198.18.3.0/24 - abcdefghijklmnop\n", 1},
      {"three route fields", "+route 4 198.18.3.0/24 vc\n", 1},
      {"unreachable v6", "+unreachable 6 ::/1\n-unreachable 6 8000::/1\n", 0},
      {"unreachable with a device", "+unreachable 6 ::/1 vc\n", 1},
      {"unreachable not canonical", "+unreachable 6 0::/1\n", 1},
      {"unreachable host bits set", "+unreachable 4 198.18.3.1/24\n", 1},
      {"bad second line", "+" + R1 + "\n+route 4 x - vc\n", 2},
      {"empty line", "+" + R1 + "\n\n", 2},
  };
  for (const LineCase &c : cases) {
    journal_contents got;
    const int rc = parse(c.text, &got);
    EXPECT_EQ(rc, c.bad_line == 0 ? 0 : -1) << c.name;
    EXPECT_EQ(got.bad_line, c.bad_line) << c.name;
    journal_contents_free(&got);
  }
}

TEST(ListsJournal, LongestLineAndOneMore) {
  // 255 bytes with the line feed is the longest line; one byte more is refused.
  const std::string fits = "+route " + std::string(63, 'a') + " " + std::string(63, 'b') + " " +
                           std::string(63, 'c') + " " + std::string(55, 'd') + "\n";
  // The sum is 7 bytes of sign, kind and space, three fields of 63 with a space after each (192),
  // a field of 55 and the line feed: 7 + 192 + 55 + 1 = 255.
  ASSERT_EQ(fits.size(), JOURNAL_LINE_MAX);
  journal_contents c;
  // With no table of kinds only the line format is checked, which lets plain letters pass as
  // fields.
  EXPECT_EQ(journal_parse(fits.data(), fits.size(), nullptr, 0, &c), 0);
  EXPECT_EQ(c.nlive, 1u);
  journal_contents_free(&c);
  // The last field grows from 55 to 56 bytes, still below the field limit, so only the line length
  // can be the reason for the refusal.
  const std::string over = fits.substr(0, fits.size() - 1) + "d\n";
  EXPECT_EQ(journal_parse(over.data(), over.size(), nullptr, 0, &c), -1);
  EXPECT_EQ(c.bad_line, 1u);
}

TEST(ListsJournal, SizeLimits) {
  journal_contents c;
  std::string big(JOURNAL_MAX_BYTES + 1, 'a');
  EXPECT_EQ(journal_parse(big.data(), big.size(), nullptr, 0, &c), -2);
  // Empty lines are malformed and would give -1, so -2 shows that the limit is checked before the
  // content.
  std::string lines(JOURNAL_MAX_LINES + 1, '\n');
  EXPECT_EQ(journal_parse(lines.data(), lines.size(), nullptr, 0, &c), -2);
}

struct LiveCase {
  const char *name;
  std::vector<std::string> lines;
  std::vector<std::string> live;  // oldest first
};

TEST(ListsJournal, LiveRecords) {
  // A retraction takes back one earlier note of the same text, not all of them, and does nothing
  // when there is none. In the last case R1 is noted, retracted and noted again after R3, so it
  // comes last: R2, R3, R1.
  const LiveCase cases[] = {
      {"notes stay", {"+" + R1, "+" + R2}, {"+" + R1, "+" + R2}},
      {"retraction takes one back", {"+" + R1, "+" + R2, "-" + R1}, {"+" + R2}},
      {"noted again after a retraction", {"+" + R1, "-" + R1, "+" + R1}, {"+" + R1}},
      {"retraction before any note is nothing", {"-" + R1, "+" + R1}, {"+" + R1}},
      {"two notes, one retraction", {"+" + R1, "+" + R1, "-" + R1}, {"+" + R1}},
      {"all retracted", {"+" + R1, "+" + R2, "-" + R2, "-" + R1}, {}},
      {"ordered by the last note", {"+" + R1, "+" + R2, "-" + R1, "+" + R3, "+" + R1}, {"+" + R2, "+" + R3, "+" + R1}},
  };
  for (const LiveCase &c : cases) {
    std::string text;
    for (const std::string &l : c.lines) text += l + "\n";
    journal_contents got;
    ASSERT_EQ(parse(text, &got), 0) << c.name;
    EXPECT_EQ(live_lines(got), c.live) << c.name;
    journal_contents_free(&got);
  }
}

// The writer on a TUN name of this test's own, in the directory the client uses.
class ListsJournalFile : public testing::Test {
 protected:
  void SetUp() override {
    tun_ = "jrj" + std::to_string(::getpid() % 100000);  // jrtPID is the crash cases' TUN
    ASSERT_EQ(run_file_path(tun_.c_str(), "journal", path_, sizeof path_), 0);
  }
  void TearDown() override {
    journal_remove();
    ::unlink(path_);
  }
  std::string read() const {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string tun_;
  char path_[RUN_FILE_PATH_MAX] = {};
};

// Clears all 16 bytes and fills the first four, then returns the buffer so that the call can stand
// in an argument list. The same buffer can be used again for the next address.
std::uint8_t *v4(const char *a, std::uint8_t (&b)[16]) {
  std::memset(b, 0, sizeof b);
  EXPECT_EQ(inet_pton(AF_INET, a, b), 1);
  return b;
}

TEST_F(ListsJournalFile, WritesRoutesAndSkipsTheTun) {
  ASSERT_EQ(journal_open(tun_.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(path_, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Only the owner may write: recovery refuses a journal that group or others can write to.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::uint8_t a[16];
  EXPECT_EQ(journal_note_route(4, v4("198.18.3.0", a), 24, "198.18.0.1", "vc"), 0);
  EXPECT_EQ(journal_note_route(4, v4("198.18.2.0", a), 24, nullptr, tun_.c_str()), 0);  // on the TUN: not written
  std::uint8_t b6[16] = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(journal_note_route(6, b6, 32, "", "vc"), 0);
  EXPECT_EQ(journal_retract_route(4, v4("198.18.3.0", a), 24, "198.18.0.1", "vc"), 0);
  // What recovery would refuse is never written: an unknown kind, fields that break the
  // format or the kind's check.
  const char *dns[] = {"198.18.0.53"};
  EXPECT_EQ(journal_note("dns", dns, 1), -1);
  const char *route[] = {"4", "198.18.5.0/24", "-", "vc"};
  EXPECT_EQ(journal_note("route", route, 4), 0);
  EXPECT_EQ(journal_note("route", nullptr, 0), -1);
  const char *blank[] = {"4", "198.18.5.0/24", "-", "v c"};
  // The space would split the field in two and give a line of five fields.
  EXPECT_EQ(journal_note("route", blank, 4), -1);
  const char *loose[] = {"4", "198.18.5.1/24", "-", "vc"};
  EXPECT_EQ(journal_note("route", loose, 4), -1);
  EXPECT_EQ(journal_note_route(4, v4("198.18.3.0", a), 33, nullptr, "vc"), -1);
  // The exact text shows that the refused notes and the route on the TUN left nothing behind, not
  // even part of a line.
  EXPECT_EQ(read(), "+" + R1 + "\n+" + R2 + "\n-" + R1 + "\n+route 4 198.18.5.0/24 - vc\n");
  journal_remove();
  EXPECT_NE(::access(path_, F_OK), 0);
  EXPECT_EQ(journal_note_route(4, v4("198.18.3.0", a), 24, nullptr, "vc"), -1);
}

TEST_F(ListsJournalFile, OpenReplacesWhatStandsThere) {
  ASSERT_EQ(::symlink("/etc/passwd", path_), 0);
  ASSERT_EQ(journal_open(tun_.c_str()), 0);
  struct stat st {};
  // lstat looks at the path itself: the link must be gone and an empty regular file in its place.
  // Had the open followed the link, the path would still show as a link here.
  ASSERT_EQ(::lstat(path_, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

// A long run learns and forgets many routes: the file is rewritten from what is live.
TEST_F(ListsJournalFile, RewritesToTheLiveRecords) {
  ASSERT_EQ(journal_open(tun_.c_str()), 0);
  std::uint8_t a[16];
  ASSERT_EQ(journal_note_route(4, v4("198.18.3.0", a), 24, "198.18.0.1", "vc"), 0);
  for (int i = 0; i < 20000; ++i) {
    // The last two bytes of the address spell i: 19900 is 77 * 256 + 188.
    std::uint8_t d[16] = {198, 19, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    ASSERT_EQ(journal_note_route(4, d, 32, "198.18.0.1", "vc"), 0);
    // One route in a hundred stays, 200 of 20000, and with the first route 201 are live at the
    // end. Without rewriting, the file would hold 20001 notes and 19800 retractions.
    if (i % 100 != 0) {
      ASSERT_EQ(journal_retract_route(4, d, 32, "198.18.0.1", "vc"), 0);
    }
  }
  const std::string text = read();
  EXPECT_LT(text.size(), 40u * 12000);  // 40000 lines unrewritten would be about 1.6 MB
  journal_contents c;
  ASSERT_EQ(parse(text, &c), 0);
  ASSERT_EQ(c.nlive, 201u);
  // The rewrite keeps the order by age: the first route noted is still first.
  EXPECT_EQ(live_lines(c).front(), "+" + R1);
  EXPECT_EQ(live_lines(c).back(), "+route 4 198.19.77.188/32 198.18.0.1 vc");  // i = 19900
  journal_contents_free(&c);
}

// The resolver thread and the main thread note at once: every line whole.
TEST_F(ListsJournalFile, LinesFromTwoThreadsStayWhole) {
  ASSERT_EQ(journal_open(tun_.c_str()), 0);
  // The second address byte differs between the threads, so the 2 * 3000 notes are all different.
  // A line mixed from two writers would make the parse below fail or the count fall short.
  auto writer = [](std::uint8_t second) {
    for (int i = 0; i < 3000; ++i) {
      std::uint8_t d[16] = {198, second, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      EXPECT_EQ(journal_note_route(4, d, 32, "198.18.0.1", "vc"), 0);
    }
  };
  std::thread t1(writer, 18);
  std::thread t2(writer, 19);
  t1.join();
  t2.join();
  journal_contents c;
  ASSERT_EQ(parse(read(), &c), 0);
  EXPECT_EQ(c.nlive, 6000u);
  journal_contents_free(&c);
}

TEST_F(ListsJournalFile, RecoveryUndoesAndDeletes) {
  journal_outcome o;
  // Having no journal to recover is not an error: the call succeeds with status None.
  ASSERT_EQ(journal_recover(tun_.c_str(), &o), 0);
  EXPECT_EQ(o.status, JournalStatus::None);
  // Devices that do not exist: each undo is "already gone" without a kernel request.
  std::ofstream(path_) << "+route 4 198.18.3.0/24 198.18.0.1 jrnodev0\n+route 4 198.18.4.0/24 - jrnodev0\n"
                          "-route 4 198.18.4.0/24 - jrnodev0\n+route 6 2001:db8::/32 - jrnodev1\n+route 4 198.18";
  ::chmod(path_, 0600);
  ASSERT_EQ(journal_recover(tun_.c_str(), &o), 0);
  EXPECT_EQ(o.status, JournalStatus::Recovered);
  EXPECT_EQ(o.undone, 2u);
  EXPECT_EQ(o.failed, 0u);
  EXPECT_STREQ(o.path, path_);
  EXPECT_NE(::access(path_, F_OK), 0);
}

struct Refusal {
  const char *name;
  void (*make)(const char *path);
  const char *reason;
};

TEST_F(ListsJournalFile, RecoveryRefusesUntrustedFiles) {
  const Refusal cases[] = {
      {"symbolic link", [](const char *p) { ASSERT_EQ(::symlink("/etc/hostname", p), 0); }, "it is a symbolic link"},
      {"FIFO", [](const char *p) { ASSERT_EQ(::mkfifo(p, 0600), 0); }, "not a regular file"},
      {"directory", [](const char *p) { ASSERT_EQ(::mkdir(p, 0700), 0); }, "not a regular file"},
      {"malformed line", [](const char *p) { std::ofstream(p) << "+route 4 198.18.3.0/24 - jrnodev0\n+rm -rf /\n"; },
       "line 2 is malformed"},
      {"writable by others",
       [](const char *p) {
         std::ofstream(p) << "+route 4 198.18.3.0/24 - jrnodev0\n";
         // The mode is set outright, because the umask could take the write bits of group and
         // others away.
         ASSERT_EQ(::chmod(p, 0666), 0);
       },
       "writable by group or others"},
      {"too large",
       [](const char *p) {
         std::ofstream f(p);
         f << std::string(JOURNAL_MAX_BYTES + 1, '\n');
       },
       "larger than 8388608 bytes"},
  };
  for (const Refusal &c : cases) {
    c.make(path_);
    struct stat before {};
    // lstat sees the link and not its target, and it needs no open, which could block on a FIFO
    // without a writer.
    ASSERT_EQ(::lstat(path_, &before), 0) << c.name;
    journal_outcome o;
    EXPECT_EQ(journal_recover(tun_.c_str(), &o), -1) << c.name;
    EXPECT_EQ(o.status, JournalStatus::Refused) << c.name;
    // Matches the start of the reason only, so recovery may add details after it.
    EXPECT_EQ(std::string(o.reason).rfind(c.reason, 0), 0u) << c.name << ": " << o.reason;
    struct stat after {};
    EXPECT_EQ(::lstat(path_, &after), 0) << c.name << ": left in place";
    // The same inode means the refused file was neither deleted nor replaced.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    if (S_ISDIR(after.st_mode))
      ::rmdir(path_);
    else
      ::unlink(path_);
  }
}

TEST_F(ListsJournalFile, RecoveryRefusesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  std::ofstream(path_) << "+route 4 198.18.3.0/24 - jrnodev0\n";
  ASSERT_EQ(::chown(path_, 65534, 65534), 0);
  journal_outcome o;
  EXPECT_EQ(journal_recover(tun_.c_str(), &o), -1);
  EXPECT_STREQ(o.reason, "owned by uid 65534, not by root");
  EXPECT_EQ(::access(path_, F_OK), 0);
}

}  // namespace
