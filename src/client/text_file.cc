// client.conf in file mode: the whole file as one NUL-terminated text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "client/startup.h"
#include "common/common.h"

namespace vpn {

char *read_text_file(const char *path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  // Non-blocking, so that a FIFO given as the path fails instead of hanging start-up.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return nullptr;
  const auto size = static_cast<std::size_t>(st.st_size);
  auto *text = static_cast<char *>(std::malloc(size + 1));
  if (text == nullptr) return nullptr;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd.get(), text + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an error, or a file that shrank: a short read is a failure
    got += static_cast<std::size_t>(n);
  }
  if (got != size) {
    std::free(text);
    return nullptr;
  }
  text[size] = '\0';
  return text;
}

}  // namespace vpn
