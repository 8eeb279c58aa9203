// Test helpers: a scratch directory and archives built with libarchive or GNU tar.
#pragma once

#include <string>
#include <vector>

namespace vpn::test {

// A fresh directory under /tmp, removed with everything in it when it dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  [[nodiscard]] const std::string &path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

enum class Kind { File, Dir, Symlink, Hardlink };

struct Entry {
  std::string name;
  std::string data;  // file contents, or the link target
  Kind kind = Kind::File;
};

// Writes a tar archive (gzip-compressed unless plain) with libarchive, in entry order;
// a gzip_level of 0 is libarchive's default.
void write_archive(const std::string &path, const std::vector<Entry> &entries, bool gzip = true,
                   int gzip_level = 0);

// The bytes of an archive holding a member "junk" of n zero bytes, then after: a gzip
// bomb, at the fastest level (which also inflates fastest).
[[nodiscard]] std::string bomb_archive(std::size_t n, const Entry &after);

// Writes a file (mode 0644 unless given) and reads one back.
void write_file(const std::string &path, const std::string &data, unsigned mode = 0644);
[[nodiscard]] std::string read_file(const std::string &path);
[[nodiscard]] bool exists(const std::string &path);

// Runs a shell command; its exit status.
int run(const std::string &cmd);

// One ustar header block with its checksum, and data padded to whole blocks, for
// archives libarchive would not write.
[[nodiscard]] std::string tar_header(const std::string &name, std::size_t size, char type);
[[nodiscard]] std::string padded(std::string s);

// A GNU sparse (pax 0.1) member: the size it states, its map ("offset,length,..."), and
// the bytes stored for the map's blocks. Members may follow; an archive ends with two
// zero blocks.
[[nodiscard]] std::string sparse_member(const std::string &name, std::size_t stated,
                                        const std::string &map, const std::string &stored);

// n bytes that gzip cannot shrink.
[[nodiscard]] std::string random_bytes(std::size_t n, unsigned seed = 1);

}  // namespace vpn::test
