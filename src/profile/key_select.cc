// Which key member of a profile the client uses: the one client.conf's `key` entry
// names, else today's, else the only, newest or first one; and loading it.
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "profile/key_select.h"
#include "profile/profile.h"

namespace vpn {
namespace {

constexpr const char *KEYS_DIR = "keys/";
constexpr std::size_t DATE_LEN = 10;  // "DD.MM.YYYY"

// keys/ + name in out; false when it does not fit.
bool key_member_name(const char *name, char *out, std::size_t size) {
  const int n = std::snprintf(out, size, "%s%s", KEYS_DIR, name);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

struct key_walk {
  char names[PROFILE_KEYS_CONSIDERED][PROFILE_KEY_MEMBER_MAX];
  std::size_t count;
};

// The walk names only members the reader would deliver, so no second walk confirms them.
int collect_key(const char *name, void *ctx) {
  auto *w = static_cast<key_walk *>(ctx);
  if (std::strncmp(name, KEYS_DIR, std::strlen(KEYS_DIR)) != 0 || !has_key_suffix(name) ||
      std::strlen(name) >= PROFILE_KEY_MEMBER_MAX)
    return 0;
  std::memcpy(w->names[w->count], name, std::strlen(name) + 1);
  return ++w->count == PROFILE_KEYS_CONSIDERED ? 1 : 0;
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

// The only key member, else the newest by its date name, else the first in archive order.
bool newest_key(const char *archive, char *out, std::size_t size, ProfileKeyReason *reason) {
  auto *w = static_cast<key_walk *>(std::calloc(1, sizeof(key_walk)));
  if (w == nullptr) return false;
  (void)archive_walk_names(archive, collect_key, w);  // a damaged tail keeps what came before
  std::size_t best = 0;
  bool scored = false;
  long long best_score = 0;
  for (std::size_t i = 0; i < w->count; ++i) {
    long long s;
    if (profile_key_date_score(w->names[i], &s) && (!scored || s > best_score)) {
      best = i;
      best_score = s;
      scored = true;
    }
  }
  const bool found = w->count > 0;
  if (found) std::snprintf(out, size, "%s", w->names[best]);
  *reason = w->count == 1 ? ProfileKeyReason::only : scored ? ProfileKeyReason::newest : ProfileKeyReason::first;
  std::free(w);
  return found;
}

}  // namespace

// The member the `key` entry of client.conf names, looked for under keys/ whatever
// directory it gives.
bool profile_key_candidate(ProfileLoad *load, ProfileOnlineDate online, char *out, std::size_t size) {
  load->has_key_entry = conf_get_value(load->conf_text, "key", load->key_entry, sizeof load->key_entry) == 0;
  if (!load->has_key_entry) return false;
  const char *slash = std::strrchr(load->key_entry, '/');
  const char *base = slash != nullptr ? slash + 1 : load->key_entry;
  char name[PROFILE_KEY_MEMBER_MAX];
  if (std::strcmp(base, "on_date") == 0) {
    load->online_date_wanted = true;
    char date[DATE_LEN + 1];
    if (online == nullptr || online(date, sizeof date) != 0) return false;
    load->online_date_fetched = true;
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

// A file name read as "%d.%d.%d.key" (day, month, year) scores year*10000+month*100+day.
bool profile_key_date_score(const char *member, long long *score) {
  const char *slash = std::strrchr(member, '/');
  const char *p = slash != nullptr ? slash + 1 : member;
  int day = 0, month = 0, year = 0;
  if ((p = scan_int(p, &day)) == nullptr || *p++ != '.' || (p = scan_int(p, &month)) == nullptr || *p++ != '.' ||
      scan_int(p, &year) == nullptr)
    return false;
  *score = static_cast<long long>(year) * 10000 + static_cast<long long>(month) * 100 + day;
  return true;
}


int local_date_key_name(char *out, std::size_t cap) {
  if (out == nullptr || cap == 0) return -1;
  const time_t now = time(nullptr);
  struct tm tm_utc;
  if (now == static_cast<time_t>(-1) || gmtime_r(&now, &tm_utc) == nullptr) return -1;
  return strftime(out, cap, "%d.%m.%Y.key", &tm_utc) == 0 ? -1 : 0;
}

bool has_key_suffix(const char *name) {
  if (name == nullptr) return false;
  const std::size_t n = std::strlen(name);
  return n >= 4 && std::strcmp(name + n - 4, ".key") == 0;
}

bool profile_select_key(const char *archive, ProfileOnlineDate online, ProfileLoad *load, char *out,
                        std::size_t size) {
  if (profile_key_candidate(load, online, out, size) && profile_has_member(archive, out) != 0) {
    load->key_reason = ProfileKeyReason::key_entry;
    return true;
  }
  char today[DATE_LEN + 5];
  if (local_date_key_name(today, sizeof today) == 0 && key_member_name(today, out, size) &&
      profile_has_member(archive, out) != 0) {
    load->key_reason = ProfileKeyReason::today;
    return true;
  }
  return newest_key(archive, out, size, &load->key_reason);
}

bool profile_load_key_member(const char *archive, const char *member, std::uint8_t key[HS_KEY_LEN], char *out,
                             std::size_t size) {
  MemberSet set{};
  const char *names[] = {member};
  bool ok = false;
  if (archive_read_members(archive, names, 1, &set, nullptr) == ARCHIVE_READ_OK && set.members[0].size > 0) {
    Member &m = set.members[0];
    ok = hs_load_key_memory(m.data, m.size, key) == 0;
    wipe(m.data, m.size);
    if (ok) std::snprintf(out, size, "%s", m.name);
  }
  member_set_free(&set);
  return ok;
}

const char *profile_key_reason_text(ProfileKeyReason reason) {
  switch (reason) {
    case ProfileKeyReason::key_entry: return "named by the key entry of client.conf";
    case ProfileKeyReason::today: return "today's key (UTC date)";
    case ProfileKeyReason::only: return "the only key member";
    case ProfileKeyReason::newest: return "the newest by the date in its name";
    case ProfileKeyReason::first: return "the first key member (no name holds a date)";
    case ProfileKeyReason::none: break;
  }
  return "none";
}

}  // namespace vpn
