// A profile read into memory as the client reads it. Only an archive arriving on standard
// input touches the disk, as one temporary copy that is gone again once it has been read.
#include "profile/profile_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "profile/key_select.h"
#include "profile/profile.h"

namespace vpn {
namespace {

constexpr std::size_t STDIN_CHUNK = 65536;
constexpr const char *LISTS_MEMBER = "lists.conf";

// The archive being read. A copy of standard input is removed when this dies, on success
// and on every failure alike.
struct profile_source {
  char path[PROFILE_PATH_MAX] = {};
  bool from_stdin = false;

  ~profile_source() {
    if (from_stdin) ::unlink(path);
  }
};

bool write_all(int fd, const std::uint8_t *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The archive holds keys, so the copy buffer is wiped when done.
bool copy_stdin(int fd, const std::atomic<int> *stop) {
  SecretBuffer buf(STDIN_CHUNK);
  if (buf.data() == nullptr) return false;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), STDIN_CHUNK);
    if (n < 0 && errno == EINTR) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed) != 0) return false;
      continue;
    }
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(fd, buf.data(), static_cast<std::size_t>(n))) return false;
  }
}

int source_from_stdin(profile_source *src, const std::atomic<int> *stop) {
  std::snprintf(src->path, sizeof src->path, "%s", "/tmp/zq58-profile-XXXXXX");
  const int fd = ::mkstemp(src->path);
  bool ok = fd >= 0;
  if (ok) {
    src->from_stdin = true;
    ok = ::fchmod(fd, 0600) == 0 && copy_stdin(fd, stop);
    if (::close(fd) != 0) ok = false;
  }
  return ok ? PROFILE_LOAD_OK : PROFILE_LOAD_STDIN;
}

int source_from_store(const char *name, profile_source *src) {
  char *dir = profile_config_dir();
  if (dir == nullptr) return PROFILE_LOAD_NO_CONFIG_DIR;
  char *path = profile_path(dir, name);
  std::free(dir);
  const bool found = path != nullptr && std::strlen(path) < sizeof src->path && ::access(path, R_OK) == 0;
  if (found) std::snprintf(src->path, sizeof src->path, "%s", path);
  std::free(path);
  return found ? PROFILE_LOAD_OK : PROFILE_LOAD_NOT_FOUND;
}

// "-" is standard input; a readable file is the archive itself; anything else names a
// profile of the store.
int open_source(const char *value, const std::atomic<int> *stop, profile_source *src) {
  if (std::strcmp(value, "-") == 0) return source_from_stdin(src, stop);
  if (std::strlen(value) < sizeof src->path && ::access(value, R_OK) == 0) {
    std::snprintf(src->path, sizeof src->path, "%s", value);
    return PROFILE_LOAD_OK;
  }
  return source_from_store(value, src);
}

// A member as text: a heap copy ending at its first NUL byte, or null without memory.
char *member_text(const Member &m) {
  auto *text = static_cast<char *>(std::malloc(m.size + 1));
  if (text == nullptr) return nullptr;
  if (m.size > 0) std::memcpy(text, m.data, m.size);
  text[m.size] = '\0';
  return text;
}

// One member with the given limits: the reader's result, and *set holding it on success.
int read_member(const char *path, const char *name, MemberSet *set, const ArchiveReadLimits *limits) {
  const char *names[] = {name};
  return archive_read_members(path, names, 1, set, limits);
}

char *read_conf(const char *path) {
  MemberSet set{};
  char *text = nullptr;
  if (read_member(path, "client.conf", &set, nullptr) == ARCHIVE_READ_OK && set.members[0].size > 0)
    text = member_text(set.members[0]);
  member_set_free(&set);
  return text;
}

// The reader's result for lists.conf, with *text on success (null when not found).
int read_lists(const char *path, char **text) {
  // A second lists.conf is an attack on what the user reviewed, not a copy to skip. The
  // same limits as vpn_tool's, so a profile it packs is one the client reads.
  MemberSet set{};
  int r = read_member(path, LISTS_MEMBER, &set, &ARCHIVE_LISTS_LIMITS);
  *text = nullptr;
  if (r == ARCHIVE_READ_OK && (*text = member_text(set.members[0])) == nullptr) r = ARCHIVE_READ_NO_MEMORY;
  member_set_free(&set);
  return r;
}

}  // namespace

int profile_load_client(const char *value, ProfileOnlineDate online, const std::atomic<int> *stop,
                        std::uint8_t key[HS_KEY_LEN], ProfileLoad *out) {
  profile_source src;
  int r = open_source(value, stop, &src);
  std::snprintf(out->shown, sizeof out->shown, "%s", src.from_stdin ? "(stdin)" : r == 0 ? src.path : value);
  if (r != PROFILE_LOAD_OK) return r;
  if ((out->conf_text = read_conf(src.path)) == nullptr) return PROFILE_LOAD_NO_CONF;
  char member[PROFILE_KEY_MEMBER_MAX];
  if (!profile_select_key(src.path, online, out, member, sizeof member) ||
      !profile_load_key_member(src.path, member, key, out->key_member, sizeof out->key_member))
    return PROFILE_LOAD_NO_KEY;
  out->lists_result = read_lists(src.path, &out->lists_text);
  if (out->lists_result != ARCHIVE_READ_OK && out->lists_result != ARCHIVE_READ_NOT_FOUND)
    return PROFILE_LOAD_LISTS;
  (void)conf_get_value(out->conf_text, "tun_if", out->tun_if, sizeof out->tun_if);
  return PROFILE_LOAD_OK;
}

void profile_load_release(ProfileLoad *p) {
  std::free(p->conf_text);
  std::free(p->lists_text);
  p->conf_text = nullptr;
  p->lists_text = nullptr;
}

void profile_load_message(int result, const ProfileLoad &load, char *out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  const char *s = load.shown;
  switch (result) {
    case PROFILE_LOAD_OK: out[0] = '\0'; return;
    case PROFILE_LOAD_STDIN: std::snprintf(out, size, "Error: failed to read profile from stdin\n"); return;
    case PROFILE_LOAD_NO_CONFIG_DIR: std::snprintf(out, size, "Error: cannot determine config directory\n"); return;
    case PROFILE_LOAD_NOT_FOUND: std::snprintf(out, size, "Error: profile not found: %s\n", s); return;
    case PROFILE_LOAD_NO_CONF: std::snprintf(out, size, "Error: failed to read client.conf from %s\n", s); return;
    case PROFILE_LOAD_NO_KEY: std::snprintf(out, size, "Error: failed to load key from %s\n", s); return;
    default:
      std::snprintf(out, size, "[lists] не удалось прочитать lists.conf из профиля: %s\n",
                    archive_result_text(load.lists_result));
  }
}

}  // namespace vpn
