// Profile mode: client.conf, the key and lists.conf come from one archive, read into
// memory. Only an archive arriving on standard input touches the disk, as one temporary
// copy that is gone again once start-up has read it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/startup.h"
#include "common/common.h"
#include "lists/lists.h"
#include "profile/profile.h"

namespace vpn {
namespace {

constexpr std::size_t STDIN_CHUNK = 65536;
constexpr const char *KEYS_DIR = "keys/";

// The archive being read and the name messages give it. A copy of standard input is
// removed when this dies, on success and on every failure alike.
struct profile_source {
  char path[CLIENT_PATH_MAX] = {};
  bool from_stdin = false;

  ~profile_source() {
    if (from_stdin) ::unlink(path);
  }
  [[nodiscard]] const char *shown() const { return from_stdin ? "(stdin)" : path; }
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
bool copy_stdin(int fd) {
  SecretBuffer buf(STDIN_CHUNK);
  if (buf.data() == nullptr) return false;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), STDIN_CHUNK);
    if (n < 0 && errno == EINTR) {
      if (stop_requested != 0) return false;
      continue;
    }
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(fd, buf.data(), static_cast<std::size_t>(n))) return false;
  }
}

int source_from_stdin(profile_source *src) {
  std::snprintf(src->path, sizeof src->path, "%s", "/tmp/zq58-profile-XXXXXX");
  const int fd = ::mkstemp(src->path);
  bool ok = fd >= 0;
  if (ok) {
    src->from_stdin = true;
    ok = ::fchmod(fd, 0600) == 0 && copy_stdin(fd);
    if (::close(fd) != 0) ok = false;
  }
  if (ok) return 0;
  std::fputs("Error: failed to read profile from stdin\n", stderr);
  return 1;
}

int source_from_store(const char *name, profile_source *src) {
  char *dir = profile_config_dir();
  if (dir == nullptr) {
    std::fputs("Error: cannot determine config directory\n", stderr);
    return 1;
  }
  char *path = profile_path(dir, name);
  std::free(dir);
  const bool found = path != nullptr && std::strlen(path) < sizeof src->path && ::access(path, R_OK) == 0;
  if (found) std::snprintf(src->path, sizeof src->path, "%s", path);
  std::free(path);
  if (found) return 0;
  std::fprintf(stderr, "Error: profile not found: %s\n", name);
  return 1;
}

// "-" is standard input; a readable file is the archive itself; anything else names a
// profile of the store.
int open_source(const char *value, profile_source *src) {
  if (std::strcmp(value, "-") == 0) return source_from_stdin(src);
  if (std::strlen(value) < sizeof src->path && ::access(value, R_OK) == 0) {
    std::snprintf(src->path, sizeof src->path, "%s", value);
    return 0;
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

char *read_conf(const profile_source &src) {
  MemberSet set{};
  char *text = nullptr;
  if (read_member(src.path, "client.conf", &set, nullptr) == ARCHIVE_READ_OK && set.members[0].size > 0)
    text = member_text(set.members[0]);
  member_set_free(&set);
  if (text == nullptr) std::fprintf(stderr, "Error: failed to read client.conf from %s\n", src.shown());
  return text;
}

// ---- key selection ----------------------------------------------------------------------

// keys/ + name in out; false when it does not fit.
bool key_member_name(const char *name, char *out, std::size_t size) {
  const int n = std::snprintf(out, size, "%s%s", KEYS_DIR, name);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace

bool client_key_candidate(const char *conf_text, char *out, std::size_t size) {
  char entry[CLIENT_KEY_ENTRY_MAX];
  if (conf_get_value(conf_text, "key", entry, sizeof entry) != 0) return false;
  const char *slash = std::strrchr(entry, '/');
  const char *base = slash != nullptr ? slash + 1 : entry;
  char name[CLIENT_KEY_PATH_MAX];
  if (std::strcmp(base, "on_date") == 0) {
    char date[CLIENT_DATE_LEN + 1];
    if (fetch_online_date(date, sizeof date) != 0) return false;
    std::snprintf(name, sizeof name, "%s.key", date);
  } else if (std::strcmp(base, "lon_date") == 0) {
    if (local_date_key_name(name, sizeof name) != 0) return false;
  } else if (has_key_suffix(base)) {
    std::snprintf(name, sizeof name, "%s", base);
  } else {
    return false;
  }
  return key_member_name(name, out, size);
}

namespace {

struct key_walk {
  char names[CLIENT_PROFILE_KEYS_MAX][CLIENT_KEY_PATH_MAX];
  std::size_t count;
};

// The walk names only members the reader would deliver, so no second walk confirms them.
int collect_key(const char *name, void *ctx) {
  auto *w = static_cast<key_walk *>(ctx);
  if (std::strncmp(name, KEYS_DIR, std::strlen(KEYS_DIR)) != 0 || !has_key_suffix(name) ||
      std::strlen(name) >= CLIENT_KEY_PATH_MAX)
    return 0;
  std::memcpy(w->names[w->count], name, std::strlen(name) + 1);
  return ++w->count == CLIENT_PROFILE_KEYS_MAX ? 1 : 0;
}

// One "%d" of sscanf, without its undefined behaviour on overflow (values are clamped).
const char *scan_int(const char *s, int *out) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (end == s) return nullptr;
  *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  return end;
}

}  // namespace

bool client_key_date_score(const char *member, long long *score) {
  const char *slash = std::strrchr(member, '/');
  const char *p = slash != nullptr ? slash + 1 : member;
  int day = 0, month = 0, year = 0;
  if ((p = scan_int(p, &day)) == nullptr || *p++ != '.' || (p = scan_int(p, &month)) == nullptr || *p++ != '.' ||
      scan_int(p, &year) == nullptr)
    return false;
  *score = static_cast<long long>(year) * 10000 + static_cast<long long>(month) * 100 + day;
  return true;
}

namespace {

// The only key member, else the newest by its date name, else the first in archive order.
bool newest_key(const char *archive, char *out, std::size_t size) {
  auto *w = static_cast<key_walk *>(std::calloc(1, sizeof(key_walk)));
  if (w == nullptr) return false;
  (void)archive_walk_names(archive, collect_key, w);  // a damaged tail keeps what came before
  std::size_t best = 0;
  bool scored = false;
  long long best_score = 0;
  for (std::size_t i = 0; i < w->count; ++i) {
    long long s;
    if (client_key_date_score(w->names[i], &s) && (!scored || s > best_score)) {
      best = i;
      best_score = s;
      scored = true;
    }
  }
  const bool found = w->count > 0;
  if (found) std::snprintf(out, size, "%s", w->names[best]);
  std::free(w);
  return found;
}

bool select_key_member(const char *archive, const char *conf_text, char *out, std::size_t size) {
  if (client_key_candidate(conf_text, out, size) && profile_has_member(archive, out) != 0) return true;
  char today[CLIENT_DATE_LEN + 5];
  if (local_date_key_name(today, sizeof today) == 0 && key_member_name(today, out, size) &&
      profile_has_member(archive, out) != 0)
    return true;
  return newest_key(archive, out, size);
}

// Loads the key from the member; its bytes are wiped at once. out gets the member's
// normalised name.
bool load_key_member(const char *archive, const char *member, std::uint8_t key[HS_KEY_LEN], char *out,
                     std::size_t size) {
  MemberSet set{};
  bool ok = false;
  if (read_member(archive, member, &set, nullptr) == ARCHIVE_READ_OK && set.members[0].size > 0) {
    Member &m = set.members[0];
    ok = hs_load_key_memory(m.data, m.size, key) == 0;
    wipe(m.data, m.size);
    if (ok) std::snprintf(out, size, "%s", m.name);
  }
  member_set_free(&set);
  return ok;
}

// ---- lists.conf -------------------------------------------------------------------------

// 0 with *text (null when the profile has no lists.conf), or 1 after the message.
int read_lists(const profile_source &src, char **text) {
  // A second lists.conf is an attack on what the user reviewed, not a copy to skip. The
  // same limits as vpn_tool's, so a profile it packs is one the client reads.
  MemberSet set{};
  int r = read_member(src.path, LISTS_FILE_NAME, &set, &ARCHIVE_LISTS_LIMITS);
  *text = nullptr;
  if (r == ARCHIVE_READ_OK && (*text = member_text(set.members[0])) == nullptr) r = ARCHIVE_READ_NO_MEMORY;
  member_set_free(&set);
  if (r == ARCHIVE_READ_OK || r == ARCHIVE_READ_NOT_FOUND) return 0;
  std::fprintf(stderr, "[lists] не удалось прочитать lists.conf из профиля: %s\n", archive_result_text(r));
  return 1;
}

}  // namespace

int client_load_profile(const char *value, std::uint8_t key[HS_KEY_LEN], profile_load *out) {
  profile_source src;
  if (open_source(value, &src) != 0) return 1;
  if ((out->conf_text = read_conf(src)) == nullptr) return 1;
  char member[CLIENT_KEY_PATH_MAX];
  char loaded[CLIENT_KEY_PATH_MAX];
  if (!select_key_member(src.path, out->conf_text, member, sizeof member) ||
      !load_key_member(src.path, member, key, loaded, sizeof loaded)) {
    std::fprintf(stderr, "Error: failed to load key from %s\n", src.shown());
    return 1;
  }
  if (read_lists(src, &out->lists_text) != 0) return 1;
  (void)conf_get_value(out->conf_text, "tun_if", out->tun_if, sizeof out->tun_if);
  std::printf("[client] using profile: %s\n[client] key from profile: %s\n", src.shown(), loaded);
  return 0;
}

void profile_load_free(profile_load *p) {
  std::free(p->conf_text);
  std::free(p->lists_text);
  p->conf_text = nullptr;
  p->lists_text = nullptr;
}

}  // namespace vpn
