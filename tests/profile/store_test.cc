// The per-user profile store.
#include <archive.h>
#include <archive_entry.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/common.h"
#include "profile/profile.h"
#include "profile/test_archive.h"

namespace vpn {
namespace {

using test::Kind;

// Uses lstat, so a symbolic link reports its own mode and not its target's. A missing file gives
// 0, which matches none of the modes expected in these tests.
mode_t mode_of(const std::string &p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// glob returns nonzero when nothing matches, and that counts as 0 here. The zeroed glob_t lets
// globfree run on either path.
std::size_t glob_count(const std::string &pattern) {
  glob_t g{};
  std::size_t n = ::glob(pattern.c_str(), 0, nullptr, &g) == 0 ? g.gl_pathc : 0;
  ::globfree(&g);
  return n;
}

class ProfileStore : public ::testing::Test {
 protected:
  test::TempDir home;
  std::string old_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  char *cfg = nullptr;
  std::string profiles;

  // Store tests look for leftover staging folders in /tmp, so they take turns across
  // the test processes that CTest runs side by side, on /tmp itself: a lock file would be
  // one more thing left there.
  UniqueFd turn{::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};

  // The lock comes first and blocks until another test process gives it up. HOME must be set
  // before profile_config_dir, which builds its path from it. That call also creates the folders
  // that the tests write into directly.
  void SetUp() override {
    ASSERT_TRUE(turn.valid());
    ASSERT_EQ(::flock(turn.get(), LOCK_EX), 0);
    ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
    cfg = profile_config_dir();
    ASSERT_NE(cfg, nullptr);
    profiles = std::string(cfg) + "/profiles";
  }
  // cfg is still null if SetUp stopped early, which free accepts.
  void TearDown() override {
    std::free(cfg);
    (void)::setenv("HOME", old_home.c_str(), 1);
  }
  // The source archive lies in the scratch home, outside the store, so importing it is a real copy
  // between two places. The default conf is one that import accepts.
  std::string make_profile(const std::string &name, const std::string &conf = "server=198.18.0.1:443\n") {
    std::string p = home / (name + ".src.tar.gz");
    test::write_archive(p, {{"client.conf", conf}, {"keys/a.key", "K"}});
    return p;
  }
  // Spells out the store's naming rule without calling profile_path, so that the tests can check
  // one against the other.
  std::string stored(const std::string &name) const { return profiles + "/" + name + ".tar.gz"; }
  // The names are copied into strings before the array goes back through profile_list_free. An
  // empty store gives n = 0, and the vector is then built from an empty range.
  std::vector<std::string> list() {
    char **names = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(profile_list(cfg, &names, &n), 0);
    std::vector<std::string> v(names, names + n);
    profile_list_free(names, n);
    return v;
  }
};

TEST_F(ProfileStore, ConfigDirectory) {
  EXPECT_EQ(std::string(cfg), home.path() + "/.config/vexlon");
  EXPECT_EQ(mode_of(cfg), 0700u);
  // The same call in SetUp made this folder too.
  EXPECT_EQ(mode_of(profiles), 0700u);
  char *again = profile_config_dir();  // an existing directory is fine
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again, cfg);
  std::free(again);

  // Without HOME there is no base for the path, so the result is null. TearDown sets the variable
  // again for later tests.
  ASSERT_EQ(::unsetenv("HOME"), 0);
  EXPECT_EQ(profile_config_dir(), nullptr);
}

TEST_F(ProfileStore, PathAndUnsafeNames) {
  char *p = profile_path(cfg, "work");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), stored("work"));
  std::free(p);
  EXPECT_EQ(profile_path(nullptr, "work"), nullptr);
  EXPECT_EQ(profile_path(cfg, nullptr), nullptr);

  const std::string src = make_profile("src");
  const std::string dest = home / "out.tar.gz";
  // A valid profile beside the refused names, to show at the end that none of the failing calls
  // removed it.
  test::write_archive(stored("ok"), {{"client.conf", "server=198.18.0.1\n"}});
  const char *unsafe[] = {"", ".", "..", "../evil", "a/b", "/abs"};
  for (const char *name : unsafe) {
    SCOPED_TRACE(name);
    EXPECT_EQ(profile_path(cfg, name), nullptr);
    ProfileInfo info{};
    EXPECT_EQ(profile_load_info(cfg, name, &info), -1);
    EXPECT_EQ(profile_import(cfg, src.c_str(), name), -1);
    EXPECT_EQ(profile_export(cfg, name, dest.c_str()), -1);
    EXPECT_EQ(profile_delete(cfg, name), -1);
    EXPECT_EQ(profile_set_active(cfg, name), -1);
    // At most size - 1 bytes are copied into a zeroed struct, so the name stays terminated. The
    // conf text is valid, which leaves the name as the reason for the save to fail.
    std::strncpy(info.name, name, sizeof info.name - 1);
    std::strcpy(info.conf_text, "server=198.18.0.1\n");
    EXPECT_EQ(profile_save(cfg, &info), -1);
  }
  // These are the places the names would reach if simply joined: "../evil" gives
  // profiles/../evil.tar.gz, which is vexlon/evil.tar.gz, and "" gives profiles/.tar.gz.
  EXPECT_FALSE(test::exists(home / ".config/vexlon/evil.tar.gz"));
  EXPECT_FALSE(test::exists(home / ".config/vexlon/profiles/.tar.gz"));
  EXPECT_FALSE(test::exists(home / ".config/vexlon/active_profile"));
  EXPECT_FALSE(test::exists(dest));
  EXPECT_TRUE(test::exists(stored("ok")));
}

TEST_F(ProfileStore, ListTakesOnlyArchiveFiles) {
  EXPECT_TRUE(list().empty());
  // The contents are no archive, yet "a" is listed: listing goes by name and file type and does
  // not validate the file. The others fail on the suffix, on an empty name, on the name ".", on
  // being a directory, or on being a link, even one to a listed file.
  test::write_file(stored("a"), "x");
  test::write_file(profiles + "/b.tgz", "x");
  test::write_file(profiles + "/.tar.gz", "x");
  test::write_file(profiles + "/..tar.gz", "x");
  ASSERT_EQ(::mkdir((profiles + "/c.tar.gz").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("a.tar.gz", (profiles + "/d.tar.gz").c_str()), 0);
  EXPECT_EQ(list(), std::vector<std::string>{"a"});

  // With a regular file in place of the directory the same name is listed, so it was the type that
  // kept it out.
  ASSERT_EQ(::rmdir((profiles + "/c.tar.gz").c_str()), 0);
  test::write_file(stored("c"), "x");
  std::vector<std::string> v = list();
  // Directory order is not fixed, so the names are sorted before comparing.
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (std::vector<std::string>{"a", "c"}));

  test::TempDir empty;  // no profiles folder at all
  // Junk start values show that the call itself sets both outputs when there is no folder, and
  // that this case is an empty list and not an error.
  char **names = reinterpret_cast<char **>(1);
  std::size_t n = 5;
  EXPECT_EQ(profile_list(empty.path().c_str(), &names, &n), 0);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(profile_list(nullptr, &names, &n), -1);
}

TEST_F(ProfileStore, TooLongPathsFailInsteadOfBeingCut) {
  const std::string mid = cfg + std::string("/") + std::string(200, 'd');
  // Pads the path to exactly 500 bytes. It takes two folders because a single name is limited to
  // 255 bytes on common Linux file systems. "/profiles" then makes 509 bytes plus the NUL, within
  // 512, while "/active_profile" makes 515.
  const std::string deep = mid + "/" + std::string(500 - mid.size() - 1, 'd');
  ASSERT_EQ(::mkdir(mid.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((deep + "/profiles").c_str(), 0700), 0);
  // "<deep>/active_profile" no longer fits 512 bytes, "<deep>/profiles" does.
  test::write_file(deep + "/active_profile", "x\n");
  char **names = nullptr;
  std::size_t n = 0;
  char buf[16];
  EXPECT_EQ(profile_get_active(deep.c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(profile_set_active(deep.c_str(), "x"), -1);
  ASSERT_EQ(deep.size(), 500u);
  EXPECT_EQ(profile_list(deep.c_str(), &names, &n), 0);
  // An absent folder normally lists as empty with 0, so the -1 below can only come from the
  // length: 530 bytes before "/profiles" is added.
  const std::string deeper = deep + std::string(30, 'e');  // absent, but too long to try
  EXPECT_EQ(profile_list(deeper.c_str(), &names, &n), -1);
}

TEST_F(ProfileStore, ActiveProfile) {
  char buf[32];
  EXPECT_EQ(profile_get_active(cfg, buf, sizeof buf), -1);
  ASSERT_EQ(profile_set_active(cfg, "work"), 0);
  EXPECT_EQ(test::read_file(std::string(cfg) + "/active_profile"), "work\n");
  ASSERT_EQ(profile_get_active(cfg, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "work");

  const std::string file = std::string(cfg) + "/active_profile";
  // Only the first line counts, and carriage returns are stripped from its end but kept inside it.
  // The bound applies after stripping: "home" and its NUL fit 5 bytes although the file holds
  // "home\r\n", while "homes" needs 6 and fails with an empty buffer. An empty file returns 0 and
  // leaves the buffer alone.
  const struct {
    const char *content;
    std::size_t size;
    int rc;
    const char *want;
  } cases[] = {
      {"home\r\n", 32, 0, "home"},
      {"home\r\r\n", 32, 0, "home"},
      {"home", 32, 0, "home"},
      {"home\nsecond\n", 32, 0, "home"},
      {"ho\rme\n", 32, 0, "ho\rme"},
      {"", 32, 0, "untouched"},
      {"home\r\n", 5, 0, "home"},
      {"homes\n", 5, -1, ""},  // never cut to another profile's name
  };
  for (const auto &c : cases) {
    test::write_file(file, c.content);
    // Reset for each row, so a result left by the row before cannot pass for this one's.
    std::strcpy(buf, "untouched");
    EXPECT_EQ(profile_get_active(cfg, buf, c.size), c.rc) << c.content;
    EXPECT_STREQ(buf, c.want) << c.content;
  }
  EXPECT_EQ(profile_get_active(cfg, buf, 0), -1);
  EXPECT_EQ(profile_get_active(cfg, nullptr, 4), -1);
}

TEST_F(ProfileStore, ImportExportDelete) {
  const std::string src = make_profile("src", "server=198.18.0.9:8443\ntun_if=tunw\n");
  ASSERT_EQ(profile_import(cfg, src.c_str(), "work"), 0);
  // Import stores the source byte for byte; it does not repack it.
  EXPECT_EQ(test::read_file(stored("work")), test::read_file(src));
  EXPECT_EQ(mode_of(stored("work")), 0600u);
  EXPECT_EQ(glob_count(profiles + "/*tmp*"), 0u);

  ProfileInfo info;
  // The fill shows that loading clears the whole struct: this archive has no metadata.json, yet
  // the description must come back empty and the reserved bytes zero.
  std::memset(&info, 0x5a, sizeof info);
  ASSERT_EQ(profile_load_info(cfg, "work", &info), 0);
  EXPECT_STREQ(info.name, "work");
  EXPECT_STREQ(info.server_host, "198.18.0.9");
  EXPECT_EQ(info.server_port, 8443);
  EXPECT_STREQ(info.tun_if, "tunw");
  EXPECT_STREQ(info.description, "");
  for (unsigned char b : info.reserved) ASSERT_EQ(b, 0);

  const std::string dest = home / "exported.tar.gz";
  // The destination exists with other contents and a wider mode, so export has to replace both.
  test::write_file(dest, "older and longer contents than nothing", 0644);
  ASSERT_EQ(profile_export(cfg, "work", dest.c_str()), 0);
  EXPECT_EQ(test::read_file(dest), test::read_file(src));
  EXPECT_EQ(mode_of(dest), 0600u);
  EXPECT_EQ(profile_export(cfg, "missing", dest.c_str()), -1);
  EXPECT_EQ(profile_export(cfg, "work", (home / "no/such/dir.tar.gz").c_str()), -1);
  // Neither failed export may have touched the file written by the good one.
  EXPECT_EQ(test::read_file(dest), test::read_file(src));

  ASSERT_EQ(profile_delete(cfg, "work"), 0);
  EXPECT_FALSE(test::exists(stored("work")));
  EXPECT_EQ(profile_delete(cfg, "work"), -1);
  EXPECT_EQ(profile_load_info(cfg, "work", &info), -1);
}

TEST_F(ProfileStore, ImportOfAnInvalidArchiveChangesNothing) {
  const std::string junk = home / "junk.tar.gz";
  test::write_file(junk, "not an archive");
  EXPECT_EQ(profile_import(cfg, junk.c_str(), "new"), -1);
  const std::string noconf = home / "noconf.tar.gz";
  // A readable archive, but without client.conf, which a profile must have.
  test::write_archive(noconf, {{"keys/a.key", "K"}});
  EXPECT_EQ(profile_import(cfg, noconf.c_str(), "new"), -1);
  // Here the archive is well formed and only the server value is refused, so import parses the
  // conf and does not just look for it.
  const std::string badconf = make_profile("bad", "server=not-an-address\n");
  EXPECT_EQ(profile_import(cfg, badconf.c_str(), "new"), -1);
  EXPECT_EQ(profile_import(cfg, (home / "missing").c_str(), "new"), -1);
  EXPECT_FALSE(test::exists(stored("new")));

  const std::string good = make_profile("good");
  ASSERT_EQ(profile_import(cfg, good.c_str(), "kept"), 0);
  // Importing over an existing name must validate the new archive before replacing the old one.
  EXPECT_EQ(profile_import(cfg, junk.c_str(), "kept"), -1);
  EXPECT_EQ(test::read_file(stored("kept")), test::read_file(good));
  EXPECT_EQ(list(), std::vector<std::string>{"kept"});
}

// A saved archive gets the default mode of a new file; an imported or exported one is
// private whatever the umask.
TEST_F(ProfileStore, ModesUnderEveryUmask) {
  const std::string src = make_profile("src");
  const std::string dest = home / "exported.tar.gz";
  ProfileInfo info{};
  std::strcpy(info.name, "saved");
  std::strcpy(info.conf_text, "server=198.18.0.1\n");
  // For the saved file the masks give 0666, 0644, 0600 and 0400. The last one matters most for the
  // other two: creating a file with 0600 under 0277 yields 0400, so reaching 0600 takes a mode set
  // explicitly afterwards.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    // The mask belongs to the whole process, so the results are held in variables and the old mask
    // is back before an ASSERT can leave the test.
    const mode_t old = ::umask(mask);
    const int saved = profile_save(cfg, &info);
    const int imported = profile_import(cfg, src.c_str(), "imported");
    const int exported = profile_export(cfg, "imported", dest.c_str());
    ::umask(old);
    ASSERT_EQ(saved, 0) << std::oct << mask;
    ASSERT_EQ(imported, 0) << std::oct << mask;
    ASSERT_EQ(exported, 0) << std::oct << mask;
    EXPECT_EQ(mode_of(stored("saved")), 0666u & ~mask) << std::oct << mask;
    EXPECT_EQ(mode_of(stored("imported")), 0600u) << std::oct << mask;
    EXPECT_EQ(mode_of(dest), 0600u) << std::oct << mask;
    // Replaced, not rewritten: the next round creates each file afresh.
    ASSERT_EQ(::unlink(stored("saved").c_str()), 0);
    ASSERT_EQ(::unlink(stored("imported").c_str()), 0);
    ASSERT_EQ(::unlink(dest.c_str()), 0);
  }
}

// Reads every entry of an archive with libarchive: name, mode and contents.
struct ReadEntry {
  std::string name;
  unsigned mode;
  std::string data;
  long mtime;
};
// Reads through libarchive directly and not through the store's own reader, so a save is checked
// independently. The loop ends at the first header that is not ARCHIVE_OK, whether that is the end
// or an error, so callers check the number of entries.
std::vector<ReadEntry> read_all(const std::string &path) {
  std::vector<ReadEntry> out;
  struct archive *a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry *e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The entry belongs to the archive and is reused by the next header, so its fields are copied
    // out now.
    ReadEntry r{archive_entry_pathname(e), archive_entry_mode(e), "", static_cast<long>(archive_entry_mtime(e))};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) r.data.append(buf, static_cast<std::size_t>(n));
    out.push_back(r);
  }
  // Filter 0 is the outermost one. It has to be asked for before the archive is freed.
  EXPECT_EQ(archive_filter_code(a, 0), ARCHIVE_FILTER_GZIP);
  archive_read_free(a);
  return out;
}

TEST_F(ProfileStore, SaveWritesConfKeysAndMetadata) {
  ProfileInfo info{};
  // Quotes and backslashes need escaping in JSON, and so do the control characters in the
  // description. The two bytes at its end are one UTF-8 letter, which must pass through unchanged.
  std::strcpy(info.name, "my \"work\" \\ vpn");
  std::strcpy(info.description, "line1\nline2\ttab\x01 \xd0\x96");
  std::strcpy(info.conf_text, "server=198.18.0.1:443\ntun_if=tunw\n");
  // Folders left by earlier runs may match too, so the count is compared with this one and not
  // with zero.
  const std::size_t stages = glob_count("/tmp/vexlon_save_*");
  const long before = static_cast<long>(std::time(nullptr));
  ASSERT_EQ(profile_save(cfg, &info), 0);
  const long after = static_cast<long>(std::time(nullptr));
  EXPECT_EQ(glob_count("/tmp/vexlon_save_*"), stages);
  EXPECT_EQ(glob_count(profiles + "/*tmp*"), 0u);
  const std::string path = stored(info.name);

  std::vector<ReadEntry> entries = read_all(path);
  ASSERT_EQ(entries.size(), 3u);
  // The order of entries follows a directory walk and is not fixed; sorting makes the indexes
  // below reliable.
  std::sort(entries.begin(), entries.end(), [](auto &a, auto &b) { return a.name < b.name; });
  EXPECT_EQ(entries[0].name, "client.conf");
  EXPECT_EQ(entries[0].mode, static_cast<unsigned>(S_IFREG | 0600));
  EXPECT_EQ(entries[0].data, info.conf_text);
  EXPECT_GE(entries[0].mtime, before);
  EXPECT_EQ(entries[1].name, "keys/");  // tar marks folders with a slash
  EXPECT_EQ(entries[1].mode, static_cast<unsigned>(S_IFDIR | 0700));
  EXPECT_EQ(entries[2].name, "metadata.json");
  EXPECT_EQ(entries[2].mode, static_cast<unsigned>(S_IFREG | 0600));
  const std::string &json = entries[2].data;
  const std::size_t at = json.find("  \"created\": \"");
  ASSERT_NE(at, std::string::npos);
  // The searched text, from its two spaces to the opening quote of the value, is 14 characters
  // long. strtol then stops at the closing quote.
  const long created = std::strtol(json.c_str() + at + 14, nullptr, 10);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // Comparing the whole text, with the time found above put back in, pins key order, indentation
  // and the final newline as well as the values.
  EXPECT_EQ(json,
            "{\n"
            "  \"name\": \"my \\\"work\\\" \\\\ vpn\",\n"
            "  \"description\": \"line1\\u000aline2\\u0009tab\\u0001 \xd0\x96\",\n"
            "  \"created\": \"" + std::to_string(created) + "\",\n"
            "  \"version\": \"1.0\",\n"
            "  \"platform\": \"linux\"\n"
            "}\n");

  // The store reads it back like any imported profile.
  ProfileInfo back{};
  ASSERT_EQ(profile_load_info(cfg, info.name, &back), 0);
  EXPECT_STREQ(back.tun_if, "tunw");
  EXPECT_STREQ(back.conf_text, info.conf_text);

  // GNU tar reads it too.
  const std::string out = home / "x";
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
  // The path holds spaces, double quotes and a backslash; single quotes carry them through the
  // shell unchanged because the name has no single quote.
  ASSERT_EQ(test::run("tar xzf '" + path + "' -C " + out), 0);
  EXPECT_EQ(test::read_file(out + "/client.conf"), info.conf_text);
  EXPECT_EQ(test::read_file(out + "/metadata.json"), json);
  EXPECT_EQ(mode_of(out + "/keys"), 0700u);
}

TEST_F(ProfileStore, SaveTwiceOverwritesAndEmptyDescription) {
  ProfileInfo info{};
  std::strcpy(info.name, "p");
  std::strcpy(info.conf_text, "server=198.18.0.1\n");
  ASSERT_EQ(profile_save(cfg, &info), 0);
  std::strcpy(info.conf_text, "server=198.18.0.2\n");
  ASSERT_EQ(profile_save(cfg, &info), 0);
  std::vector<ReadEntry> entries = read_all(stored("p"));
  ASSERT_EQ(entries.size(), 3u);
  // Entries are found by name because their order is not fixed.
  for (const ReadEntry &e : entries) {
    if (e.name == "client.conf") {
      EXPECT_EQ(e.data, "server=198.18.0.2\n");
    }
    if (e.name == "metadata.json") {
      // An empty description is written as an empty string; the key is not left out.
      EXPECT_NE(e.data.find("\n  \"description\": \"\",\n"), std::string::npos);
    }
  }
  EXPECT_EQ(list(), std::vector<std::string>{"p"});
}

TEST_F(ProfileStore, SaveIgnoresAPlantedStagingDirectory) {
  // Someone else prepared the old fixed name; it must stay untouched.
  test::TempDir trap;
  // Built from this process's own id, so it is exactly the name that a pid-based save here would
  // use. The link leads to trap, where client.conf would then turn up.
  const std::string fixed = "/tmp/vexlon_save_" + std::to_string(::getpid());
  ASSERT_EQ(::symlink(trap.path().c_str(), fixed.c_str()), 0);
  ProfileInfo info{};
  std::strcpy(info.name, "p");
  std::strcpy(info.conf_text, "server=198.18.0.1\n");
  EXPECT_EQ(profile_save(cfg, &info), 0);
  EXPECT_FALSE(test::exists(trap / "client.conf"));
  // exists does not follow links, so this sees the link itself: the save did not clear it away as
  // its own folder.
  EXPECT_TRUE(test::exists(fixed));
  ::unlink(fixed.c_str());
}

// Paths on disk and names in the archive are built in 1024 bytes; one that does not
// fit fails the walk instead of being cut to a path that names something else.
TEST_F(ProfileStore, AddTreeRefusesPathsBeyondItsBuffer) {
  // Grows the path in steps the file system accepts. From a 28-byte home, four steps of a slash
  // and 200 letters reach 832; the last adds a slash and 167 letters to make exactly 1000.
  std::string deep = home.path();
  while (deep.size() < 1000) {
    deep += '/';
    deep.append(std::min<std::size_t>(200, 1000 - deep.size()), 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << deep.size();
  }
  ASSERT_EQ(deep.size(), 1000u);
  // A 40-byte name after a slash takes the 1000-byte folder to 1041 bytes. The folder itself still
  // fits the buffer, so the failure comes from the file inside it.
  const std::string file(40, 'f');
  test::write_file(deep + "/" + file, "x");
  const std::string shallow = home / "shallow";
  ASSERT_EQ(::mkdir(shallow.c_str(), 0700), 0);
  test::write_file(shallow + "/" + file, "x");

  // The calls vary one thing at a time: both paths short, the disk path too long, the name in the
  // archive too long, and a folder that does not exist. The output file is scratch and only the
  // walk's result counts.
  auto add = [this](const std::string &dir, const std::string &prefix) {
    struct archive *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_open_filename(a, (home / "t.tar").c_str()), ARCHIVE_OK);
    int r = archive_add_tree(a, dir.c_str(), prefix.c_str());
    archive_write_free(a);
    return r;
  };
  EXPECT_EQ(add(shallow, "p"), 0);
  EXPECT_EQ(add(deep, "p"), -1);
  EXPECT_EQ(add(shallow, std::string(1000, 'p')), -1);
  EXPECT_EQ(add(home / "missing", "p"), -1);
}

// Writes beyond a small file-size limit fail (EFBIG), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG for the code
    // under test to handle.
    old_sig_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = old_;
    // Only the soft limit is lowered. The hard one stays, so the destructor may raise it again
    // without privileges.
    r.rlim_cur = bytes;
    // An ASSERT cannot be used in a constructor, hence EXPECT.
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_sig_);
  }

 private:
  struct rlimit old_{};
  void (*old_sig_)(int) = nullptr;
};

TEST_F(ProfileStore, FailedWritesKeepTheEarlierProfile) {
  const std::string small = make_profile("small");
  const std::string small_bytes = test::read_file(small);
  ASSERT_EQ(profile_import(cfg, small.c_str(), "p"), 0);
  const std::string big = home / "big.tar.gz";
  // Random bytes do not compress, so the archive stays above the 50000-byte limit used below.
  test::write_archive(big, {{"client.conf", "server=198.18.0.1\n"}, {"keys/a.key", test::random_bytes(100000)}});
  {
    // The limit holds for the whole process, so it is scoped to the calls under test and lifted
    // before the checks.
    FileSizeLimit limit(50000);
    EXPECT_EQ(profile_import(cfg, big.c_str(), "p"), -1);
    // A small export passes under the same limit, so the failed import was due to size. It writes
    // the stored copy of small over small itself, which leaves its bytes as they were.
    EXPECT_EQ(profile_export(cfg, "p", small.c_str()), 0);  // small enough
  }
  EXPECT_EQ(test::read_file(stored("p")), small_bytes);
  // Without the limit the same archive is accepted. It also makes "p" too large for the export
  // that must fail next.
  ASSERT_EQ(profile_import(cfg, big.c_str(), "p"), 0);
  {
    FileSizeLimit limit(50000);
    EXPECT_EQ(profile_export(cfg, "p", small.c_str()), -1);
  }
  EXPECT_EQ(test::read_file(small), small_bytes);

  ProfileInfo info{};
  std::strcpy(info.name, "saved");
  std::strcpy(info.conf_text, "server=198.18.0.1\n");
  ASSERT_EQ(profile_save(cfg, &info), 0);
  const std::string before = test::read_file(stored("saved"));
  std::strcpy(info.conf_text, "server=198.18.0.2\n");
  const std::size_t stages = glob_count("/tmp/vexlon_save_*");
  {
    // metadata.json alone comes to 113 bytes here with a ten-digit time, so this save cannot be
    // completed under 100.
    FileSizeLimit limit(100);
    EXPECT_EQ(profile_save(cfg, &info), -1);
  }
  EXPECT_EQ(test::read_file(stored("saved")), before);
  // A failed save must clear its staging folder as a good one does.
  EXPECT_EQ(glob_count("/tmp/vexlon_save_*"), stages);
  EXPECT_EQ(glob_count(profiles + "/*tmp*"), 0u);
  EXPECT_EQ(profile_save(nullptr, &info), -1);
  EXPECT_EQ(profile_save(cfg, nullptr), -1);
}

}  // namespace
}  // namespace vpn
