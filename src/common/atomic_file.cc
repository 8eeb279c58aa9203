/*
 * Puts a complete new file in place of whatever stood at a path. open() creates a uniquely named
 * sibling, write_all() fills it, and commit() closes it and renames it over the target. abandon()
 * drops an uncommitted sibling; it also runs at the start of open(), after a failed commit() and
 * from the destructor. replace_file() runs that sequence behind a check of what stands at the
 * path.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vpn {

PathKind path_kind(const char *path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT ? PathKind::Missing : PathKind::Error;
  if (S_ISLNK(st.st_mode)) return PathKind::Link;
  return S_ISREG(st.st_mode) ? PathKind::Regular : PathKind::Other;
}

int AtomicFile::open(const char *path, mode_t mode) {
  abandon();
  // mkostemp would fix the mode at 0600, so the unique name is drawn here.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts && !fd_; ++attempt) {
    char suffix[7];
    for (int i = 0; i < 6; ++i) suffix[i] = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    suffix[6] = '\0';
    const int n = std::snprintf(tmp_, sizeof tmp_, "%s.tmp-%s", path, suffix);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof tmp_) {
      tmp_[0] = '\0';
      errno = ENAMETOOLONG;
      return -1;
    }
    fd_.reset(::open(tmp_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    // O_EXCL makes a name already taken fail with EEXIST, and only that is worth another draw.
    if (!fd_ && errno != EEXIST) break;
  }
  if (!fd_) {
    tmp_[0] = '\0';
    return -1;
  }
  path_ = path;
  // The umask has already cut the mode: 0600 under umask 0200 arrives as 0400, and this restores
  // it. A mode such as 0644 stays as cut.
  if ((mode & 077) == 0 && ::fchmod(fd_.get(), mode) != 0) {
    abandon();
    return -1;
  }
  return 0;
}

int AtomicFile::write_all(const void *data, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_.get(), p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

int AtomicFile::commit(bool durable) {
  if (!fd_ || path_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  int err = 0;
  if (durable && ::fsync(fd_.get()) != 0) err = errno;
  // release() forgets the descriptor even when close fails, so abandon() cannot close the same
  // number again.
  if (::close(fd_.release()) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(tmp_, path_) != 0) err = errno;
  if (err == 0) {
    tmp_[0] = '\0';
    path_ = nullptr;
    return 0;
  }
  abandon();
  errno = err;
  return -1;
}

void AtomicFile::abandon() {
  // close and unlink may change errno, and callers still have to report the first failure.
  const int err = errno;
  fd_.close();
  if (tmp_[0] != '\0') (void)::unlink(tmp_);
  tmp_[0] = '\0';
  path_ = nullptr;
  errno = err;
}

int replace_file(const char *path, const void *data, std::size_t n) {
  switch (path_kind(path)) {
    case PathKind::Missing:
    case PathKind::Regular:
      break;
    case PathKind::Link:
      errno = ELOOP;
      return -1;
    case PathKind::Other:
      errno = EEXIST;
      return -1;
    case PathKind::Error:
      return -1;
  }
  AtomicFile file;
  // On failure the destructor removes the temporary file.
  if (file.open(path) != 0 || file.write_all(data, n) != 0) return -1;
  return file.commit();
}

}  // namespace vpn
