/*
 * Supplies the profile tests with scratch folders, small files and tar archives. Ordinary archives
 * go through write_archive, which drives libarchive, and bomb_archive builds on it in a temporary
 * folder and returns the bytes. The raw block builders work on strings instead, and the caller
 * joins their results into an archive. Several helpers check their own steps with gtest's ASSERT,
 * which ends the helper but not the test that called it, so that test runs on with whatever was
 * produced.
 */
#include "profile/test_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace vpn::test {

TempDir::TempDir() {
  // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/vpn_profile_test_XXXXXX";
  const char *p = ::mkdtemp(tmpl);
  EXPECT_NE(p, nullptr);
  path_ = p != nullptr ? p : "/nonexistent";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor needs. Links inside
  // are removed, not followed.
  std::filesystem::remove_all(path_, ec);
}

void write_archive(const std::string &path, const std::vector<Entry> &entries, bool gzip,
                   int gzip_level) {
  struct archive *a = archive_write_new();
  ASSERT_NE(a, nullptr);
  if (gzip) {
    ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
  }
  if (gzip && gzip_level != 0) {
    const std::string level = std::to_string(gzip_level);
    // The option names the gzip filter, so the filter has to be added first.
    ASSERT_EQ(archive_write_set_filter_option(a, "gzip", "compression-level", level.c_str()),
              ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry &en : entries) {
    struct archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, en.name.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (en.kind) {
      case Kind::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0600);
        // A tar header comes before the data and states its length, so the size must be known now.
        archive_entry_set_size(e, static_cast<la_int64_t>(en.data.size()));
        break;
      case Kind::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0700);
        break;
      case Kind::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, en.data.c_str());
        break;
      // A hard link is a regular entry with a target name and no data of its own, which is why
      // only Kind::File writes data below.
      case Kind::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0600);
        archive_entry_set_hardlink(e, en.data.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << en.name;
    if (en.kind == Kind::File && !en.data.empty()) {
      ASSERT_EQ(archive_write_data(a, en.data.data(), en.data.size()),
                static_cast<la_ssize_t>(en.data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the compressor, so a write error may first
  // show here.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

std::string bomb_archive(std::size_t n, const Entry &after) {
  const TempDir d;
  const std::string p = d / "bomb.tar.gz";
  // The junk comes first, so a reader has to get through n bytes to reach the other member.
  write_archive(p, {{"junk", std::string(n, '\0')}, after}, true, 1);
  return read_file(p);
}

void write_file(const std::string &path, const std::string &data, unsigned mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closed before the check so that a failed flush counts too. The chmod then gives the exact mode
  // whatever the umask.
  f.close();
  ASSERT_TRUE(f.good()) << path;
  ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat makes a dangling link count as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

int run(const std::string &cmd) {
  int rc = std::system(cmd.c_str());
  // A command ended by a signal has no exit status and gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  // The standard fixes this generator's output for a given seed, so the bytes repeat from run to
  // run.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::string tar_header(const std::string &name, std::size_t size, char type) {
  std::string h(512, '\0');
  name.copy(h.data(), std::min<std::size_t>(name.size(), 100));
  auto octal = [&h](std::size_t off, std::size_t len, unsigned long long v) {
    // Fills the field with len - 1 zero-padded octal digits and a NUL: 0600 in 8 bytes becomes
    // "0000600".
    std::snprintf(h.data() + off, len, "%0*llo", static_cast<int>(len - 1), v);
  };
  octal(100, 8, 0600);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  // The literal is split because "\000" would be read as a single octal escape.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The checksum is taken with its own field counted as spaces. Six digits and a NUL then replace
  // seven of them, and the eighth stays a space.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 7, "%06o", sum);
  return h;
}

std::string padded(std::string s) {
  // Rounds up to whole blocks: 1 byte becomes 512, while 512 and 0 stay as they are.
  s.resize((s.size() + 511) / 512 * 512, '\0');
  return s;
}

std::string sparse_member(const std::string &name, std::size_t stated, const std::string &map,
                          const std::string &stored) {
  std::string pax;
  const std::string attrs[][2] = {
      {"GNU.sparse.realsize", std::to_string(stated)}, {"GNU.sparse.map", map}, {"GNU.sparse.name", name}};
  for (const auto &kv : attrs) {
    const std::string rec = " " + kv[0] + "=" + kv[1] + "\n";
    // A pax record starts with its own length, digits included, so the length is found by
    // repetition. For a rec of 98 bytes it goes 99, 100, 101 and stops, as three digits and 98
    // make 101.
    std::size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) len = std::to_string(len).size() + rec.size();
    pax += std::to_string(len) + rec;
  }
  // The 'x' header applies to the member after it. That member's own header gives the size of the
  // stored bytes; the stated size appears only in the pax record.
  return tar_header("PaxHeaders/x", pax.size(), 'x') + padded(pax) + tar_header(name, stored.size(), '0') +
         padded(stored);
}

}  // namespace vpn::test
