/*
 * Runs the key loaders and the key and template writers against real files and checks status
 * codes, stderr text and what is left on disk. Each test works in the fixture's scratch directory,
 * which write() fills with files of a chosen content and mode. The loaders return 0 for a key, 2
 * for a bad argument or a failed read, and 3 for a file or content they do not accept; the writers
 * report failure as 2. Conditions that would spoil the test process, such as dropped privileges or
 * a file size limit, are set in a forked child that answers through its exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "handshake/handshake.h"

namespace vpn {
namespace {

// A scratch directory per test, removed with everything in it.
class HsKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hs_init(), 0);
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/hs_keys_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A value inherited from the calling shell would turn the expected permission refusals into
    // successes.
    unsetenv("VPN_ALLOW_INSECURE_KEY");
  }
  void TearDown() override {
    // Cleared here as well, because a test that stops at a failed ASSERT never reaches its own
    // unsetenv.
    unsetenv("VPN_ALLOW_INSECURE_KEY");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Creates or overwrites dir_/name and returns its path. O_TRUNC lets a test reuse one name for
  // several contents.
  std::string write(const std::string &name, const std::string &content, mode_t mode = 0600) {
    std::string p = dir_ + "/" + name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    // The mode passed to open is cut by the umask, while chmod sets it exactly. With umask 022, a
    // requested 0621 would come out as 0601.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  std::string dir_;
};

// The key expected when content is neither 32 raw bytes nor 64 hex digits: an unkeyed 32-byte
// BLAKE2b over the whole content, trailing newline included.
std::vector<std::uint8_t> blake2b(const std::string &s) {
  std::vector<std::uint8_t> h(32);
  EXPECT_EQ(crypto_generichash(h.data(), 32, reinterpret_cast<const unsigned char *>(s.data()), s.size(), nullptr, 0), 0);
  return h;
}

const char kHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
std::vector<std::uint8_t> counting() {
  std::vector<std::uint8_t> v(32);
  for (int i = 0; i < 32; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  return v;
}

// Content is read in one of three ways: exactly 32 bytes are the key itself, 64 hex digits with
// whitespace ignored are decoded, and the rest is hashed. Near misses such as 63 digits do not
// fail but become a hashed key. The newline after a pass phrase is part of the hash, so the same
// phrase without it gives another key. Each content must give the same key from a file and from
// memory.
TEST_F(HsKeyFile, ContentRules) {
  std::string upper(kHex);
  for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string spaced;
  // Puts a space and a tab after each digit pair, but CR LF after every eighth: i = 14, 30, 46 and
  // 62 leave 14 modulo 16. The result is four lines of 8 bytes each.
  for (std::size_t i = 0; i < 64; i += 2) spaced += std::string(kHex + i, 2) + (i % 16 == 14 ? "\r\n" : " \t");
  struct {
    const char *name;
    std::string content;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"raw printable", "abcdefghijklmnopqrstuvwxyz012345", {}},
      {"hex and LF", std::string(kHex) + "\n", counting()},
      {"hex upper case", upper, counting()},
      {"hex with whitespace", spaced, counting()},
      {"63 hex digits", std::string(kHex, 63) + "\n", blake2b(std::string(kHex, 63) + "\n")},
      {"64 chars, one not hex", std::string(kHex, 63) + "g", blake2b(std::string(kHex, 63) + "g")},
      {"pass phrase", "correct horse battery staple\n", blake2b("correct horse battery staple\n")},
  };
  // The raw case expects its own 32 characters, so its want is copied from the content once the
  // table exists.
  cases[0].want.assign(cases[0].content.begin(), cases[0].content.end());
  for (auto &c : cases) {
    std::uint8_t key[32];
    std::string p = write("k", c.content);
    ASSERT_EQ(hs_load_key_file(p.c_str(), key), 0) << c.name;
    EXPECT_EQ(std::memcmp(key, c.want.data(), 32), 0) << c.name;
    std::uint8_t mem[32];
    ASSERT_EQ(hs_load_key_memory(reinterpret_cast<const std::uint8_t *>(c.content.data()), c.content.size(), mem), 0)
        << c.name;
    EXPECT_EQ(std::memcmp(mem, key, 32), 0) << c.name;
  }
}

// Accepted sizes run from 1 to 1048576 bytes, both included, for files and memory alike. A null
// pointer is a bad call and gives 2, while a size out of range gives 3.
TEST_F(HsKeyFile, SizeBounds) {
  std::uint8_t key[32];
  EXPECT_EQ(hs_load_key_file(write("empty", "").c_str(), key), 3);
  EXPECT_EQ(hs_load_key_file(write("max", std::string(1048576, 'x')).c_str(), key), 0);
  EXPECT_EQ(std::memcmp(key, blake2b(std::string(1048576, 'x')).data(), 32), 0);
  EXPECT_EQ(hs_load_key_file(write("over", std::string(1048577, 'x')).c_str(), key), 3);

  std::vector<std::uint8_t> big(1048577, 'x');
  EXPECT_EQ(hs_load_key_memory(big.data(), 1048576, key), 0);
  EXPECT_EQ(hs_load_key_memory(big.data(), 1048577, key), 3);
  EXPECT_EQ(hs_load_key_memory(big.data(), 0, key), 3);
  EXPECT_EQ(hs_load_key_memory(nullptr, 5, key), 2);
  EXPECT_EQ(hs_load_key_memory(big.data(), 5, nullptr), 2);
}

// Only the exact value "1" lifts the refusal; "yes", "11" and an empty value do not. The accepted
// load still prints a warning, so each row expects a line on stderr.
TEST_F(HsKeyFile, PermissionsAndOverride) {
  std::uint8_t key[32];
  std::string p = write("k640", kHex, 0640);
  struct {
    const char *env;  // null: unset
    int want;
    const char *message;
  } cases[] = {
      {nullptr, 3, "mode 0640 allows group/other reads; run 'chmod 600 "},
      {"yes", 3, "mode 0640 allows group/other reads"},
      {"11", 3, "mode 0640 allows group/other reads"},
      {"", 3, "mode 0640 allows group/other reads"},
      {"1", 0, "WARNING: insecure mode 0640 accepted because VPN_ALLOW_INSECURE_KEY=1\n"},
  };
  for (auto &c : cases) {
    if (c.env != nullptr)
      setenv("VPN_ALLOW_INSECURE_KEY", c.env, 1);
    else
      unsetenv("VPN_ALLOW_INSECURE_KEY");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hs_load_key_file(p.c_str(), key), c.want) << (c.env ? c.env : "(unset)");
    std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(err.rfind("[key] " + p + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  unsetenv("VPN_ALLOW_INSECURE_KEY");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hs_load_key_file(p.c_str(), key), 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[key] " + p + ": mode 0640 allows group/other reads; run 'chmod 600 " + p +
                "' or set VPN_ALLOW_INSECURE_KEY=1 to override\n");

  // Group write and other execute grant no reads: accepted silently.
  std::string w = write("k620", kHex, 0621);
  ::testing::internal::CaptureStderr();
  // Only the read bits count: 0621 & 044 is 0, while 0640 & 044 is 040. A check against 077 would
  // refuse this file.
  EXPECT_EQ(hs_load_key_file(w.c_str(), key), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::memcmp(key, counting().data(), 32), 0);
}

TEST_F(HsKeyFile, PathKinds) {
  std::uint8_t key[32];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hs_load_key_file(dir_.c_str(), key), 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[key] " + dir_ + ": not a regular file, refusing to load key\n");

  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hs_load_key_file(fifo.c_str(), key), 3);  // must not wait for a writer
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("not a regular file"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // A missing file is refused with the same 3 as a directory, but silently.
  EXPECT_EQ(hs_load_key_file((dir_ + "/missing").c_str(), key), 3);
  EXPECT_EQ(hs_load_key_file((dir_ + "/missing/deeper").c_str(), key), 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::string target = write("target", kHex);
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The loader follows symbolic links, unlike the writers, and judges the target's 0600 mode; a
  // link's own mode on Linux is 0777.
  ASSERT_EQ(hs_load_key_file(link.c_str(), key), 0);
  EXPECT_EQ(std::memcmp(key, counting().data(), 32), 0);

  EXPECT_EQ(hs_load_key_file(nullptr, key), 2);
  EXPECT_EQ(hs_load_key_file("", key), 2);
  EXPECT_EQ(hs_load_key_file(target.c_str(), nullptr), 2);
}

// Paths that cannot be opened get the answer their status gives: a socket is not a
// regular file (message, 3); a file we may not read is a read failure (2); a path we
// may not even look up has no status (3).
TEST_F(HsKeyFile, UnopenablePaths) {
  std::uint8_t key[32];
  std::string sock = dir_ + "/sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  // bind creates the socket file. Opening it as a file fails, so the answer has to come from its
  // status.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hs_load_key_file(sock.c_str(), key), 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[key] " + sock + ": not a regular file, refusing to load key\n");
  ::close(s);

  // Root passes ordinary permission checks, so the files are made as root and loaded as another
  // user. The socket checks above have already run when this skips.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the unprivileged half";
  std::string secret = write("secret", kHex);  // root's, mode 0600
  std::string locked = dir_ + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  // This file is never created: the lookup already fails at the 0700 directory, before it matters
  // whether k exists.
  std::string hidden = locked + "/k";
  // mkdtemp makes the directory 0700. With 0711 the child can reach secret by name; without this
  // both loads would fail at the lookup and give 33 instead of 23.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. 90 cannot be
    // mistaken for a result, since codes up to 3 combine to at most 33.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    std::uint8_t k[32];
    int a = hs_load_key_file(secret.c_str(), k);
    int b = hs_load_key_file(hidden.c_str(), k);
    ::_exit(a * 10 + b);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 90) GTEST_SKIP() << "cannot drop to an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 23);
}

TEST_F(HsKeyFile, WriterMakesCanonicalKeys) {
  std::string p = dir_ + "/new.key";
  ASSERT_EQ(hs_write_key_file(p.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::uint8_t a[32], b[32];
  ASSERT_EQ(hs_load_key_file(p.c_str(), a), 0);

  // An existing wide file is narrowed and replaced.
  std::string wide = write("wide.key", "old content that is longer than thirty-two bytes", 0644);
  ASSERT_EQ(hs_write_key_file(wide.c_str()), 0);
  ASSERT_EQ(stat(wide.c_str(), &st), 0);
  // The old text was longer than 32 bytes, so an exact size shows that no tail of it remains.
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(hs_load_key_file(wide.c_str(), b), 0);
  EXPECT_NE(std::memcmp(a, b, 32), 0);
}

// Reads the file as raw bytes; a file that cannot be opened gives an empty string.
std::string contents(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Lists hidden names too and drops only "." and "..", so a leftover temporary file shows up under
// whatever name it has. Sorting is needed because readdir promises no order.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir;
  if (d == nullptr) return names;
  for (dirent *e = readdir(d); e != nullptr; e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A new key replaces the old file instead of rewriting it: a write that fails halfway
// (a file size limit of 16 bytes, which fails the way a full disk does) leaves the old
// key whole and no temporary file, and a hard link to the old key keeps the old bytes.
TEST_F(HsKeyFile, WriterReplacesTheOldKeyOnlyWithACompleteNewOne) {
  const std::string old_key(32, 'o');
  std::string p = write("k.key", old_key);
  std::string other = dir_ + "/other.key";
  ASSERT_EQ(::link(p.c_str(), other.c_str()), 0);

  // The limit and the ignored signal stay in the child, so the parent can write the same path
  // normally afterwards.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing us
    // 16 bytes is half a key, so the write breaks off after some data could already have been
    // stored.
    rlimit small{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(90);
    ::_exit(hs_write_key_file(p.c_str()));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 90) << "cannot set a file size limit";
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(contents(p), old_key);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"k.key", "other.key"}));

  ASSERT_EQ(hs_write_key_file(p.c_str()), 0);
  const std::string new_key = contents(p);
  EXPECT_EQ(new_key.size(), 32u);
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(contents(other), old_key) << "the new key was written through a hard link";
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The path now names a new inode with a single link; the old inode lives on as other.key.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"k.key", "other.key"}));
}

// Both writers take an empty place or replace a regular file; they never write through a
// symbolic link (to a file or to nowhere) or open a FIFO. The FIFO has a reader here, so a
// writer that opened it would not block but write into it.
TEST_F(HsKeyFile, WritersRefuseLinksAndSpecialFiles) {
  // Mode 0644 makes a narrowing to 0600 through the link as visible as a changed content.
  std::string target = write("victim", "keep me", 0644);
  std::string link = dir_ + "/link";
  std::string dangling = dir_ + "/dangling";
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/absent").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct {
    const char *name;
    int (*write)(const char *);
  } writers[] = {{"key", hs_write_key_file}, {"template", hs_write_template}};
  for (auto &w : writers) {
    for (const std::string &p : {link, dangling, fifo, dir_}) EXPECT_EQ(w.write(p.c_str()), 2) << w.name << " " << p;
    EXPECT_EQ(w.write(nullptr), 2) << w.name;
    EXPECT_EQ(w.write(""), 2) << w.name;
    EXPECT_EQ(w.write((dir_ + "/no/such/dir").c_str()), 2) << w.name;
  }
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);  // the link's target is untouched
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(lstat((dir_ + "/absent").c_str(), &st), 0) << "a file was created through the dangling link";
  char byte;
  // With no writer left, an empty FIFO reads as end of file, 0. A stray byte would return 1, and a
  // writer still holding it open would give -1.
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "something was written into the FIFO";
  ::close(reader);
}

}  // namespace
}  // namespace vpn
