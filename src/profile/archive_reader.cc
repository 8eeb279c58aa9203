// Streams requested members of a gzip-compressed (or plain) tar archive to a sink,
// under limits, without ever writing to disk.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "common/common.h"
#include "profile/archive_walk.h"
#include "profile/member_heap.h"
#include "profile/profile.h"

namespace vpn {
namespace profile_detail {

// Walks a tar archive from front to back and hands the bytes of requested members to a callback in
// chunks. archive_extract prepares the request and limits, then walk_archive opens the file and,
// for each header, either streams the matching member or reads past the entry. Both paths add to
// one running total, so the overall size limit covers skipped data too. The sink may have received
// part of a member before an error is returned, so its output counts only after ARCHIVE_READ_OK.
ReadHandle::~ReadHandle() {
  if (a != nullptr) archive_read_free(a);
}

int open_archive(const char *path, OpenArchive &ar) {
  // Non-blocking so that a FIFO in place of the archive cannot hang us before fstat.
  ar.fd.reset(::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!ar.fd) return ARCHIVE_READ_IO;
  struct stat st;
  // Checked on the open descriptor rather than the path, so the file tested is the file read.
  if (fstat(ar.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ARCHIVE_READ_IO;
  (void)posix_fadvise(ar.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  ar.h.a = archive_read_new();
  if (ar.h.a == nullptr) return ARCHIVE_READ_NO_MEMORY;
  // libarchive's codes fall as severity rises, so this lets a warning pass and stops at failed or
  // fatal.
  if (archive_read_support_filter_gzip(ar.h.a) < ARCHIVE_WARN ||
      archive_read_support_format_tar(ar.h.a) < ARCHIVE_WARN ||
      archive_read_open_fd(ar.h.a, ar.fd.get(), ARCHIVE_READ_BLOCK) != ARCHIVE_OK)
    return ARCHIVE_READ_CORRUPT;
  return ARCHIVE_READ_OK;
}

int next_entry(OpenArchive &ar, const ArchiveReadLimits &lim, std::uint64_t &headers,
               struct archive_entry *&e) {
  e = nullptr;
  const int r = archive_read_next_header(ar.h.a, &e);
  if (r == ARCHIVE_EOF) return ARCHIVE_READ_NOT_FOUND;
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ARCHIVE_READ_CORRUPT;
  // Counts before comparing: with max_entries 2, the third header gives TOO_LARGE.
  return ++headers > lim.max_entries ? ARCHIVE_READ_TOO_LARGE : ARCHIVE_READ_OK;
}

// The result is scratch itself, so the next call overwrites it.
const char *member_name(struct archive_entry *e, const ArchiveReadLimits &lim, char *scratch,
                        std::size_t scratch_size) {
  // Tested apart from the file type because tar hard links can be reported as regular files.
  if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr) return nullptr;
  if (archive_entry_filetype(e) != AE_IFREG) return nullptr;
  const char *name = archive_entry_pathname(e);
  if (name == nullptr ||
      archive_normalize_path(name, lim.max_path_len, scratch, scratch_size, lim.allow_absolute) != 0)
    return nullptr;
  return scratch;
}

// Only an early refusal: an entry without a stated size passes, and stream_member still counts the
// real bytes. A negative max_member_size means no limit.
bool stated_size_allowed(struct archive_entry *e, const ArchiveReadLimits &lim) {
  if (!archive_entry_size_is_set(e)) return true;
  const la_int64_t sz = archive_entry_size(e);
  return sz >= 0 && (lim.max_member_size < 0 || sz <= lim.max_member_size);
}

int pass_member(struct archive *a, std::uint8_t *chunk, const ArchiveReadLimits &lim,
                std::uint64_t &total) {
  for (;;) {
    const la_ssize_t n = archive_read_data(a, chunk, ARCHIVE_CHUNK_SIZE);
    if (n < 0) return ARCHIVE_READ_CORRUPT;
    if (n == 0) return ARCHIVE_READ_OK;
    const auto un = static_cast<std::uint64_t>(n);
    // total never exceeds the limit, so the subtraction cannot wrap: with limit 100 and total 90,
    // a chunk of 11 is refused.
    if (un > lim.max_total_size - total) return ARCHIVE_READ_TOO_LARGE;
    total += un;
  }
}

ChunkBuffer::ChunkBuffer() : p(static_cast<std::uint8_t *>(member_alloc(ARCHIVE_CHUNK_SIZE))) {}

ChunkBuffer::~ChunkBuffer() {
  if (p != nullptr) {
    // Wipes the full buffer, as any part of it may have held member data; sodium_memzero is not
    // optimised away before the free.
    sodium_memzero(p, ARCHIVE_CHUNK_SIZE);
    member_free(p);
  }
}

namespace {

// The index of the requested member this entry holds, or -1 to skip it. A second copy
// is skipped, or refused when duplicates are.
int match_entry(struct archive_entry *e, Request &req, const ArchiveReadLimits &lim, long &idx) {
  idx = -1;
  const char *name = member_name(e, lim, req.scratch, req.scratch_size);
  if (name == nullptr) return ARCHIVE_READ_OK;
  const long i = req.find(name);
  // found is set only after a member was streamed in full, so this means a complete earlier copy.
  if (i >= 0 && req.found[i]) return lim.reject_duplicates ? ARCHIVE_READ_UNSAFE : ARCHIVE_READ_OK;
  idx = i;
  return ARCHIVE_READ_OK;
}

// The current entry's data to the sink, each chunk checked against both size limits
// before the sink sees it.
int stream_member(struct archive *a, struct archive_entry *e, std::size_t idx, std::uint8_t *chunk,
                  IndexSink sink, void *ctx, const ArchiveReadLimits &lim, std::uint64_t &total) {
  // Refuses an oversized member before the sink gets its first byte.
  if (!stated_size_allowed(e, lim)) return ARCHIVE_READ_TOO_LARGE;
  std::uint64_t msize = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, chunk, ARCHIVE_CHUNK_SIZE);
    if (n < 0) return ARCHIVE_READ_CORRUPT;
    if (n == 0) return ARCHIVE_READ_OK;
    const auto un = static_cast<std::uint64_t>(n);
    if (lim.max_member_size >= 0 && msize + un > static_cast<std::uint64_t>(lim.max_member_size))
      return ARCHIVE_READ_TOO_LARGE;
    if (total + un > lim.max_total_size) return ARCHIVE_READ_TOO_LARGE;
    // A sink that aborts is reported as ARCHIVE_READ_IO, whatever value it returned.
    if (sink(idx, chunk, static_cast<std::size_t>(n), ctx) != 0) return ARCHIVE_READ_IO;
    msize += un;
    total += un;
  }
}

}  // namespace

// Expects a request and limits already prepared, and updates found and found_count in req as
// members complete.
int walk_archive(const char *path, Request &req, IndexSink sink, void *ctx,
                 const ArchiveReadLimits &lim) {
  OpenArchive ar;
  int r = open_archive(path, ar);
  if (r != ARCHIVE_READ_OK) return r;
  ChunkBuffer chunk;
  if (chunk.p == nullptr) return ARCHIVE_READ_NO_MEMORY;

  std::uint64_t headers = 0;
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry *e = nullptr;
    // The end of the archive is a success only if every requested name was met; when duplicates
    // are refused, this is how a full walk ends.
    if ((r = next_entry(ar, lim, headers, e)) != ARCHIVE_READ_OK)
      return r == ARCHIVE_READ_NOT_FOUND && req.found_count == req.count ? ARCHIVE_READ_OK : r;
    long idx = -1;
    if ((r = match_entry(e, req, lim, idx)) != ARCHIVE_READ_OK) return r;
    if (idx < 0) {
      // Data of unrequested entries is read too, so that it counts toward total.
      if ((r = pass_member(ar.h.a, chunk.p, lim, total)) != ARCHIVE_READ_OK) return r;
      continue;
    }
    const auto i = static_cast<std::size_t>(idx);
    if ((r = stream_member(ar.h.a, e, i, chunk.p, sink, ctx, lim, total)) != ARCHIVE_READ_OK)
      return r;
    req.found[i] = 1;
    // With duplicates refused a later copy must still be seen, so read on to the end.
    if (++req.found_count == req.count && !lim.reject_duplicates) return ARCHIVE_READ_OK;
  }
}

}  // namespace profile_detail

namespace {

// archive_extract's sink takes the member's name.
struct NamedSink {
  // Borrows req and ctx for the length of one walk; archive_extract keeps it on its stack.
  ArchiveSink sink;
  void *ctx;
  const profile_detail::Request *req;
};

// Turns the index back into the normalised name, which may differ from the spelling the caller
// passed.
int to_named_sink(std::size_t i, const std::uint8_t *chunk, std::size_t len, void *ctx) {
  const auto *n = static_cast<const NamedSink *>(ctx);
  return n->sink(n->req->names[i], chunk, len, n->ctx);
}

// The member is read all the same: damage or excess in its data fails the real read.
int discard_sink(const char *, const std::uint8_t *, std::size_t, void *) { return 0; }

}  // namespace

int archive_extract(const char *path, const char *const *names, std::size_t count,
                    ArchiveSink sink, void *sink_ctx, const ArchiveReadLimits *limits) {
  if (sink == nullptr) return ARCHIVE_READ_INVALID;
  ArchiveReadLimits lim;
  profile_detail::Request req;
  const int r = profile_detail::prepare_request(path, names, count, limits,
                                                profile_detail::Repeats::in_order, lim, req);
  if (r != ARCHIVE_READ_OK) return r;
  NamedSink named{sink, sink_ctx, &req};
  return profile_detail::walk_archive(path, req, to_named_sink, &named, lim);
}

// Runs a full extraction with default limits and drops the data. 0 covers a missing member as well
// as an unreadable, damaged or oversized archive.
int profile_has_member(const char *path, const char *name) {
  if (path == nullptr || name == nullptr) return 0;
  const char *names[] = {name};
  return archive_extract(path, names, 1, discard_sink, nullptr, nullptr) == ARCHIVE_READ_OK ? 1 : 0;
}

}  // namespace vpn
