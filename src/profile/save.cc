// Saving a profile as a new archive: client.conf, an empty keys/ and metadata.json,
// staged in a fresh private directory and packed as gzip-compressed restricted pax.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/atomic_file.h"
#include "common/common.h"
#include "profile/profile.h"
#include "profile/store_paths.h"

namespace vpn {
namespace {

constexpr std::size_t TREE_PATH_MAX = 1024;
constexpr std::size_t COPY_BLOCK = 8192;
constexpr int TREE_DEPTH_MAX = 32;

bool write_all(int fd, const void *p, std::size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// JSON string contents (RFC 8259): quote and backslash escaped, controls as \u00XX.
bool write_json_string(int fd, const char *s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    char esc[8];
    std::size_t len = 0;
    if (c == '"' || c == '\\') {
      esc[0] = '\\';
      esc[1] = static_cast<char>(c);
      len = 2;
    } else if (c < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      len = 6;
    } else {
      esc[0] = static_cast<char>(c);
      len = 1;
    }
    if (!write_all(fd, esc, len)) return false;
  }
  return true;
}

bool write_text(int fd, const char *s) { return write_all(fd, s, std::strlen(s)); }

bool write_metadata(int fd, const ProfileInfo &info) {
  char created[64];
  std::snprintf(created, sizeof created, "  \"created\": \"%ld\",\n", static_cast<long>(std::time(nullptr)));
  return write_text(fd, "{\n  \"name\": \"") &&
         write_json_string(fd, info.name, strnlen(info.name, sizeof info.name)) &&
         write_text(fd, "\",\n  \"description\": \"") &&
         write_json_string(fd, info.description, strnlen(info.description, sizeof info.description)) &&
         write_text(fd, "\",\n") && write_text(fd, created) &&
         write_text(fd, "  \"version\": \"1.0\",\n  \"platform\": \"linux\"\n}\n");
}

// Removes a tree depth first without following links.
void remove_tree(const char *path, int depth) {
  struct stat st;
  if (::lstat(path, &st) != 0) return;
  if (S_ISDIR(st.st_mode) && depth < TREE_DEPTH_MAX) {
    if (DIR *d = ::opendir(path)) {
      while (struct dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        char child[TREE_PATH_MAX];
        if (store::format_path(child, sizeof child, "%s/%s", path, e->d_name))
          remove_tree(child, depth + 1);
      }
      ::closedir(d);
    }
    (void)::rmdir(path);
  } else {
    (void)::unlink(path);
  }
}

int add_tree(struct archive *a, const char *dir, const char *prefix, int depth);

// One entry of the staging tree: a header, then the file's data or the folder's contents.
int add_entry(struct archive *a, const char *disk_path, const char *name, int depth) {
  struct stat st;
  if (::lstat(disk_path, &st) != 0) return 0;  // vanished or unreadable: skipped
  const bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISREG(st.st_mode)) return 0;
  struct archive_entry *e = archive_entry_new();
  if (e == nullptr) return -1;
  archive_entry_set_pathname(e, name);
  archive_entry_set_mode(e, st.st_mode);
  archive_entry_set_mtime(e, st.st_mtime, 0);
  archive_entry_set_size(e, dir ? 0 : st.st_size);
  int r = archive_write_header(a, e);
  archive_entry_free(e);
  if (r != ARCHIVE_OK) return -1;
  if (dir) return depth < TREE_DEPTH_MAX ? add_tree(a, disk_path, name, depth + 1) : -1;

  UniqueFd fd(::open(disk_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return -1;
  unsigned char block[COPY_BLOCK];
  for (;;) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (archive_write_data(a, block, static_cast<std::size_t>(n)) != n) return -1;
  }
}

int add_tree(struct archive *a, const char *dir, const char *prefix, int depth) {
  DIR *d = ::opendir(dir);
  if (d == nullptr) return -1;
  int rc = 0;
  while (struct dirent *e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    char path[TREE_PATH_MAX];
    char name[TREE_PATH_MAX];
    if (!store::format_path(path, sizeof path, "%s/%s", dir, e->d_name) ||
        !store::format_path(name, sizeof name, "%s/%s", prefix, e->d_name) ||
        add_entry(a, path, name, depth) != 0) {
      rc = -1;
      break;
    }
  }
  ::closedir(d);
  return rc;
}

// Writes the staging directory's entries into a new archive at dest.
int pack(const char *stage, const char *dest) {
  // The default mode of a new file, as the user's umask makes it.
  AtomicFile file;
  if (file.open(dest, 0666) != 0) return -1;
  struct archive *a = archive_write_new();
  bool ok = a != nullptr && archive_write_add_filter_gzip(a) == ARCHIVE_OK &&
            archive_write_set_format_pax_restricted(a) == ARCHIVE_OK;
  if (ok) {
    // Not every libarchive module knows this option; a refusal is harmless.
    (void)archive_write_set_options(a, "compression=gzip");
    ok = archive_write_open_fd(a, file.fd()) == ARCHIVE_OK;
  }
  if (ok) {
    DIR *d = ::opendir(stage);
    ok = d != nullptr;
    while (ok) {
      struct dirent *e = ::readdir(d);
      if (e == nullptr) break;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      char path[TREE_PATH_MAX];
      ok = store::format_path(path, sizeof path, "%s/%s", stage, e->d_name) &&
           add_entry(a, path, e->d_name, 0) == 0;
    }
    if (d != nullptr) ::closedir(d);
  }
  if (a != nullptr) {
    if (archive_write_close(a) != ARCHIVE_OK) ok = false;
    archive_write_free(a);
  }
  if (!ok) return -1;  // the temporary file goes with file
  return file.commit();
}

// Creates path with mode 0600 and writes it; -1 when it cannot be created, -2 when the
// write fails.
int write_file(const char *path, const ProfileInfo &info, bool metadata) {
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return -1;
  bool ok = metadata ? write_metadata(fd.get(), info)
                     : write_all(fd.get(), info.conf_text, strnlen(info.conf_text, sizeof info.conf_text));
  if (::fchmod(fd.get(), 0600) != 0) ok = false;
  return ok ? 0 : -2;
}

}  // namespace

int archive_add_tree(struct ::archive *a, const char *dir, const char *prefix) {
  if (a == nullptr || dir == nullptr || prefix == nullptr) return -1;
  return add_tree(a, dir, prefix, 0);
}

int profile_save(const char *config_dir, const ProfileInfo *info) {
  if (config_dir == nullptr || info == nullptr) return -1;
  char name[sizeof info->name + 1];
  std::memcpy(name, info->name, sizeof info->name);
  name[sizeof info->name] = '\0';
  char *dest = profile_path(config_dir, name);
  if (dest == nullptr) return -1;

  // Always a new directory of our own: a fixed name in /tmp could be planted beforehand.
  char stage[] = "/tmp/vexlon_save_XXXXXX";
  if (::mkdtemp(stage) == nullptr) {
    std::free(dest);
    return -1;
  }
  int rc = -1;
  char path[TREE_PATH_MAX];
  if (store::format_path(path, sizeof path, "%s/client.conf", stage) &&
      write_file(path, *info, false) == 0) {
    bool ok = store::format_path(path, sizeof path, "%s/keys", stage);
    if (ok) (void)::mkdir(path, 0700);
    ok = ok && store::format_path(path, sizeof path, "%s/metadata.json", stage);
    if (ok && write_file(path, *info, true) == -2) ok = false;
    if (ok) rc = pack(stage, dest);
  }
  remove_tree(stage, 0);
  std::free(dest);
  return rc;
}

}  // namespace vpn
