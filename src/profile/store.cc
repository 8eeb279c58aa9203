// The per-user profile store: HOME/.config/vexlon with one archive per profile and
// the name of the active one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/atomic_file.h"
#include "common/common.h"
#include "profile/profile.h"
#include "profile/store_paths.h"

namespace vpn {
namespace {

constexpr std::size_t STORE_PATH_MAX = 512;
constexpr std::size_t COPY_BLOCK = 8192;
constexpr char ARCHIVE_SUFFIX[] = ".tar.gz";
// sizeof counts the closing NUL, hence the minus one: 7 for ".tar.gz".
constexpr std::size_t ARCHIVE_SUFFIX_LEN = sizeof ARCHIVE_SUFFIX - 1;

// Joins three strings into a heap block that the caller frees; an unused part is passed as "".
char *alloc_printf(const char *a, const char *b, const char *c) {
  std::size_t n = std::strlen(a) + std::strlen(b) + std::strlen(c) + 1;
  auto *p = static_cast<char *>(std::malloc(n));
  if (p == nullptr) return nullptr;
  std::snprintf(p, n, "%s%s%s", a, b, c);
  return p;
}

// Copies src to dest through a temporary file beside dest, so that dest is either the
// old file or the complete new one. The result has mode 0600.
int copy_file(const char *src, const char *dest) {
  UniqueFd in(::open(src, O_RDONLY | O_CLOEXEC));
  if (!in) return -1;
  AtomicFile out;
  if (out.open(dest) != 0) return -1;
  unsigned char block[COPY_BLOCK];
  for (;;) {
    ssize_t n = ::read(in.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Only end of input commits. Every earlier return leaves dest as it was, and the temporary
    // file goes with out.
    if (n == 0) return out.commit();
    if (out.write_all(block, static_cast<std::size_t>(n)) != 0) return -1;
  }
}

}  // namespace

// Returns a heap string the caller frees, and creates the directories on the way, so later calls
// can rely on the returned directory being there.
char *profile_config_dir() {
  const char *home = std::getenv("HOME");
  if (home == nullptr) return nullptr;
  char *dir = alloc_printf(home, "/.config/vexlon", "");
  if (dir == nullptr) return nullptr;
  // Creates the parents one by one by cutting the string at each slash for a moment. With
  // HOME=/home/u that is /home, /home/u and /home/u/.config. Starting at dir + 1 skips the leading
  // slash, which would otherwise give an empty path. Failures are ignored because most parents
  // exist already; a real one shows up in the last mkdir below.
  for (char *p = dir + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    (void)::mkdir(dir, 0700);
    *p = '/';
  }
  // EEXIST is the usual case, from the second run on.
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
    std::free(dir);
    return nullptr;
  }
  char *profiles = alloc_printf(dir, "/profiles", "");
  if (profiles != nullptr) (void)::mkdir(profiles, 0700);
  std::free(profiles);
  return dir;
}

// The one place where a profile name becomes a path. name_ok runs before the name is put in, so
// load, import, export and delete get their name check from here. The caller frees the result.
char *profile_path(const char *config_dir, const char *name) {
  if (config_dir == nullptr || !store::name_ok(name)) return nullptr;
  // sizeof "/profiles/" already includes the NUL. For "/c" and "home" this is 2 + 4 + 11 + 7 = 24,
  // which fits the 23 characters of "/c/profiles/home.tar.gz" and its end.
  std::size_t n = std::strlen(config_dir) + std::strlen(name) + sizeof "/profiles/" + ARCHIVE_SUFFIX_LEN;
  auto *p = static_cast<char *>(std::malloc(n));
  if (p == nullptr) return nullptr;
  std::snprintf(p, n, "%s/profiles/%s%s", config_dir, name, ARCHIVE_SUFFIX);
  return p;
}

void profile_list_free(char **names, std::size_t count) {
  if (names == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

// On success the caller owns the list and releases it with profile_list_free. Names come in the
// order readdir gives them, unsorted.
int profile_list(const char *config_dir, char ***names, std::size_t *count) {
  if (config_dir == nullptr || names == nullptr || count == nullptr) return -1;
  *names = nullptr;
  *count = 0;
  char path[STORE_PATH_MAX];
  if (!store::format_path(path, sizeof path, "%s/profiles", config_dir)) return -1;
  DIR *d = ::opendir(path);
  // A store without a profiles directory is an empty list, not an error.
  if (d == nullptr) return 0;
  char **list = nullptr;
  std::size_t n = 0;
  int rc = 0;
  while (struct dirent *e = ::readdir(d)) {
    if (e->d_type != DT_REG) continue;
    std::size_t len = std::strlen(e->d_name);
    // The <= also drops a file called just ".tar.gz", whose stem would be empty.
    if (len <= ARCHIVE_SUFFIX_LEN || std::strcmp(e->d_name + len - ARCHIVE_SUFFIX_LEN, ARCHIVE_SUFFIX) != 0)
      continue;
    char *stem = strndup(e->d_name, len - ARCHIVE_SUFFIX_LEN);
    if (stem == nullptr) {
      rc = -1;
      break;
    }
    // "..tar.gz" would list a name that no operation accepts.
    if (!store::name_ok(stem)) {
      std::free(stem);
      continue;
    }
    // The result goes to a separate pointer, because a failed realloc leaves the old list
    // allocated and it must still be freed below.
    auto *grown = static_cast<char **>(std::realloc(list, (n + 1) * sizeof(char *)));
    if (grown == nullptr) {
      std::free(stem);
      rc = -1;
      break;
    }
    list = grown;
    list[n++] = stem;
  }
  ::closedir(d);
  // A partial list is never handed out; the outputs keep the null and 0 set at the start.
  if (rc != 0) {
    profile_list_free(list, n);
    return -1;
  }
  *names = list;
  *count = n;
  return 0;
}

int profile_load_info(const char *config_dir, const char *name, ProfileInfo *info) {
  if (config_dir == nullptr || name == nullptr || info == nullptr) return -1;
  std::memset(info, 0, sizeof *info);
  // At most size - 1 bytes are copied, and the memset above supplies the closing NUL. The name is
  // in place before the archive is read, so it is there even when reading fails.
  std::size_t n = strnlen(name, sizeof info->name - 1);
  std::memcpy(info->name, name, n);
  char *path = profile_path(config_dir, name);
  if (path == nullptr) return -1;
  int rc = profile_read_info(path, info);
  std::free(path);
  return rc;
}

int profile_import(const char *config_dir, const char *archive_path, const char *name) {
  if (config_dir == nullptr || archive_path == nullptr) return -1;
  char *dest = profile_path(config_dir, name);
  if (dest == nullptr) return -1;
  int rc = -1;
  auto *scratch = static_cast<ProfileInfo *>(std::calloc(1, sizeof(ProfileInfo)));
  // The archive must read as a profile before dest is touched, so a bad file cannot replace a
  // stored profile of the same name. What was read into scratch is thrown away; the archive itself
  // is copied.
  if (scratch != nullptr && profile_read_info(archive_path, scratch) == 0)
    rc = copy_file(archive_path, dest);
  std::free(scratch);
  std::free(dest);
  return rc;
}

int profile_export(const char *config_dir, const char *name, const char *dest_path) {
  if (config_dir == nullptr || dest_path == nullptr) return -1;
  char *src = profile_path(config_dir, name);
  if (src == nullptr) return -1;
  struct stat st;
  int rc = ::stat(src, &st) == 0 ? copy_file(src, dest_path) : -1;
  std::free(src);
  return rc;
}

int profile_delete(const char *config_dir, const char *name) {
  char *path = profile_path(config_dir, name);
  if (path == nullptr) return -1;
  int rc = ::unlink(path) == 0 ? 0 : -1;
  std::free(path);
  return rc;
}

int profile_get_active(const char *config_dir, char *out, std::size_t size) {
  if (config_dir == nullptr || out == nullptr || size == 0) return -1;
  char path[STORE_PATH_MAX];
  if (!store::format_path(path, sizeof path, "%s/active_profile", config_dir)) return -1;
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  // One line, without its trailing CR/LF. A name that does not fit is an error: cut
  // short it could name another profile.
  std::size_t len = 0;   // bytes stored
  // Lets trailing CRs be cut while inner ones stay: "ab\r\n" stores three bytes but keep is 2,
  // giving "ab", whereas in "a\rb" the final b moves keep to 3.
  std::size_t keep = 0;  // bytes up to the last one that is not CR
  bool any = false, overflow = false;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    // One byte stays free for the NUL. With size 4, "abc\r\n" still fits, since a CR that finds no
    // room is dropped, but "abcd" overflows.
    if (len + 1 < size) {
      out[len++] = static_cast<char>(c);
      if (c != '\r') keep = len;
    } else if (c != '\r') {
      overflow = true;
      break;
    }
  }
  std::fclose(f);
  if (overflow) {
    out[0] = '\0';
    return -1;
  }
  if (any) out[keep] = '\0';
  return 0;
}

// Checks the form of the name, not that such a profile exists.
int profile_set_active(const char *config_dir, const char *name) {
  if (config_dir == nullptr || !store::name_ok(name)) return -1;
  char path[STORE_PATH_MAX];
  if (!store::format_path(path, sizeof path, "%s/active_profile", config_dir)) return -1;
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return -1;
  std::size_t n = std::strlen(name);
  if (::write(fd.get(), name, n) != static_cast<ssize_t>(n)) return -1;
  // The line break ends the name for profile_get_active, which reads one line.
  if (::write(fd.get(), "\n", 1) != 1) return -1;
  return 0;
}

}  // namespace vpn
