// Entry names of an archive in archive order, for callers that choose a member by its
// name before reading it (the client's key selection).
#include <archive.h>
#include <archive_entry.h>

#include "profile/profile.h"

namespace vpn {

int archive_walk_names(const char *path, ArchiveNameFn fn, void *ctx) {
  if (path == nullptr || fn == nullptr) return -1;
  struct archive *a = archive_read_new();
  if (a == nullptr) return -1;
  int rc = -1;
  if (archive_read_support_filter_gzip(a) >= ARCHIVE_WARN && archive_read_support_format_tar(a) >= ARCHIVE_WARN &&
      archive_read_open_filename(a, path, ARCHIVE_WALK_BLOCK) == ARCHIVE_OK) {
    // The reader gives up after this many headers, so nothing beyond them is a member.
    for (std::uint64_t headers = 0; headers < ARCHIVE_DEFAULT_MAX_ENTRIES; ++headers) {
      struct archive_entry *e = nullptr;
      const int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) {
        rc = 0;
        break;
      }
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
      const char *name = archive_entry_pathname(e);
      if (name == nullptr) continue;
      if (name[0] == '.' && name[1] == '/') name += 2;
      if (fn(name, ctx) != 0) {
        rc = 0;
        break;
      }
    }
  }
  archive_read_free(a);
  return rc;
}

}  // namespace vpn
