// Member names in canonical form, read limits and the texts of the reader's results.
#include <cstdint>
#include <cstring>

#include "profile/profile.h"

namespace vpn {

// Gives the archive reader its common ground: result codes as text, one canonical spelling for
// member names, and limits with defaults filled in. Names are compared only after normalising, so
// limits must be settled first, as max_path_len and allow_absolute steer that step.
const char *archive_result_text(int code) {
  switch (code) {
    case ARCHIVE_READ_OK: return "";
    case ARCHIVE_READ_INVALID: return "внутренняя ошибка";
    case ARCHIVE_READ_NO_MEMORY: return "недостаточно памяти";
    case ARCHIVE_READ_CORRUPT: return "повреждённый архив";
    case ARCHIVE_READ_NOT_FOUND: return "файл не найден";
    case ARCHIVE_READ_TOO_LARGE: return "превышен допустимый размер файла";
    case ARCHIVE_READ_UNSAFE: return "нарушение безопасности архива";
    default: return "ошибка чтения архива";
  }
}

// Drops empty and "." components and joins the rest with single slashes: "./a//b/" becomes "a/b".
// With allow_absolute, "/a" becomes "a".
int archive_normalize_path(const char *name, std::size_t max_len, char *out, std::size_t out_size,
                           int allow_absolute) {
  if (name == nullptr || out == nullptr || out_size <= 1 || max_len == 0) return -1;
  // Bounded: never scan more than one byte past what could be accepted (SIZE_MAX means
  // no bound, and max_len + 1 would wrap to 0).
  std::size_t len = max_len == SIZE_MAX ? std::strlen(name) : strnlen(name, max_len + 1);
  if (len > max_len) return -1;
  out[0] = '\0';
  std::size_t i = 0;
  if (name[0] == '/') {
    if (!allow_absolute) return -1;
    while (i < len && name[i] == '/') ++i;
  }
  if (i == len) return -1;

  std::size_t used = 0;  // bytes in out, without the NUL
  while (i < len) {
    while (i < len && name[i] == '/') ++i;
    if (i == len) break;
    std::size_t start = i;
    while (i < len && name[i] != '/') ++i;
    std::size_t clen = i - start;
    if (clen == 1 && name[start] == '.') continue;
    // ".." is refused rather than resolved, so even "a/../b" fails.
    if (clen == 2 && name[start] == '.' && name[start + 1] == '.') {
      out[0] = '\0';
      return -1;
    }
    std::size_t need = (used > 0 ? 1 : 0) + clen;
    // The extra 1 is for the NUL: "abc" plus "/defg" needs 3 + 5 + 1 = 9 bytes.
    if (used + need + 1 > out_size || used + need > max_len) {
      out[0] = '\0';
      return -1;
    }
    if (used > 0) out[used++] = '/';
    std::memcpy(out + used, name + start, clen);
    used += clen;
    out[used] = '\0';
  }
  // Names such as "." or "./" leave nothing to match.
  return used == 0 ? -1 : 0;
}

// A zero in these four fields means the default, so it cannot express "nothing allowed". A
// negative max_member_size passes through and is read as no limit per member.
int archive_limits_normalize(const ArchiveReadLimits *in, ArchiveReadLimits *out) {
  if (out == nullptr) return ARCHIVE_READ_INVALID;
  if (in != nullptr) {
    *out = *in;
  } else {
    *out = ArchiveReadLimits{};
  }
  if (out->max_member_size == 0) out->max_member_size = ARCHIVE_DEFAULT_MAX_MEMBER_SIZE;
  if (out->max_total_size == 0) out->max_total_size = ARCHIVE_DEFAULT_MAX_TOTAL_SIZE;
  if (out->max_entries == 0) out->max_entries = ARCHIVE_DEFAULT_MAX_ENTRIES;
  if (out->max_path_len == 0) out->max_path_len = ARCHIVE_DEFAULT_MAX_PATH_LEN;
  if (out->max_path_len > ARCHIVE_MAX_PATH_LEN_BOUND ||
      out->max_entries > ARCHIVE_MAX_ENTRIES_BOUND)
    return ARCHIVE_READ_INVALID;
  return 0;
}

}  // namespace vpn
