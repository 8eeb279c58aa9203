// vpn_tool as a user runs it: the built binary on fixed arguments in a scratch directory,
// its files read back with the libraries the client itself uses.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "handshake/handshake.h"
#include "profile/profile.h"
#include "profile/test_archive.h"
#include "tool/tool_run.h"
#include "common/run_file.h"

extern char **environ;

namespace {

using vpn::tool_test::Result;
using vpn::tool_test::run_tool;
using vpn::test::Entry;
using vpn::test::exists;
using vpn::test::Kind;
using vpn::test::read_file;
using vpn::test::TempDir;
using vpn::test::write_archive;
using vpn::test::write_file;

// lstat reports on a symbolic link itself, not on its target. The mask leaves at most 07777, so
// the 0xFFFF of a failed lstat can equal no real mode and a missing file fails the comparison.
unsigned file_mode(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0xFFFFu;
}

bool is_symlink(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Directory order is unspecified, so the names are sorted before they are compared. Dot files are
// included, which lets a forgotten temporary file show up; run_tool deletes its own .stdout and
// .stderr before it returns.
std::vector<std::string> dir_names(const std::string &path) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the key with the handshake library's loader, so a key file that holds hex or a pass phrase
// also comes back as 32 bytes. The string is built with an explicit length because a key may
// contain zero bytes.
std::string key_of_file(const std::string &path) {
  std::uint8_t key[vpn::HS_KEY_LEN];
  EXPECT_EQ(vpn::hs_load_key_file(path.c_str(), key), 0) << path;
  return std::string(reinterpret_cast<const char *>(key), sizeof key);
}

// Builds the name expected for a dated key from the UTC day, for example 01.01.1970.key for t = 0.
// Local time would give another day near midnight.
std::string utc_key_name(std::time_t t) {
  struct tm tm_utc;
  gmtime_r(&t, &tm_utc);
  char name[32];
  std::strftime(name, sizeof name, "%d.%m.%Y.key", &tm_utc);
  return name;
}

// compare clamps the length to what s holds, so a string shorter than the prefix is unequal rather
// than an error.
bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// ---- help and usage --------------------------------------------------------------------

TEST(ToolUsage, HelpListsEveryCommandOnStdout) {
  TempDir dir;
  for (const char *flag : {"--help", "-h"}) {
    const Result r = run_tool(dir, {flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    // Only the opening keygen line has a fixed place. The other commands are searched for anywhere
    // in the text, so their order may change without breaking this test.
    EXPECT_TRUE(starts_with(r.out, "Usage:\n  vpn_tool keygen PATH\n")) << r.out;
    for (const char *cmd : {"keygen --dated DIR [--days N]", "template PATH", "check-lists PATH",
                            "profile-info ARCHIVE", "profile-pack --conf FILE --key FILE... [--lists FILE] -o ARCHIVE",
                            "check-profile ARCHIVE|NAME|-", "status [TUN] [--json]", "cleanup TUN", "--version"})
      EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
  }
}

TEST(ToolUsage, VersionOfTheBuildAndTheLibraries) {
  TempDir dir;
  const Result r = run_tool(dir, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // MatchesRegex must match the whole output, so an extra line fails. The part in parentheses with
  // the git revision is optional.
  EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(
      "vpn_tool [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [^)]+\\))?\nlibsodium [0-9.]+\nlibarchive [0-9.]+\n"))(r.out))
      << r.out;
}

TEST(ToolUsage, NoArgumentsPrintsUsageOnStderrAndFails) {
  TempDir dir;
  const Result r = run_tool(dir, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(starts_with(r.err, "Usage:\n")) << r.err;
}

TEST(ToolUsage, MistakesAreNamedAndFail) {
  TempDir dir;
  const std::string d = dir.path();
  // The --days cases sit just outside the range 1 to 3660 on both sides, and '+2' shows that a
  // value in range is still refused when it carries a sign. Other cases mix valid and missing
  // options, so each one also pins which mistake is reported.
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"frob"}, "unknown command 'frob'"},
      {{"keygen"}, "keygen needs a PATH or --dated DIR"},
      {{"keygen", "a.key", "b.key"}, "keygen takes one PATH"},
      {{"keygen", "--dated"}, "--dated needs a value"},
      {{"keygen", "--days", "3", d + "/k.key"}, "--days needs --dated DIR"},
      {{"keygen", "--dated", d, "--days", "0"}, "--days must be a number from 1 to 3660, not '0'"},
      {{"keygen", "--dated", d, "--days", "+2"}, "--days must be a number from 1 to 3660, not '+2'"},
      {{"keygen", "--dated", d, "--days", "3661"}, "--days must be a number from 1 to 3660, not '3661'"},
      {{"keygen", "--dated", d, d + "/k.key"}, "keygen: give either PATH or --dated DIR, not both"},
      {{"keygen", "--force", "k.key"}, "keygen: unknown option '--force'"},
      {{"template"}, "template needs exactly one PATH"},
      {{"check-lists"}, "check-lists needs exactly one PATH"},
      {{"profile-info", "a", "b"}, "profile-info needs exactly one ARCHIVE"},
      {{"profile-pack", "--key", "k.key", "-o", "p.tar.gz"}, "profile-pack needs --conf FILE"},
      {{"profile-pack", "--conf", "c", "-o", "p.tar.gz"}, "profile-pack needs --key FILE"},
      {{"profile-pack", "--conf", "c", "--key", "k.key"}, "profile-pack needs -o ARCHIVE"},
      {{"profile-pack", "--conf", "c", "--key", "-o", "p"}, "--key needs at least one key FILE"},
      {{"profile-pack", "--conf", "c", "--conf", "d"}, "--conf given twice"},
      {{"profile-pack", "stray", "--conf", "c"}, "profile-pack: unexpected argument 'stray'"},
      {{"cleanup"}, "cleanup takes one argument: the TUN name"},
      {{"cleanup", "a", "b"}, "cleanup takes one argument: the TUN name"},
      {{"cleanup", "tun;reboot"},
       "invalid TUN interface name 'tun;reboot': 1 to 15 letters, digits, '-', '_' or '.'"},
  };
  for (const Case &c : cases) {
    const Result r = run_tool(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    // The comparison is exact: for "frob" stderr is "Error: unknown command 'frob'", a newline and
    // the hint to run --help. A second complaint about the same command line would fail here.
    EXPECT_EQ(r.err, std::string("Error: ") + c.message + "\nRun 'vpn_tool --help' for usage.\n");
  }
  // Several cases name this directory or a file in it as their target, so a key written before the
  // arguments were fully checked would appear in the listing.
  EXPECT_EQ(dir_names(d), std::vector<std::string>{}) << "a refused command wrote something";
}

// ---- keygen and template -------------------------------------------------------------------

TEST(ToolKeygen, WritesA32ByteKeyReadableOnlyByItsOwner) {
  TempDir dir;
  const std::string path = dir / "server.key";
  Result r = run_tool(dir, {"keygen", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[tool] new key: " + path + " (32 bytes, mode 0600)\n");
  EXPECT_EQ(read_file(path).size(), 32u);
  EXPECT_EQ(file_mode(path), 0600u);
  // Taken before the second keygen, so that the last check can show that writing other.key left
  // server.key as it was.
  const std::string first = key_of_file(path);

  r = run_tool(dir, {"keygen", dir / "other.key"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(read_file(dir / "other.key"), read_file(path)) << "two keys came out the same";
  EXPECT_EQ(key_of_file(path), first);
}

TEST(ToolKeygen, ReplacesAWideOpenFileWithAPrivateOne) {
  TempDir dir;
  const std::string path = dir / "k.key";
  write_file(path, "old pass phrase\n", 0644);
  const std::string other = dir / "other-name.key";
  // The hard link gives the old inode a second name. Truncating and rewriting the file in place
  // would change the bytes under both names, while putting a new file at the path changes only
  // one.
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  const Result r = run_tool(dir, {"keygen", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[tool] replaced key: " + path + " (32 bytes, mode 0600)\n");
  EXPECT_EQ(read_file(path).size(), 32u);
  EXPECT_EQ(file_mode(path), 0600u);
  // The key is replaced, not rewritten: another name of the old file keeps the old bytes.
  EXPECT_EQ(read_file(other), "old pass phrase\n");
  // The exact listing also shows that no temporary file stays beside the new key.
  EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"k.key", "other-name.key"}));
}

// Neither writer follows a symbolic link (to a file or to nowhere) or opens a FIFO: the
// FIFO has a reader here, so a writer that opened it would not block but write into it.
TEST(ToolWriters, RefuseLinksAndSpecialFilesAndLeaveTheirTargetsAlone) {
  TempDir dir;
  const std::string target = dir / "target";
  write_file(target, "precious", 0644);
  const std::string link = dir / "link";
  const std::string dangling = dir / "dangling";
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "absent").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets the open succeed at once although nobody has the FIFO open for writing;
  // without it the test would hang here.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const char *cmd : {"keygen", "template"}) {
    // The refusal of a link names what was to be written, "key" or "template", while the refusal
    // of a FIFO reads the same for both commands.
    const std::string what = std::strcmp(cmd, "keygen") == 0 ? "key" : "template";
    for (const std::string &path : {link, dangling, fifo}) {
      const Result r = run_tool(dir, {cmd, path});
      EXPECT_EQ(r.status, 1) << cmd << " " << path;
      EXPECT_EQ(r.out, "") << cmd << " " << path;
      EXPECT_EQ(r.err, path == fifo ? "Error: " + path + " exists and is not a regular file\n"
                                    : "Error: " + path + " is a symbolic link; refusing to write a " + what +
                                          " through it\n");
    }
  }
  // The links must still be links. A writer that made a temporary file and renamed it over the
  // path would leave the target alone but turn the link into a regular file.
  EXPECT_TRUE(is_symlink(link));
  EXPECT_TRUE(is_symlink(dangling));
  EXPECT_FALSE(exists(dir / "absent")) << "a file was created through the dangling link";
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_EQ(file_mode(target), 0644u);
  char byte;
  // With no writer left and nothing buffered, read returns 0 for end of file. Any byte the tool
  // had written would still be in the FIFO, because this reader has kept it open, and read would
  // return 1.
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "something was written into the FIFO";
  ::close(reader);
}

TEST(ToolKeygen, FailsOnAnUnwritablePath) {
  TempDir dir;
  // The directory "missing" does not exist, and the expected error shows that keygen does not
  // create parent directories.
  const std::string path = dir / "missing/k.key";
  const Result r = run_tool(dir, {"keygen", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to write key: " + path + ": No such file or directory\n");
}

TEST(ToolKeygen, DatedKeysCoverTodayAndTheFollowingDays) {
  TempDir dir;
  const std::string keys = dir / "keys";
  ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
  // The tool reads the clock somewhere between the two samples. When both fall on the same UTC day
  // the expected names are certain; otherwise the first key could belong to either day, and the
  // test is skipped.
  const std::time_t before = std::time(nullptr);
  // The directory is passed with a trailing slash, yet the expected messages have a single slash
  // before the file name, so the tool must not double it.
  const Result r = run_tool(dir, {"keygen", "--dated", keys + "/", "--days", "3"});
  const std::time_t after = std::time(nullptr);
  if (utc_key_name(before) != utc_key_name(after)) GTEST_SKIP() << "ran across midnight UTC";
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<std::string> expected;
  std::string expected_out;
  for (int i = 0; i < 3; ++i) {
    // UTC days have no daylight saving shift, so adding 86400 seconds always lands on the next
    // date, also across the end of a month.
    expected.push_back(utc_key_name(before + i * 86400));
    expected_out += "[tool] new key: " + keys + "/" + expected.back() + " (32 bytes, mode 0600)\n";
  }
  EXPECT_EQ(r.out, expected_out);
  // The messages come in date order, but names that begin with the day do not sort that way:
  // 01.02.2030.key sorts before 31.01.2030.key. So expected stays in date order for the output,
  // and a sorted copy is compared with the directory.
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(dir_names(keys), sorted);
  for (const auto &name : expected) {
    EXPECT_EQ(read_file(keys + "/" + name).size(), 32u) << name;
    EXPECT_EQ(file_mode(keys + "/" + name), 0600u) << name;
  }
  // Each day must get its own random key, not one key written under several names.
  EXPECT_NE(read_file(keys + "/" + expected[0]), read_file(keys + "/" + expected[1]));

  // Without --days only today's key is written.
  const std::string one = dir / "one";
  ASSERT_EQ(::mkdir(one.c_str(), 0700), 0);
  EXPECT_EQ(run_tool(dir, {"keygen", "--dated", one}).status, 0);
  EXPECT_EQ(dir_names(one), std::vector<std::string>{utc_key_name(before)});
}

TEST(ToolKeygen, DatedKeysNeedAnExistingDirectory) {
  TempDir dir;
  write_file(dir / "file", "x");
  // One target does not exist and the other is a regular file. Only the "Error: " prefix is
  // compared, so the wording for the two cases may differ.
  for (const std::string &target : {dir / "absent", dir / "file"}) {
    const Result r = run_tool(dir, {"keygen", "--dated", target});
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_TRUE(starts_with(r.err, "Error: ")) << r.err;
  }
  // The directory given to --dated must not be created on the way to the failure.
  EXPECT_FALSE(exists(dir / "absent"));
}

TEST(ToolTemplate, WritesATextTheHandshakeParserAccepts) {
  TempDir dir;
  const std::string path = dir / "client.conf";
  const Result r = run_tool(dir, {"template", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[tool] template written: " + path + "\n");
  EXPECT_EQ(file_mode(path), 0600u);
  const std::string text = read_file(path);
  // Pins the length of the template, so adding or removing a line in it means changing this
  // number.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40);
  vpn::HandshakeMessage msg;
  EXPECT_TRUE(vpn::hs_message_parse(text.c_str(), &msg));
  char host[vpn::HS_SERVER_HOST_MAX];
  std::uint16_t port = 0;
  // A fresh template must already name a server that can be parsed. The port expected below is the
  // one profile-info prints as the default for a server without a port.
  ASSERT_EQ(vpn::hs_message_server_target(text.c_str(), host, sizeof host, &port), 0);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_EQ(port, 41678);

  // The parent directory "no" does not exist, so the template cannot be written and the command
  // fails.
  EXPECT_EQ(run_tool(dir, {"template", dir / "no/such"}).status, 1);
}

// ---- check-lists -----------------------------------------------------------------------------

TEST(ToolCheckLists, PrintsTheClientsLinesWithItsExitCodes) {
  TempDir dir;
  const std::string p = dir / "lists.conf";
  struct Case {
    std::string text;
    std::string out;  // "PATH" stands for the file's path
    std::string err;
    int status;
  } cases[] = {
      {"", "[client] routing lists: mode=blacklist zones=3 bypass_domains=0 bypass_ips=0 vpn_domains=0 vpn_ips=0\n",
       "", 0},
      {"\xEF\xBB\xBFMODE = blacklist\nbypass_domain=*.example.com, example.com ru\nbypass_ip=10.1.2.3/8 2001:db8::1\n",
       "[client] routing lists: mode=blacklist zones=3 bypass_domains=1 bypass_ips=2 vpn_domains=0 vpn_ips=0\n", "", 0},
      {"mode=Whitelist\nbypass_zone=example.org\nvpn_domain=corp.example\nvpn_ip=198.18.0.0/15\n",
       "[client] routing lists: mode=whitelist zones=4 bypass_domains=0 bypass_ips=0 vpn_domains=1 vpn_ips=1\n", "", 0},
      {"enabled=off\n", "[client] routing lists: disabled\n", "", 0},
      {"mode=whitelist\n", "", "[lists] PATH: mode=whitelist требует хотя бы один vpn_domain или vpn_ip\n", 1},
      {"# c\n\nbypass_domain=a.example\n\n\n\nvpn_ip=10.0.0.1\n", "",
       "[lists] PATH:7: нельзя одновременно задавать bypass_* (строка 3) и vpn_* (строка 7)\n", 1},
      {"mode=blacklist\nbypass_ip=10.0.0.0/33\n", "", "[lists] PATH:2: префикс вне диапазона 0..32 в '10.0.0.0/33'\n", 1},
      {"enabled=1\nenabled=1\n", "", "[lists] PATH:2: ключ 'enabled' задан повторно\n", 1},
      {std::string("bypass_domain=a.example\n\0\n", 26), "", "[lists] PATH: файл содержит NUL-байт\n", 1},
  };
  for (const Case &c : cases) {
    write_file(p, c.text);
    const Result r = run_tool(dir, {"check-lists", p});
    // Replaces only the first PATH, which is enough because no expected message names the file
    // twice. A text without PATH, such as the empty one of a successful case, comes back
    // unchanged.
    auto fill = [&](std::string s) {
      if (auto at = s.find("PATH"); at != std::string::npos) s.replace(at, 4, p);
      return s;
    };
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.out, c.out) << c.text;
    EXPECT_EQ(r.err, fill(c.err)) << c.text;
  }
}

TEST(ToolCheckLists, AMissingFileMeansNoListsAndAnOversizedOneFails) {
  TempDir dir;
  const std::string missing = dir / "absent.conf";
  Result r = run_tool(dir, {"check-lists", missing});
  // A missing file is not an error: stdout carries the client's line, and the explanation goes to
  // stderr with status 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[client] routing lists: none\n");
  EXPECT_EQ(r.err, "[tool] " + missing + " does not exist: the client runs without routing lists\n");

  const std::string big = dir / "big.conf";
  // One byte more than the 1048576 the message gives as the limit. The content is a single very
  // long line, yet the complaint is about the size of the file.
  write_file(big, std::string(1048577, '#'));
  r = run_tool(dir, {"check-lists", big});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[lists] " + big + ": файл '" + big + "' больше 1048576 байт\n");
}

// ---- profile-pack and profile-info ---------------------------------------------------------

constexpr const char *kConf =
    "server=198.18.0.1:41000\n"
    "tun_if=vpn7\n"
    "desired_ip=198.18.100.7\n"
    "key=b.key\n";
// Whitelist mode needs at least one vpn_domain or vpn_ip, so the second line is what makes this
// text valid.
constexpr const char *kLists = "mode=whitelist\nvpn_ip=198.18.0.0/15\n";
// 64 hex digits with whitespace: the key is the 32 bytes they spell.
constexpr const char *kHexKey =
    "00112233445566778899aabbccddeeff\n"
    "00112233445566778899AABBCCDDEEFF\n";

// Extracts the named members and returns their contents. Callers list the names in the order in
// which the archive stores them and then compare by index, so they should check the size of the
// result before indexing.
std::vector<std::string> read_members(const std::string &archive, const std::vector<std::string> &names) {
  std::vector<const char *> req;
  // The pointers borrow from names, which outlives the call that uses them.
  for (const auto &n : names) req.push_back(n.c_str());
  vpn::MemberSet set{};
  const int rc = vpn::archive_read_members(archive.c_str(), req.data(), req.size(), &set, nullptr);
  EXPECT_EQ(rc, vpn::ARCHIVE_READ_OK) << vpn::archive_result_text(rc);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < set.count; ++i)
    out.emplace_back(reinterpret_cast<const char *>(set.members[i].data), set.members[i].size);
  // The strings above are copies made by size, so key bytes with zeros survive and the result
  // stays valid after the set is freed.
  vpn::member_set_free(&set);
  return out;
}

// Gives each test a fresh directory with a client.conf that names b.key, a valid lists.conf and
// three keys in three forms: raw bytes from keygen, hex text and a pass phrase. Tests pack some of
// these into out_ and then examine the archive or the messages.
class ToolProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "client.conf", kConf);
    write_file(dir_ / "lists.conf", kLists);
    ASSERT_EQ(run_tool(dir_, {"keygen", dir_ / "a.key"}).status, 0);
    // Key files are written with mode 0600 because the loader refuses a key that group or others
    // can read; the open.key case further down shows the message.
    write_file(dir_ / "b.key", kHexKey, 0600);
    write_file(dir_ / "plain", "a pass phrase of any length\n", 0600);
  }
  // Puts the fixed options first and extra last, so extra can hold a --key followed by several
  // files. env goes to run_tool unchanged.
  Result pack(const std::vector<std::string> &extra, const std::vector<std::string> &env = {}) {
    std::vector<std::string> args{"profile-pack", "--conf", dir_ / "client.conf", "-o", out_};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(dir_, args, env);
  }
  TempDir dir_;
  // Must stay below dir_: members are initialized in order of declaration, and this path is built
  // from dir_.
  std::string out_ = dir_ / "p.tar.gz";
};

TEST_F(ToolProfile, PackedArchiveIsReadBackByTheProfileLibrary) {
  // One --key takes files up to the next option, and the option may be repeated. Two files before
  // --lists and one after it give the three keys in the message.
  const Result r = pack({"--key", dir_ / "a.key", dir_ / "b.key", "--lists", dir_ / "lists.conf", "--key", dir_ / "plain"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[tool] profile written: " + out_ + " (client.conf, 3 keys, lists.conf, mode 0600)\n");
  // client.conf names b.key, which is packed here, so there is no warning about a missing key.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(file_mode(out_), 0600u);
  EXPECT_EQ(dir_names(dir_.path()), (std::vector<std::string>{"a.key", "b.key", "client.conf", "lists.conf",
                                                               "p.tar.gz", "plain"}))
      << "a temporary file was left behind";

  // The file "plain" has no extension and is stored as keys/plain.key. The names are given in
  // archive order, so m[i] belongs to the i-th name.
  const auto m = read_members(out_, {"client.conf", "keys/a.key", "keys/b.key", "keys/plain.key", "lists.conf"});
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], kConf);
  // Every key member holds the key in its 32-byte form, the same key the file gives.
  EXPECT_EQ(m[1], key_of_file(dir_ / "a.key"));
  // The source file is 66 bytes of text, two lines of 32 hex digits with their newlines, while the
  // member is the 32 bytes those digits spell.
  EXPECT_EQ(m[2], key_of_file(dir_ / "b.key"));
  EXPECT_EQ(m[3], key_of_file(dir_ / "plain"));
  EXPECT_EQ(m[4], kLists);
  EXPECT_EQ(vpn::profile_has_member(out_.c_str(), "keys/b.key"), 1);

  vpn::ProfileInfo info;
  std::memset(&info, 0, sizeof info);
  ASSERT_EQ(vpn::profile_read_info(out_.c_str(), &info), 0);
  EXPECT_STREQ(info.server_host, "198.18.0.1");
  EXPECT_EQ(info.server_port, 41000);
  EXPECT_STREQ(info.tun_if, "vpn7");
  EXPECT_STREQ(info.desired_ip, "198.18.100.7");

  // The profile store imports it like any other profile.
  const TempDir home;
  // The configuration directory and its profiles directory are made by hand in a separate scratch
  // directory, so the import starts from an existing, empty store.
  const std::string config = home.path() + "/cfg";
  ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((config + "/profiles").c_str(), 0700), 0);
  EXPECT_EQ(vpn::profile_import(config.c_str(), out_.c_str(), "work"), 0);
}

// One archive header as libarchive reads it back.
struct Header {
  std::string name;
  unsigned type = 0;  // AE_IFREG, AE_IFDIR, ...
  unsigned perm = 0;
  long long size = -1;
  // The defaulted comparison is what lets whole lists of headers be compared with one EXPECT_EQ.
  bool operator==(const Header &) const = default;
};

// Lets a failed comparison print readable headers, with type and mode in octal: a regular file
// with mode 0600 shows "type 100000 perm 600". The switch back to decimal matters because the base
// stays set on the stream and would change the size.
std::ostream &operator<<(std::ostream &os, const Header &h) {
  return os << h.name << " type " << std::oct << h.type << " perm " << h.perm << std::dec << " size " << h.size;
}

// Lists the headers in archive order. Only gzip and tar are enabled, so an archive in another
// format fails to read instead of being accepted.
std::vector<Header> archive_headers(const std::string &path) {
  std::vector<Header> out;
  struct archive *a = archive_read_new();
  EXPECT_NE(a, nullptr);
  if (a == nullptr) return out;
  EXPECT_EQ(archive_read_support_filter_gzip(a), ARCHIVE_OK);
  EXPECT_EQ(archive_read_support_format_tar(a), ARCHIVE_OK);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << path;
  struct archive_entry *e = nullptr;
  // The entry belongs to the reader and is reused for the next header, so its fields are copied at
  // once. The loop ends at any result other than ARCHIVE_OK, so damage gives a short list that
  // fails the caller's comparison. The bound of 1000 keeps a faulty archive from looping on.
  for (int i = 0; i < 1000 && archive_read_next_header(a, &e) == ARCHIVE_OK; ++i)
    out.push_back({archive_entry_pathname(e), static_cast<unsigned>(archive_entry_filetype(e)),
                   static_cast<unsigned>(archive_entry_perm(e)), static_cast<long long>(archive_entry_size(e))});
  archive_read_free(a);
  return out;
}

TEST_F(ToolProfile, MembersAreStoredForTheOwnerOnly) {
  ASSERT_EQ(pack({"--key", dir_ / "a.key", dir_ / "b.key", "--lists", dir_ / "lists.conf"}).status, 0);
  const auto conf_size = static_cast<long long>(std::strlen(kConf));
  const auto lists_size = static_cast<long long>(std::strlen(kLists));
  // Comparing vectors pins the order as well as the values: client.conf first, the directory
  // before the keys in it, and lists.conf last. b.key has size 32 here because the decoded key is
  // stored, not its hex text.
  EXPECT_EQ(archive_headers(out_), (std::vector<Header>{{"client.conf", AE_IFREG, 0600, conf_size},
                                                        {"keys/", AE_IFDIR, 0700, 0},
                                                        {"keys/a.key", AE_IFREG, 0600, 32},
                                                        {"keys/b.key", AE_IFREG, 0600, 32},
                                                        {"lists.conf", AE_IFREG, 0600, lists_size}}));
}

// The client looks at 64 key members at most: 64 are packed and all shown, a 65th is refused
// before anything is written, and a foreign archive's 65th is marked as ignored.
TEST_F(ToolProfile, SixtyFourKeysAtMost) {
  // The list starts with the option itself, so it can be appended to a command line as it is.
  std::vector<std::string> keys{"--key"};
  std::string listing;
  for (int i = 0; i < 65; ++i) {
    char name[16];
    // Two digits keep the names, k00.key to k64.key, in the same order whether sorted as text or
    // as numbers.
    std::snprintf(name, sizeof name, "k%02d.key", i);
    // The letters repeat after 26 files, so k00.key and k26.key hold equal bytes. That is allowed:
    // only the member names have to differ.
    write_file(dir_ / name, std::string(32, static_cast<char>('A' + i % 26)), 0600);
    keys.push_back(dir_ / name);
    if (i < 64) listing += std::string("  keys/") + name + "  32 bytes\n";
  }
  // Drops the last file, k64.key, and keeps "--key" with the 64 files before it.
  const std::vector<std::string> sixty_four(keys.begin(), keys.end() - 1);
  const Result r = pack(sixty_four);
  ASSERT_EQ(r.status, 0) << r.err;
  // stderr is left unchecked because client.conf names b.key, which is not packed here and so
  // brings a warning.
  EXPECT_EQ(r.out, "[tool] profile written: " + out_ + " (client.conf, 64 keys, mode 0600)\n");
  const Result info = run_tool(dir_, {"profile-info", out_});
  ASSERT_EQ(info.status, 0) << info.err;
  const std::size_t at = info.out.find("key members:\n");
  ASSERT_NE(at, std::string::npos) << info.out;
  // Compares everything from the heading to the end of the output, so a missing key, an extra line
  // or an "ignored" mark on any of the 64 would fail.
  EXPECT_EQ(info.out.substr(at), "key members:\n" + listing);

  // A name of its own makes a wrongly created archive visible, since out_ already exists from the
  // successful run.
  const std::string refused = dir_ / "p65.tar.gz";
  std::vector<std::string> args{"profile-pack", "--conf", dir_ / "client.conf", "-o", refused};
  args.insert(args.end(), keys.begin(), keys.end());
  const Result over = run_tool(dir_, args);
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(over.err, "Error: at most 64 key files: the client looks at no more\nRun 'vpn_tool --help' for usage.\n");
  for (const auto &name : dir_names(dir_.path()))
    EXPECT_TRUE(name != "p65.tar.gz" && name.find(".tmp-") == std::string::npos) << name;

  std::vector<Entry> entries{{"client.conf", kConf}};
  // The names run from keys/100.key to keys/164.key, so 163 is the 64th key and 164 the 65th, the
  // first one beyond the limit.
  for (int i = 0; i < 65; ++i) entries.push_back({"keys/" + std::to_string(100 + i) + ".key", std::string(32, 'k')});
  const std::string foreign = dir_ / "foreign.tar.gz";
  write_archive(foreign, entries);
  const Result fi = run_tool(dir_, {"profile-info", foreign});
  ASSERT_EQ(fi.status, 0) << fi.err;
  EXPECT_NE(fi.out.find("\n  keys/163.key  32 bytes\n  keys/164.key  32 bytes  (ignored: the client considers the first 64 only)\n"),
            std::string::npos)
      << fi.out;
  // The first and the last occurrence are the same one, so the word appears once; the check above
  // has already shown that it is there.
  EXPECT_EQ(fi.out.find("ignored"), fi.out.rfind("ignored")) << "only the 65th is ignored";
}

// Each input is read up to its limit (client.conf the archive member limit, keys and
// lists.conf 1 MiB) and refused one byte beyond it, before anything is written.
TEST_F(ToolProfile, InputsAtTheirSizeLimitAreReadAndOneByteMoreIsRefused) {
  constexpr std::size_t kConfMax = 16777216;
  constexpr std::size_t kKeyMax = 1048576;
  constexpr std::size_t kListsMax = 1048576;
  const std::string conf_head = "server=198.18.0.1:41000\n";
  // Builds a valid lists text of exactly n bytes. For 1048576 the first line takes 15 bytes, 1023
  // lines of 1024 follow, and the last one has the remaining 1009. A chunk is never below 1, so
  // chunk - 1 cannot wrap; at 1 it adds just a newline.
  auto lists_text = [](std::size_t n) {
    std::string s = "mode=blacklist\n";
    while (s.size() < n) {  // comment lines within the 1024-byte line limit
      const std::size_t chunk = std::min<std::size_t>(1024, n - s.size());
      s += std::string(chunk - 1, '#') + "\n";
    }
    return s;
  };
  // The cases come in pairs, one exactly at the limit and one a byte beyond it. The padding of
  // client.conf subtracts the length of its first line, so the whole content has the size under
  // test.
  struct Case {
    const char *option;
    std::string content;
    const char *member;  // null: refused
    std::string err;     // "PATH" stands for the input's path
  } cases[] = {
      {"--conf", conf_head + std::string(kConfMax - conf_head.size(), '#'), "client.conf", ""},
      {"--conf", conf_head + std::string(kConfMax + 1 - conf_head.size(), '#'), nullptr,
       "Error: failed to read client conf: PATH: file too large\n"},
      {"--key", std::string(kKeyMax, 'x'), "keys/input.key", ""},
      {"--key", std::string(kKeyMax + 1, 'x'), nullptr, "Error: failed to load key: PATH\n"},
      {"--lists", lists_text(kListsMax), "lists.conf", ""},
      {"--lists", lists_text(kListsMax + 1), nullptr, "Error: cannot read lists file: PATH: file too large\n"},
  };
  const std::string input = dir_ / "input";
  for (const Case &c : cases) {
    const std::string what = std::string(c.option) + " of " + std::to_string(c.content.size()) + " bytes";
    write_file(input, c.content, 0600);
    std::vector<std::string> args{"profile-pack", "-o", out_, "--conf", dir_ / "client.conf", "--key", dir_ / "a.key"};
    // Index 4 is the value after --conf. A key is simply appended, because the list ends with the
    // files of --key, while lists.conf needs its own option.
    if (std::strcmp(c.option, "--conf") == 0) args[4] = input;
    if (std::strcmp(c.option, "--key") == 0) args.push_back(input);
    if (std::strcmp(c.option, "--lists") == 0) args.insert(args.end(), {"--lists", input});
    // Written again before each run. After a refusal it must still be there, and after a success
    // it must have given way to a readable archive.
    write_file(out_, "previous archive");
    const Result r = run_tool(dir_, args);
    if (c.member == nullptr) {
      std::string err = c.err;
      // Relies on PATH being in the expected message of each refused case; a new case without it
      // would make replace throw.
      err.replace(err.find("PATH"), 4, input);
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(r.err, err) << what;
      EXPECT_EQ(read_file(out_), "previous archive") << what;
      continue;
    }
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    const auto m = read_members(out_, {c.member});
    // Guards the access to m[0] below. That comparison is a plain bool, so a mismatch does not
    // print up to 16 MiB of text.
    ASSERT_EQ(m.size(), 1u) << what;
    // A key is stored in its 32-byte form; the texts as they are.
    EXPECT_TRUE(m[0] == (std::strcmp(c.option, "--key") == 0 ? key_of_file(input) : c.content)) << what;
  }
}

// The client reads lists.conf with ARCHIVE_LISTS_LIMITS, and every member's bytes count
// toward their total: a profile packed with the largest lists.conf beside client.conf and
// keys is one the client reads, and profile-info says so.
TEST_F(ToolProfile, AProfileWithTheLargestListsConfIsOneTheClientReads) {
  std::string lists = "mode=blacklist\n";
  // Adds comment lines until the text has exactly the maximum size. The extra 1 taken from the
  // remaining space is for the newline, so the last line ends at the limit and not one byte past
  // it.
  while (lists.size() < vpn::ARCHIVE_LISTS_MAX_SIZE)
    lists += std::string(std::min<std::size_t>(1023, vpn::ARCHIVE_LISTS_MAX_SIZE - lists.size() - 1), '#') + "\n";
  write_file(dir_ / "big.conf", lists);
  const Result r = pack({"--key", dir_ / "a.key", dir_ / "b.key", "--lists", dir_ / "big.conf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const char *names[] = {"lists.conf"};
  vpn::MemberSet set{};
  // Passes the client's own limits for lists.conf, unlike read_members, which passes null.
  ASSERT_EQ(vpn::archive_read_members(out_.c_str(), names, 1, &set, &vpn::ARCHIVE_LISTS_LIMITS), vpn::ARCHIVE_READ_OK);
  ASSERT_EQ(set.count, 1u);
  EXPECT_EQ(set.members[0].size, lists.size());
  vpn::member_set_free(&set);
  const Result info = run_tool(dir_, {"profile-info", out_});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("lists.conf:  present"), std::string::npos) << info.out;
}

// client.conf names b.key, but only a.key is packed. The result is a usable archive, exit status 0
// and a warning on stderr, not an error.
TEST_F(ToolProfile, ListsAreOptionalAndAMissingNamedKeyIsWarnedAbout) {
  const Result r = pack({"--key", dir_ / "a.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[tool] profile written: " + out_ + " (client.conf, 1 key, mode 0600)\n");
  EXPECT_EQ(r.err,
            "[tool] warning: client.conf names key 'b.key', which is not in the profile; the client will pick another key\n");
  // 0 means that the archive was read and has no such member; the test of the full profile expects
  // 1 for a member that is there.
  EXPECT_EQ(vpn::profile_has_member(out_.c_str(), "lists.conf"), 0);
  EXPECT_EQ(read_members(out_, {"keys/a.key"}).size(), 1u);
}

TEST_F(ToolProfile, RefusalsNameTheProblemAndLeaveTheOutputAlone) {
  write_file(out_, "previous archive");
  write_file(dir_ / "bad.conf", "server=gateway:443\n");
  write_file(dir_ / "empty.conf", "");
  // Mode 0644 is the point of this file: its 32 bytes are acceptable as a key, as the run with the
  // override at the end shows.
  write_file(dir_ / "open.key", std::string(32, 'k'), 0644);
  write_file(dir_ / "bad_lists.conf", "mode=whitelist\n");
  ASSERT_EQ(::mkdir((dir_ / "other").c_str(), 0700), 0);
  // Has the same base name as a.key but other bytes. Members are named by base name, so both would
  // become keys/a.key.
  write_file(dir_ / "other/a.key", std::string(32, 'o'), 0600);
  const std::string conf = dir_ / "client.conf";
  // The expected texts depend on '/' binding tighter than '+': the path is joined first and then
  // placed into the message. The open.key case expects two lines, the loader's reason followed by
  // the tool's own error, whereas invalid lists give the parser's line alone.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--conf", dir_ / "bad.conf", "--key", dir_ / "a.key"}, "Error: failed to parse client conf: " + dir_ / "bad.conf" + "\n"},
      {{"--conf", dir_ / "empty.conf", "--key", dir_ / "a.key"},
       "Error: client conf " + dir_ / "empty.conf" + " is empty or holds a NUL byte\n"},
      {{"--conf", dir_ / "none.conf", "--key", dir_ / "a.key"},
       "Error: failed to read client conf: " + dir_ / "none.conf" + ": no such file\n"},
      {{"--conf", conf, "--key", dir_ / "missing.key"}, "Error: failed to load key: " + dir_ / "missing.key" + "\n"},
      {{"--conf", conf, "--key", dir_ / "open.key"},
       "[key] " + dir_ / "open.key" + ": mode 0644 allows group/other reads; run 'chmod 600 " + dir_ / "open.key" +
           "' or set VPN_ALLOW_INSECURE_KEY=1 to override\nError: failed to load key: " + dir_ / "open.key" + "\n"},
      {{"--conf", conf, "--key", dir_ / "a.key", dir_ / "other/a.key"},
       "Error: two key files would both be stored as keys/a.key\n"},
      {{"--conf", conf, "--key", dir_ / "a.key", "--lists", dir_ / "bad_lists.conf"},
       "[lists] " + dir_ / "bad_lists.conf" + ": mode=whitelist требует хотя бы один vpn_domain или vpn_ip\n"},
      {{"--conf", conf, "--key", dir_ / "a.key", "--lists", dir_ / "none.conf"},
       "Error: cannot read lists file: " + dir_ / "none.conf" + ": no such file\n"},
  };
  // run_tool drops an inherited VPN_ALLOW_INSECURE_KEY, so the open.key case is refused even when
  // the developer's shell sets it.
  for (const Case &c : cases) {
    std::vector<std::string> args{"profile-pack", "-o", out_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run_tool(dir_, args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The old content must survive each refusal, so the output may be replaced only once the new
    // archive is complete.
    EXPECT_EQ(read_file(out_), "previous archive");
  }
  for (const auto &name : dir_names(dir_.path())) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;

  // Here the inputs are valid and the output directory is missing. Packing b.key, the key
  // client.conf names, keeps the missing-key warning out of the expected stderr.
  const std::string nowhere = dir_ / "absent/p.tar.gz";
  const Result w = run_tool(dir_, {"profile-pack", "-o", nowhere, "--conf", conf, "--key", dir_ / "b.key"});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err, "Error: failed to write profile: " + nowhere + ": No such file or directory\n");

  // The key loader's override works here as it does for the client.
  const Result r = run_tool(dir_, {"profile-pack", "-o", out_, "--conf", conf, "--key", dir_ / "open.key"},
                            {"VPN_ALLOW_INSECURE_KEY=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The archive takes the place of the text file used by the cases above and must have the private
  // mode even though the path already existed.
  EXPECT_EQ(file_mode(out_), 0600u);
  EXPECT_EQ(read_members(out_, {"keys/open.key"}), std::vector<std::string>{std::string(32, 'k')});
}

TEST_F(ToolProfile, InfoShowsTheProfileButNeverKeyBytes) {
  ASSERT_EQ(pack({"--key", dir_ / "a.key", dir_ / "b.key", "--lists", dir_ / "lists.conf"}).status, 0);
  const Result r = run_tool(dir_, {"profile-info", out_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so any new line in it means changing this test. The name "p" is
  // the file name p.tar.gz without its extension, and an address that is not set is shown as such.
  EXPECT_EQ(r.out,
            "profile:     " + out_ +
                "\n"
                "name:        p\n"
                "server:      198.18.0.1:41000\n"
                "tun_if:      vpn7\n"
                "desired_ip:  198.18.100.7\n"
                "desired_ip6: (not set)\n"
                "date_source: 0\n"
                "key entry:   b.key\n"
                "lists.conf:  present\n"
                "key members:\n"
                "  keys/a.key  32 bytes\n"
                "  keys/b.key  32 bytes\n");
  // Looks for each key in two forms, raw and base64. Eight raw bytes are enough to reveal a
  // partial leak, and searching with a std::string still works for b.key, whose first byte is
  // zero.
  for (const std::string &key : {key_of_file(dir_ / "a.key"), key_of_file(dir_ / "b.key")}) {
    // One byte more than the text, for the terminator that the search below needs.
    char b64[vpn::HS_KEY_BASE64_LEN + 1];
    ASSERT_EQ(vpn::hs_key_to_base64(reinterpret_cast<const std::uint8_t *>(key.data()), b64), 0);
    EXPECT_EQ(r.out.find(key.substr(0, 8)), std::string::npos);
    EXPECT_EQ(r.out.find(b64), std::string::npos);
  }
}

TEST(ToolProfileInfo, ForeignArchivesAreShownSafely) {
  TempDir dir;
  const std::string a = dir / "x.tar.gz";
  // The names are awkward on purpose: "./client.conf" must be found as client.conf, the escape
  // byte must not reach the terminal, and "keys//empty.key" is the same member as keys/empty.key.
  // The links and notes.txt stand in keys/ but are not regular .key files, so they must not be
  // listed.
  write_archive(a, {{"./client.conf", "server=[fd00::1]\n"},
                    {"keys", "", Kind::Dir},
                    {"keys/\x1b[31mred.key", std::string(32, 'r')},
                    {"keys/empty.key", ""},
                    {"keys/link.key", "/etc/passwd", Kind::Symlink},
                    {"keys/hard.key", "keys/empty.key", Kind::Hardlink},
                    {"keys//empty.key", std::string(32, 'e')},  // a second copy, never read
                    {"keys/notes.txt", "x"}});
  const Result r = run_tool(dir, {"profile-info", a});
  ASSERT_EQ(r.status, 0) << r.err;
  // An IPv6 address in brackets without a port gets the default one, and the output marks it as
  // such.
  EXPECT_NE(r.out.find("server:      [fd00::1]:41678 (default port)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("lists.conf:  absent\n"), std::string::npos);
  // The escape byte is printed as '?', which leaves "[31m" as harmless text. The first empty.key
  // decides the size shown, so the later copy with 32 bytes does not turn it into a usable key.
  EXPECT_NE(r.out.find("\n  keys/?[31mred.key  32 bytes\n  keys/empty.key  0 bytes  (empty: not a usable key)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("link.key"), std::string::npos);
  EXPECT_EQ(r.out.find("hard.key"), std::string::npos);
  // One occurrence also proves that the target of the hard link, keys/empty.key, is not shown a
  // second time.
  EXPECT_EQ(r.out.find("empty.key"), r.out.rfind("empty.key"));
  EXPECT_EQ(r.out.find("notes.txt"), std::string::npos);

  const std::string no_keys = dir / "nokeys.tar.gz";
  write_archive(no_keys, {{"client.conf", "server=198.18.0.1\n"}});
  const Result nk = run_tool(dir, {"profile-info", no_keys});
  // A profile without keys is still shown with status 0; the text says that it cannot be used to
  // connect.
  EXPECT_EQ(nk.status, 0);
  EXPECT_NE(nk.out.find("key members:\n  (none: the client cannot connect with this profile)\n"), std::string::npos);

  const std::string no_conf = dir / "noconf.tar.gz";
  write_archive(no_conf, {{"keys/a.key", std::string(32, 'a')}});
  // An archive without client.conf and a file that does not exist give the same message, whose
  // parentheses list the possible causes.
  for (const std::string &path : {no_conf, dir / "absent.tar.gz"}) {
    const Result bad = run_tool(dir, {"profile-info", path});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Error: failed to read client.conf from " + path +
                           " (missing, empty, unreadable or without a valid server)\n");
  }
}

// The lists.conf line reads lists.conf exactly as the client does (a member of 1 MiB, a
// second copy refused); a profile the client would refuse ends with exit status 1.
TEST(ToolProfileInfo, ListsConfLineAgreesWithTheClient) {
  TempDir dir;
  const std::string a = dir / "p.tar.gz";
  const std::string conf = "server=198.18.0.1\n";
  const Entry key{"keys/a.key", std::string(32, 'a')};
  const Entry lists{"lists.conf", "mode=blacklist\n"};
  const std::string too_large = "превышен допустимый размер файла";
  // The large key checks that 1 MiB of other data does not use up the allowance for lists.conf.
  // The oversized text has 1048577 bytes. A second lists.conf is an error, unlike a second copy of
  // a key, which is skipped in the listing.
  struct Case {
    const char *what;
    std::vector<Entry> entries;
    std::string line;    // after "lists.conf:  "
    std::string reason;  // empty: exit 0
  } cases[] = {
      {"small", {{"client.conf", conf}, key, lists}, "present", ""},
      {"none", {{"client.conf", conf}, key}, "absent", ""},
      {"beside a key of 1 MiB", {{"client.conf", conf}, key, lists, {"keys/big.key", std::string(1u << 20, 'k')}},
       "present", ""},
      {"one byte over 1 MiB", {{"client.conf", conf}, key, {"lists.conf", std::string((1u << 20) + 1, '#')}},
       "unreadable: " + too_large, too_large},
      {"twice", {{"client.conf", conf}, key, lists, lists}, "unreadable: нарушение безопасности архива",
       "нарушение безопасности архива"},
  };
  for (const Case &c : cases) {
    write_archive(a, c.entries);
    const Result r = run_tool(dir, {"profile-info", a});
    // Matches only as far as the first key, because the case with the large key lists another one
    // after it. The key list is printed even when lists.conf cannot be read.
    EXPECT_NE(r.out.find("\nlists.conf:  " + c.line + "\nkey members:\n  keys/a.key  32 bytes\n"), std::string::npos)
        << c.what << ":\n" << r.out;
    // An empty reason stands for success, so it decides both the status and whether stderr must be
    // empty.
    EXPECT_EQ(r.status, c.reason.empty() ? 0 : 1) << c.what;
    EXPECT_EQ(r.err, c.reason.empty() ? "" : "Error: the client cannot read lists.conf from " + a + ": " + c.reason + "\n")
        << c.what;
  }
}

// client.conf, 128 MiB of zeros in about 128 KiB, keys/x.key. Listing stops inside the
// bomb at the reader's 64 MiB total, as the client's key choice does. Cut at three
// quarters (about 96 MiB of zeros) the archive would read as damaged past the cut, so the
// same output shows the listing stopped before it.
TEST(ToolProfileInfo, AGzipBombStopsTheListingAtTheLimit) {
  TempDir dir;
  const std::string bomb = dir / "bomb.tar.gz";
  write_archive(bomb, {{"client.conf", "server=198.18.0.1\n"}, {"junk", std::string(128u << 20, '\0')}, {"keys/x.key", "K"}},
                true, 1);
  const std::string whole = read_file(bomb);
  // The file on disk is small, so a limit on the compressed size cannot be what stops the reader.
  ASSERT_LT(whole.size(), 1u << 20);
  const std::string too_large = "превышен допустимый размер файла";
  // The division comes first, so the cut is a whole number of bytes: 131072 would give 98304.
  for (const std::size_t cut : {whole.size(), whole.size() / 4 * 3}) {
    write_file(bomb, whole.substr(0, cut));
    const Result r = run_tool(dir, {"profile-info", bomb});
    EXPECT_EQ(r.status, 1) << cut;
    // The output ends right after the heading, which shows that keys/x.key, stored behind the
    // zeros, was never reached.
    const std::string tail = "\nlists.conf:  unreadable: " + too_large + "\nkey members:\n";
    // Checks the end of the output. The size test comes first because the subtraction would wrap
    // for a shorter output.
    EXPECT_TRUE(r.out.size() > tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
        << cut << ":\n" << r.out;
    EXPECT_EQ(r.err, "Error: cannot list the members of " + bomb + ": " + too_large + "\n") << cut;
  }
}

// ---- cleanup ---------------------------------------------------------------------------------
// The TUN names are this test's own and no such interfaces exist; routes on devices that do not
// exist are "already gone" before any request reaches the kernel. The namespace case is e2e.

class ToolCleanup : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but TearDown still runs; it finds tun_
    // and journal_ empty and deletes nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "the lock and journal live in /run: needs root";
    // At most three letters and five digits, well within the 15 characters allowed for a TUN name.
    // Process 1234567 gets jrk34567, so test processes running side by side rarely share a name.
    tun_ = "jrk" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(vpn::run_file_path(tun_.c_str(), "journal", journal_, sizeof journal_), 0);
  }
  void TearDown() override {
    // Runs after failures as well, so no journal or lock of this test stays in /run. The file is
    // often gone already, and a failed unlink does no harm.
    if (journal_[0] != '\0') ::unlink(journal_);
    char lock[vpn::RUN_FILE_PATH_MAX];
    if (!tun_.empty() && vpn::run_file_path(tun_.c_str(), "lock", lock, sizeof lock) == 0) ::unlink(lock);
  }
  TempDir dir_;
  std::string tun_;
  // The empty string marks a path that was not set, which TearDown checks before it unlinks.
  char journal_[vpn::RUN_FILE_PATH_MAX] = {};
};

TEST_F(ToolCleanup, NothingToDoIsSuccess) {
  const Result r = run_tool(dir_, {"cleanup", tun_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to clean up for '" + tun_ + "'\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ToolCleanup, UndoesTheJournalAndDeletesIt) {
  // '+' records a route that was added and '-' one that was removed again. The last two lines
  // cancel each other, so of the three added routes two are left, the number in the expected
  // message.
  write_file(journal_, "+route 4 198.18.3.0/24 198.18.0.1 jrnodev0\n+route 6 fd00:198:18:3::/64 - jrnodev0\n"
                       "+route 4 198.18.4.0/24 - jrnodev0\n-route 4 198.18.4.0/24 - jrnodev0\n");
  ASSERT_EQ(::chmod(journal_, 0600), 0);
  const Result r = run_tool(dir_, {"cleanup", tun_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("removed 2 leftover routes listed in ") + journal_ + "\n");
  EXPECT_FALSE(exists(journal_));
}

TEST_F(ToolCleanup, RefusedWhileAClientHoldsTheLock) {
  // The journal is valid, so the lock is the only reason left for refusing.
  write_file(journal_, "+route 4 198.18.3.0/24 198.18.0.1 jrnodev0\n");
  int fd = -1;
  // The test process takes the lock in place of a client and keeps it through the open descriptor,
  // which must therefore stay open until the tool has finished.
  ASSERT_EQ(vpn::run_lock_take(tun_.c_str(), &fd), vpn::RUN_LOCK_HELD);
  const Result r = run_tool(dir_, {"cleanup", tun_});
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: a vpn_client is running on '" + tun_ + "'; stop it first\n");
  EXPECT_TRUE(exists(journal_)) << "the running client's journal was touched";
}

TEST_F(ToolCleanup, AJournalThatCannotBeTrustedIsLeftAlone) {
  // The first line is a valid route and the second has text after the prefix where other fields
  // belong. One bad line refuses the whole journal, and the file stays for a person to inspect.
  write_file(journal_, "+route 4 198.18.3.0/24 198.18.0.1 jrnodev0\n+route 4 198.18.3.0/24; reboot\n");
  const Result r = run_tool(dir_, {"cleanup", tun_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("Error: refusing route journal ") + journal_ +
                       ": line 2 is malformed; remove the routes it lists by hand, then delete it\n");
  EXPECT_TRUE(exists(journal_));
}

}  // namespace
