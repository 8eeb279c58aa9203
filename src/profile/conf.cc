// client.conf: the key lookup for the client-only keys and the profile summary.
#include <cstdlib>
#include <cstring>

#include "handshake/handshake.h"
#include "profile/profile.h"

namespace vpn {
namespace {

// Looks up keys in client.conf text and builds the profile summary from it. The summary reader
// pulls client.conf out of the archive into a NUL-terminated string, and each lookup then scans
// that whole string afresh on its own scratch copy. Values pass through a 256-byte buffer before
// being cut to the size of their field or read as a number. A server target is required; the other
// keys are optional.
bool conf_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Copies at most max characters of src into dst (which holds max + 1 bytes).
void copy_cut(char *dst, const char *src, std::size_t max) {
  std::size_t n = strnlen(src, max);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// An optional sign and the leading digits; saturates instead of overflowing.
std::int32_t leading_int(const char *s) {
  // The cap sits one above INT32_MAX so that "-2147483648" survives negation; a positive value is
  // then lowered, so "9999999999" gives 2147483647. Text without leading digits gives 0.
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  std::int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > static_cast<std::int64_t>(INT32_MAX) + 1) v = static_cast<std::int64_t>(INT32_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<std::int32_t>(v);
}

}  // namespace

// The result points into s, so free the original pointer, not this one, and pass writable memory.
char *conf_trim(char *s) {
  if (s == nullptr) return nullptr;
  while (conf_space(*s)) ++s;
  std::size_t n = std::strlen(s);
  while (n > 0 && conf_space(s[n - 1])) s[--n] = '\0';
  return s;
}

int conf_get_value(const char *text, const char *key, char *out, std::size_t size) {
  if (text == nullptr || key == nullptr || out == nullptr || size == 0) return -1;
  // The scan writes NULs into the lines, hence the private copy.
  char *copy = strdup(text);
  if (copy == nullptr) return -1;
  bool stored = false;
  char *line = copy;
  while (line != nullptr) {
    char *next = std::strchr(line, '\n');
    if (next != nullptr) *next++ = '\0';
    // Comments are cut before the split, so a value cannot contain '#' or ';' even inside quotes:
    // "key = a;b" yields "a".
    char *cut = std::strchr(line, '#');
    if (cut != nullptr) *cut = '\0';
    cut = std::strchr(line, ';');
    if (cut != nullptr) *cut = '\0';
    char *l = conf_trim(line);
    char *eq = *l != '\0' ? std::strchr(l, '=') : nullptr;
    if (eq != nullptr) {
      *eq = '\0';
      const char *k = conf_trim(l);
      const char *v = conf_trim(eq + 1);
      std::size_t vlen = std::strlen(v);
      // There is no early exit, so a later match overwrites an earlier one; one too long for out
      // is skipped and the earlier value stays.
      if (std::strcmp(k, key) == 0 && vlen < size) {
        std::memcpy(out, v, vlen + 1);
        stored = true;
      }
    }
    line = next;
  }
  std::free(copy);
  return stored ? 0 : -1;
}

int profile_read_info(const char *path, ProfileInfo *info) {
  if (path == nullptr || info == nullptr) return -1;
  const char *names[] = {"client.conf"};
  MemberSet set{};
  if (archive_read_members(path, names, 1, &set, nullptr) != ARCHIVE_READ_OK) return -1;
  const Member &m = set.members[0];
  if (m.size == 0) {
    member_set_free(&set);
    return -1;
  }
  char *text = static_cast<char *>(std::malloc(m.size + 1));
  if (text == nullptr) {
    member_set_free(&set);
    return -1;
  }
  std::memcpy(text, m.data, m.size);
  // Member data carries no terminator, so the extra byte supplies it for the string functions
  // below.
  text[m.size] = '\0';
  member_set_free(&set);

  int rc = -1;
  char value[256];
  if (hs_message_server_target(text, info->server_host, sizeof info->server_host,
                               &info->server_port) == 0) {
    if (conf_get_value(text, "tun_if", value, sizeof value) == 0)
      copy_cut(info->tun_if, value, sizeof info->tun_if - 1);
    if (conf_get_value(text, "date_source", value, sizeof value) == 0)
      info->date_source = leading_int(value);
    if (conf_get_value(text, "desired_ip", value, sizeof value) == 0)
      copy_cut(info->desired_ip, value, sizeof info->desired_ip - 1);
    if (conf_get_value(text, "desired_ip6", value, sizeof value) == 0)
      copy_cut(info->desired_ip6, value, sizeof info->desired_ip6 - 1);
    copy_cut(info->conf_text, text, sizeof info->conf_text - 1);
    rc = 0;
  }
  std::free(text);
  return rc;
}

}  // namespace vpn
