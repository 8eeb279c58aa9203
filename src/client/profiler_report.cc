// The --debug report at exit: the profiler's table on standard error and, with PROF_CSV,
// the same figures as CSV.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "client/client.h"
#include "profiler/profiler.h"

namespace vpn {
namespace {

// The CSV goes only into a regular file reached without a symbolic link, created 0600;
// anything else is skipped without a message. True when it was written and closed.
bool write_csv(const char *path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  // Truncated only once we know it is a regular file: O_TRUNC would act before the check.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return false;
  }
  std::FILE *f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  prof_write_csv(f);
  const bool written = std::ferror(f) == 0;
  return std::fclose(f) == 0 && written;
}

}  // namespace

void client_profiler_report() {
  prof_report(stderr);
  const char *path = std::getenv("PROF_CSV");
  if (path != nullptr && path[0] != '\0' && write_csv(path))
    std::fprintf(stderr, "[%s] profiler csv: %s\n", "client", path);
  prof_free();
}

}  // namespace vpn
