// Streams requested members of a gzip-compressed (or plain) tar archive to a sink,
// under limits, without ever writing to disk.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "profile/member_heap.h"
#include "profile/profile.h"

namespace vpn {
namespace {

// The requested names, normalised, with a sorted index for lookups so that a long
// request list does not make every header cost a linear scan.
struct Request {
  char **names = nullptr;
  std::size_t count = 0;  // how many names are allocated
  std::size_t *order = nullptr;
  unsigned char *found = nullptr;

  ~Request() {
    for (std::size_t i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
    std::free(order);
    std::free(found);
  }
};

// Index of name among the requested ones, or -1.
long find_name(const Request &req, const char *name) {
  std::size_t lo = 0, hi = req.count;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = std::strcmp(name, req.names[req.order[mid]]);
    if (c == 0) return static_cast<long>(req.order[mid]);
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

// Normalises the names in order. A failure stops there; a duplicate before that point
// was met first and so decides the result.
int build_request(Request &req, const char *const *names, std::size_t count,
                  const ArchiveReadLimits &lim, char *buf, std::size_t buf_size) {
  req.names = static_cast<char **>(std::calloc(count, sizeof(char *)));
  req.order = static_cast<std::size_t *>(std::calloc(count, sizeof(std::size_t)));
  req.found = static_cast<unsigned char *>(std::calloc(count, 1));
  if (req.names == nullptr || req.order == nullptr || req.found == nullptr)
    return ARCHIVE_READ_NO_MEMORY;
  int stop = ARCHIVE_READ_OK;
  std::size_t n = 0;
  for (; n < count; ++n) {
    if (names[n] == nullptr ||
        archive_normalize_path(names[n], lim.max_path_len, buf, buf_size, lim.allow_absolute) != 0) {
      stop = ARCHIVE_READ_UNSAFE;
      break;
    }
    req.names[n] = strdup(buf);
    if (req.names[n] == nullptr) {
      stop = ARCHIVE_READ_NO_MEMORY;
      break;
    }
  }
  req.count = n;
  for (std::size_t i = 0; i < n; ++i) req.order[i] = i;
  std::sort(req.order, req.order + n, [&req](std::size_t a, std::size_t b) {
    return std::strcmp(req.names[a], req.names[b]) < 0;
  });
  for (std::size_t i = 1; i < n; ++i)
    if (std::strcmp(req.names[req.order[i - 1]], req.names[req.order[i]]) == 0)
      return ARCHIVE_READ_INVALID;
  return stop;
}

struct ReadHandle {
  struct archive *a = nullptr;
  ~ReadHandle() {
    if (a != nullptr) archive_read_free(a);
  }
};

struct ChunkBuffer {
  std::uint8_t *p = nullptr;
  ~ChunkBuffer() {
    if (p != nullptr) {
      sodium_memzero(p, ARCHIVE_CHUNK_SIZE);
      profile_detail::member_free(p);
    }
  }
};

bool skip_entry(struct archive_entry *e) {
  if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr) return true;
  if (archive_entry_filetype(e) != AE_IFREG) return true;
  return archive_entry_pathname(e) == nullptr;
}

}  // namespace

int archive_extract(const char *path, const char *const *names, std::size_t count,
                    ArchiveSink sink, void *sink_ctx, const ArchiveReadLimits *limits) {
  if (path == nullptr || names == nullptr || sink == nullptr || count < 1 ||
      count > ARCHIVE_MAX_REQUEST)
    return ARCHIVE_READ_INVALID;
  ArchiveReadLimits lim;
  if (archive_limits_normalize(limits, &lim) != 0) return ARCHIVE_READ_INVALID;

  const std::size_t name_buf_size = static_cast<std::size_t>(lim.max_path_len) + 1;
  char *name_buf = static_cast<char *>(std::malloc(name_buf_size));
  if (name_buf == nullptr) return ARCHIVE_READ_NO_MEMORY;
  struct FreeName {
    char *p;
    ~FreeName() { std::free(p); }
  } free_name{name_buf};

  Request req;
  int r = build_request(req, names, count, lim, name_buf, name_buf_size);
  if (r != ARCHIVE_READ_OK) return r;

  // Non-blocking so that a FIFO in place of the archive cannot hang us before fstat.
  UniqueFd fd(::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return ARCHIVE_READ_IO;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ARCHIVE_READ_IO;
  (void)posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  ReadHandle h;
  h.a = archive_read_new();
  if (h.a == nullptr) return ARCHIVE_READ_NO_MEMORY;
  if (archive_read_support_filter_gzip(h.a) < ARCHIVE_WARN ||
      archive_read_support_format_tar(h.a) < ARCHIVE_WARN)
    return ARCHIVE_READ_CORRUPT;
  ChunkBuffer chunk;
  chunk.p = static_cast<std::uint8_t *>(profile_detail::member_alloc(ARCHIVE_CHUNK_SIZE));
  if (chunk.p == nullptr) return ARCHIVE_READ_NO_MEMORY;
  if (archive_read_open_fd(h.a, fd.get(), ARCHIVE_READ_BLOCK) != ARCHIVE_OK)
    return ARCHIVE_READ_CORRUPT;

  std::uint64_t headers = 0;
  std::uint64_t total = 0;
  std::size_t found_count = 0;
  for (;;) {
    struct archive_entry *e = nullptr;
    r = archive_read_next_header(h.a, &e);
    if (r == ARCHIVE_EOF) return found_count == req.count ? ARCHIVE_READ_OK : ARCHIVE_READ_NOT_FOUND;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ARCHIVE_READ_CORRUPT;
    if (++headers > lim.max_entries) return ARCHIVE_READ_TOO_LARGE;

    long idx = -1;
    if (!skip_entry(e) &&
        archive_normalize_path(archive_entry_pathname(e), lim.max_path_len, name_buf,
                               name_buf_size, lim.allow_absolute) == 0)
      idx = find_name(req, name_buf);
    if (idx >= 0 && req.found[idx]) {
      if (lim.reject_duplicates) return ARCHIVE_READ_UNSAFE;
      idx = -1;
    }
    if (idx < 0) {
      if (archive_read_data_skip(h.a) < ARCHIVE_WARN) return ARCHIVE_READ_CORRUPT;
      continue;
    }
    const char *member = req.names[idx];

    if (archive_entry_size_is_set(e)) {
      la_int64_t sz = archive_entry_size(e);
      if (sz < 0 || (lim.max_member_size >= 0 && sz > lim.max_member_size))
        return ARCHIVE_READ_TOO_LARGE;
    }
    std::uint64_t msize = 0;
    for (;;) {
      la_ssize_t n = archive_read_data(h.a, chunk.p, ARCHIVE_CHUNK_SIZE);
      if (n < 0) return ARCHIVE_READ_CORRUPT;
      if (n == 0) break;
      const auto un = static_cast<std::uint64_t>(n);
      if (lim.max_member_size >= 0 &&
          msize + un > static_cast<std::uint64_t>(lim.max_member_size))
        return ARCHIVE_READ_TOO_LARGE;
      if (total + un > lim.max_total_size) return ARCHIVE_READ_TOO_LARGE;
      if (sink(member, chunk.p, static_cast<std::size_t>(n), sink_ctx) != 0) return ARCHIVE_READ_IO;
      msize += un;
      total += un;
    }
    req.found[idx] = 1;
    ++found_count;
    // With duplicates refused a later copy must still be seen, so read on to the end.
    if (found_count == req.count && !lim.reject_duplicates) return ARCHIVE_READ_OK;
  }
}

int profile_has_member(const char *path, const char *name) {
  if (path == nullptr || name == nullptr) return 0;
  ReadHandle h;
  h.a = archive_read_new();
  if (h.a == nullptr) return 0;
  if (archive_read_support_filter_gzip(h.a) < ARCHIVE_WARN ||
      archive_read_support_format_tar(h.a) < ARCHIVE_WARN)
    return 0;
  if (archive_read_open_filename(h.a, path, 10240) != ARCHIVE_OK) return 0;
  struct archive_entry *e = nullptr;
  int r;
  while ((r = archive_read_next_header(h.a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const char *p = archive_entry_pathname(e);
    if (p == nullptr) continue;
    if (p[0] == '.' && p[1] == '/') p += 2;
    if (std::strcmp(p, name) == 0) return 1;
  }
  return 0;
}

}  // namespace vpn
