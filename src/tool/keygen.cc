// keygen and template: new static key files (single or one per day) and the commented
// client.conf template.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/atomic_file.h"
#include "handshake/handshake.h"
#include "tool/tool.h"

namespace vpn::tool {
namespace {

constexpr long kSecondsPerDay = 86400;
constexpr std::size_t kPathMax = 4096;

// Keys and templates take an empty place or replace a regular file; a symbolic link
// (dangling or not), a FIFO, a device or a directory at the path is refused with its
// message. 0 or EXIT_FAIL; *existed (when given) tells whether a file is replaced.
int check_target(const char *path, const char *what, bool *existed) {
  const PathKind kind = path_kind(path);
  if (existed != nullptr) *existed = kind == PathKind::Regular;
  if (kind == PathKind::Link) return fail("%s is a symbolic link; refusing to write a %s through it", path, what);
  if (kind == PathKind::Other) return fail("%s exists and is not a regular file", path);
  return 0;  // a status that cannot be read is reported by the write
}

// Writes one key; prints the result line or the error. 0 or EXIT_FAIL.
int write_key(const char *path) {
  bool existed = false;
  if (check_target(path, "key", &existed) != 0) return EXIT_FAIL;
  errno = 0;
  const int rc = hs_write_key_file(path);
  if (rc != 0) {
    const int err = errno;
    if (rc == 1) return fail("hs_init failed");
    if (err != 0) return fail("failed to write key: %s: %s", path, std::strerror(err));
    return fail("failed to write key: %s", path);
  }
  std::printf("[tool] %s key: %s (%zu bytes, mode 0600)\n", existed ? "replaced" : "new", path, HS_KEY_LEN);
  return 0;
}

// DD.MM.YYYY.key of the UTC day that holds t. False when the clock cannot be converted.
bool dated_key_name(std::time_t t, char *out, std::size_t size) {
  struct tm tm_utc;
  if (::gmtime_r(&t, &tm_utc) == nullptr) return false;
  return std::strftime(out, size, "%d.%m.%Y.key", &tm_utc) == 14;
}

int keygen_dated(const char *dir, long days) {
  struct stat st;
  if (::stat(dir, &st) != 0) return fail("cannot use key directory %s: %s", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("%s is not a directory", dir);
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return fail("cannot read the clock");
  const std::size_t dir_len = std::strlen(dir);
  const bool slash = dir_len > 0 && dir[dir_len - 1] == '/';
  for (long i = 0; i < days; ++i) {
    char name[32];
    if (!dated_key_name(now + static_cast<std::time_t>(i * kSecondsPerDay), name, sizeof name))
      return fail("cannot convert the clock to a UTC date");
    char path[kPathMax];
    const int n = std::snprintf(path, sizeof path, "%s%s%s", dir, slash ? "" : "/", name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return fail("key path too long: %s", dir);
    if (write_key(path) != 0) return EXIT_FAIL;
  }
  return EXIT_OK;
}

}  // namespace

int cmd_keygen(int argc, char **argv) {
  const char *path = nullptr;
  const char *dir = nullptr;
  const char *days_text = nullptr;
  for (int i = 0; i < argc; ++i) {
    const char *a = argv[i];
    if (std::strcmp(a, "--dated") == 0 || std::strcmp(a, "--days") == 0) {
      if (i + 1 >= argc) return usage_error("%s needs a value", a);
      const char *&slot = std::strcmp(a, "--dated") == 0 ? dir : days_text;
      if (slot != nullptr) return usage_error("%s given twice", a);
      slot = argv[++i];
    } else if (a[0] == '-' && a[1] != '\0') {
      return usage_error("keygen: unknown option '%s'", a);
    } else if (path == nullptr) {
      path = a;
    } else {
      return usage_error("keygen takes one PATH");
    }
  }
  if (dir != nullptr) {
    if (path != nullptr) return usage_error("keygen: give either PATH or --dated DIR, not both");
    long days = 1;
    if (days_text != nullptr && !parse_count(days_text, 1, KEYGEN_DAYS_MAX, &days))
      return usage_error("--days must be a number from 1 to %ld, not '%s'", KEYGEN_DAYS_MAX, days_text);
    return keygen_dated(dir, days);
  }
  if (days_text != nullptr) return usage_error("--days needs --dated DIR");
  if (path == nullptr || path[0] == '\0') return usage_error("keygen needs a PATH or --dated DIR");
  return write_key(path) == 0 ? EXIT_OK : EXIT_FAIL;
}

int cmd_template(int argc, char **argv) {
  if (argc != 1 || argv[0][0] == '\0') return usage_error("template needs exactly one PATH");
  const char *path = argv[0];
  if (check_target(path, "template", nullptr) != 0) return EXIT_FAIL;
  if (hs_write_template(path) != 0) return fail("failed to write template: %s: %s", path, std::strerror(errno));
  std::printf("[tool] template written: %s\n", path);
  return EXIT_OK;
}

}  // namespace vpn::tool
