// The members an archive delivers, named in archive order without reading them out, for
// callers that choose a member by its name before reading it (the client's key choice,
// vpn_tool profile-info). The reader's own walk, so the two cannot disagree.
#include <archive.h>
#include <archive_entry.h>

#include "profile/archive_walk.h"
#include "profile/profile.h"

namespace vpn {
namespace {

using namespace profile_detail;

// What archive_read_members would have made of the first copy of a name that was passed
// over without error: every byte it holds fitted the total, so only the member limit is left.
bool delivers(struct archive_entry *e, std::uint64_t size, const ArchiveReadLimits &lim) {
  return stated_size_allowed(e, lim) &&
         (lim.max_member_size < 0 || size <= static_cast<std::uint64_t>(lim.max_member_size));
}

struct NameOnly {
  ArchiveNameFn fn;
  void *ctx;
};

int name_only(const char *name, std::uint64_t, void *ctx) {
  const auto *n = static_cast<const NameOnly *>(ctx);
  return n->fn(name, n->ctx);
}

}  // namespace

int archive_walk_members(const char *path, ArchiveMemberFn fn, void *ctx) {
  if (path == nullptr || fn == nullptr) return ARCHIVE_READ_INVALID;
  ArchiveReadLimits lim;
  if (archive_limits_normalize(nullptr, &lim) != 0) return ARCHIVE_READ_INVALID;
  OpenArchive ar;
  int r = open_archive(path, ar);
  if (r != ARCHIVE_READ_OK) return r;
  ChunkBuffer chunk;
  if (chunk.p == nullptr) return ARCHIVE_READ_NO_MEMORY;
  SeenNames seen;
  char scratch[ARCHIVE_DEFAULT_MAX_PATH_LEN + 1];
  std::uint64_t headers = 0;
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry *e = nullptr;
    if ((r = next_entry(ar, lim, headers, e)) != ARCHIVE_READ_OK)
      return r == ARCHIVE_READ_NOT_FOUND ? ARCHIVE_READ_OK : r;
    const char *name = member_name(e, lim, scratch, sizeof scratch);
    // The reader stops at the first copy of a name, whatever becomes of it.
    const int met = name != nullptr ? seen.add(name) : 1;
    if (met < 0) return ARCHIVE_READ_NO_MEMORY;
    // A failure here would stop the reader on its way to any later member as well.
    const std::uint64_t before = total;
    if ((r = pass_member(ar.h.a, chunk.p, lim, total)) != ARCHIVE_READ_OK) return r;
    if (met == 0 && delivers(e, total - before, lim) && fn(name, total - before, ctx) != 0)
      return ARCHIVE_READ_OK;
  }
}

int archive_walk_names(const char *path, ArchiveNameFn fn, void *ctx) {
  if (fn == nullptr) return -1;
  NameOnly n{fn, ctx};
  return archive_walk_members(path, name_only, &n) == ARCHIVE_READ_OK ? 0 : -1;
}

}  // namespace vpn
