// Files that appear at their path only once complete: written under a temporary name
// beside the path, flushed to disk and renamed over it. What stood there is replaced, never
// written through, so a failed write leaves the old file whole and a hard link to the old
// file keeps the old bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "common/common.h"

namespace vpn {

// What stands at a path, seen without following a symbolic link. Error: the status cannot
// be read for another reason than a missing file (errno set).
enum class PathKind { Missing, Regular, Link, Other, Error };
[[nodiscard]] PathKind path_kind(const char *path);

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile() { abandon(); }
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;

  // Creates path.tmp-XXXXXX beside path with mode from its creation. The umask narrows
  // the mode as for any new file, except that a private mode (no group or other bits)
  // is set exactly: the owner always keeps his own access. path must outlive this
  // object. 0, or -1 with errno set.
  [[nodiscard]] int open(const char *path, mode_t mode = 0600);
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Writes all n bytes, resuming after partial and interrupted writes. 0, or -1 with errno set.
  [[nodiscard]] int write_all(const void *data, std::size_t n);
  // Flushes the file to disk (unless not durable: readers still see the old file or the
  // new one whole, but a crash may leave it empty), closes it and renames it over the
  // path. 0, or -1 with errno set and the temporary file removed.
  [[nodiscard]] int commit(bool durable = true);
  // Closes and removes a temporary file not committed; errno is kept.
  void abandon();

 private:
  static constexpr std::size_t kPathMax = 4096;
  UniqueFd fd_;
  const char *path_ = nullptr;
  char tmp_[kPathMax + 16] = "";
};

// n bytes as the new file at path, mode 0600. Nothing or a regular file may stand there:
// a symbolic link, even a dangling one, is refused with ELOOP and anything else (a FIFO
// whose open would block, a device, a directory) with EEXIST. 0, or -1 with errno set.
[[nodiscard]] int replace_file(const char *path, const void *data, std::size_t n);

}  // namespace vpn
