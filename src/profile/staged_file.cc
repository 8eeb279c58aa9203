/*
 * Makes a randomly named temporary file beside the destination, which the caller fills through the
 * descriptor and hands back with the same tmp name, to be flushed, closed and then either renamed
 * into place or deleted.
 */
#include "profile/staged_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "profile/store_paths.h"

namespace vpn::store {

int open_temp_beside(const char *dest, mode_t mode, char *tmp, std::size_t tmp_size) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[7];
    for (int i = 0; i < 6; ++i) suffix[i] = alphabet[randombytes_uniform(sizeof alphabet - 1)];
    suffix[6] = '\0';
    if (!format_path(tmp, tmp_size, "%s.tmp-%s", dest, suffix)) return -1;
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int finish_temp(int fd, const char *tmp, const char *dest, bool ok) {
  // The flush comes before the rename, so that a crash does not leave dest naming a file whose
  // data never reached the disk.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp, dest) == 0) return 0;
  (void)::unlink(tmp);
  return -1;
}

}  // namespace vpn::store
