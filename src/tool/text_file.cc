// Bounded whole-file reads of regular files, and the messages for their results.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "tool/tool.h"

namespace vpn::tool {

TextFile::~TextFile() {
  if (data != nullptr) {
    // Texts may sit next to secrets in a profile (a session_id user name); wipe them too.
    wipe(data, size + 1);
    std::free(data);
  }
}

int read_text_file(const char *path, std::size_t max, TextFile *out) {
  if (path == nullptr || path[0] == '\0' || out == nullptr) {
    errno = EINVAL;
    return READ_ERROR;
  }
  // Non-blocking so that a FIFO cannot hang the open; it is refused below anyway.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errno == ENOENT ? READ_MISSING : READ_ERROR;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return READ_ERROR;
  if (!S_ISREG(st.st_mode)) return READ_NOT_REGULAR;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max) return READ_TOO_LARGE;

  // The size is a hint only: the file may grow while it is read, so the loop is bounded
  // by max + 1 bytes, which tells "too large" apart.
  const std::size_t cap = max + 1;
  auto *buf = static_cast<char *>(std::malloc(cap + 1));
  if (buf == nullptr) return READ_NO_MEMORY;
  std::size_t got = 0;
  while (got < cap) {
    ssize_t r = ::read(fd.get(), buf + got, cap - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      wipe(buf, got);
      std::free(buf);
      errno = err;
      return READ_ERROR;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got > max) {
    wipe(buf, got);
    std::free(buf);
    return READ_TOO_LARGE;
  }
  buf[got] = '\0';
  out->data = buf;
  out->size = got;
  return READ_OK;
}

const char *read_result_text(int code, int err) {
  switch (code) {
    case READ_OK:
      return "";
    case READ_MISSING:
      return "no such file";
    case READ_NOT_REGULAR:
      return "not a regular file";
    case READ_TOO_LARGE:
      return "file too large";
    case READ_NO_MEMORY:
      return "out of memory";
    default:
      return std::strerror(err);
  }
}

}  // namespace vpn::tool
