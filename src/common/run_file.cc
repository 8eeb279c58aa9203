/*
 * Builds the per-TUN paths under /run or /tmp and takes the single-instance lock, whose descriptor
 * the caller keeps open for as long as the lock is wanted.
 */
#include "common/run_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

namespace vpn {

const char *run_file_dir() { return ::access("/run", W_OK) == 0 ? "/run" : "/tmp"; }

int run_file_path_in(const char *dir, const char *tun, const char *suffix, char *out, std::size_t size) {
  if (dir == nullptr || tun == nullptr || suffix == nullptr || out == nullptr || size == 0) return -1;
  const int n = std::snprintf(out, size, "%s/zq58_%s.%s", dir, tun, suffix);
  // snprintf returns the length it wanted without the NUL, so a path of exactly size characters
  // has already been cut and counts as a failure.
  return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : 0;
}

int run_file_path(const char *tun, const char *suffix, char *out, std::size_t size) {
  return run_file_path_in(run_file_dir(), tun, suffix, out, size);
}

int run_lock_take(const char *tun, int *fd) {
  *fd = -1;
  char path[RUN_FILE_PATH_MAX];
  if (run_file_path(tun, "lock", path, sizeof path) != 0) return RUN_LOCK_NONE;
  // /tmp is writable by anyone: never follow a link planted at the lock's name.
  const int f = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f < 0) return RUN_LOCK_NONE;
  // The lock belongs to this open file, so a second take within the same process is also told
  // BUSY.
  if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
    ::close(f);
    return RUN_LOCK_BUSY;
  }
  *fd = f;
  return RUN_LOCK_HELD;
}

}  // namespace vpn
