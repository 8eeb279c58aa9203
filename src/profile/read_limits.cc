// The archive reader's limits with their defaults filled in.
#include "profile/profile.h"

namespace vpn {

int archive_limits_normalize(const ArchiveReadLimits *in, ArchiveReadLimits *out) {
  if (out == nullptr) return ARCHIVE_READ_INVALID;
  if (in != nullptr) {
    *out = *in;
  } else {
    *out = ArchiveReadLimits{};
  }
  // Zero stands for "not set", so a caller may fill in one field and leave the rest: with
  // max_entries 10 and zeros elsewhere, 10 stays and the other three take their defaults.
  if (out->max_member_size == 0) out->max_member_size = ARCHIVE_DEFAULT_MAX_MEMBER_SIZE;
  if (out->max_total_size == 0) out->max_total_size = ARCHIVE_DEFAULT_MAX_TOTAL_SIZE;
  if (out->max_entries == 0) out->max_entries = ARCHIVE_DEFAULT_MAX_ENTRIES;
  if (out->max_path_len == 0) out->max_path_len = ARCHIVE_DEFAULT_MAX_PATH_LEN;
  // Only these two fields have a ceiling; the size limits pass as given.
  if (out->max_path_len > ARCHIVE_MAX_PATH_LEN_BOUND ||
      out->max_entries > ARCHIVE_MAX_ENTRIES_BOUND)
    return ARCHIVE_READ_INVALID;
  return 0;
}

}  // namespace vpn
