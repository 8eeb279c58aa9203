// The header walk under archive_extract, archive_read_members and the member walk; not
// part of the public header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/common.h"
#include "profile/profile.h"

struct archive_entry;

namespace vpn::profile_detail {

// The requested names, normalised once, with a sorted index so that a long request
// does not make every header cost a linear scan.
struct Request {
  char **names = nullptr;  // in request order; owned (see take_name)
  std::size_t count = 0;   // names normalised
  std::size_t *order = nullptr;
  unsigned char *found = nullptr;
  std::size_t found_count = 0;
  char *scratch = nullptr;  // max_path_len + 1 bytes for the entry names of the walk
  std::size_t scratch_size = 0;

  Request() = default;
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;
  ~Request();

  // Index of a normalised name among the requested ones, or -1.
  [[nodiscard]] long find(const char *name) const;
  // Hands the name's ownership to the caller.
  [[nodiscard]] char *take_name(std::size_t i);
};

// When a repeated name counts against a name that cannot be normalised.
enum class Repeats {
  in_order,        // whichever comes first in the request decides (archive_extract)
  after_all_names  // every name is normalised before repeats are looked for
};

// Checks path, names and count, fills lim from limits with their defaults and normalises
// the names into req with its max_path_len and allow_absolute. ARCHIVE_READ_OK, or
// INVALID (arguments, limits, a repeated name), UNSAFE (a name), NO_MEMORY.
[[nodiscard]] int prepare_request(const char *path, const char *const *names, std::size_t count,
                                  const ArchiveReadLimits *limits, Repeats repeats,
                                  ArchiveReadLimits &lim, Request &req);

// Receives each chunk of the requested member with that index; nonzero aborts.
using IndexSink = int (*)(std::size_t index, const std::uint8_t *chunk, std::size_t len,
                          void *ctx);

// Streams the requested members of the archive at path to sink (limits normalised).
[[nodiscard]] int walk_archive(const char *path, Request &req, IndexSink sink, void *ctx,
                               const ArchiveReadLimits &lim);

// ---- Pieces of the walk, shared with the member walk --------------------------------

struct ReadHandle {
  struct ::archive *a = nullptr;
  ReadHandle() = default;
  ReadHandle(const ReadHandle &) = delete;
  ReadHandle &operator=(const ReadHandle &) = delete;
  ~ReadHandle();
};

// The handle is freed before the descriptor it reads is closed.
struct OpenArchive {
  UniqueFd fd;
  ReadHandle h;
};

// Opens a regular file (no link, no FIFO) for reading as a gzip-compressed or plain tar.
// ARCHIVE_READ_OK, IO, NO_MEMORY or CORRUPT.
[[nodiscard]] int open_archive(const char *path, OpenArchive &ar);

// The next header, counted against max_entries: ARCHIVE_READ_OK with e set,
// ARCHIVE_READ_NOT_FOUND at the end of the archive, else CORRUPT or TOO_LARGE.
[[nodiscard]] int next_entry(OpenArchive &ar, const ArchiveReadLimits &lim, std::uint64_t &headers,
                             struct ::archive_entry *&e);

// The normalised name under which the entry could be delivered, written to scratch; null
// for links, folders and other non-regular entries, a missing name or one that does not
// normalise.
[[nodiscard]] const char *member_name(struct ::archive_entry *e, const ArchiveReadLimits &lim,
                                      char *scratch, std::size_t scratch_size);

// Whether the size the header states, if any, is within max_member_size.
[[nodiscard]] bool stated_size_allowed(struct ::archive_entry *e, const ArchiveReadLimits &lim);

// Passes over the current entry's data, read as a requested member is read (holes of a
// sparse entry filled), so that every byte counts toward the total the same way whether
// the entry is read or not: a gzip bomb in a member nobody asked for stops at the limit
// instead of being inflated in full. chunk holds ARCHIVE_CHUNK_SIZE bytes.
[[nodiscard]] int pass_member(struct ::archive *a, std::uint8_t *chunk, const ArchiveReadLimits &lim,
                              std::uint64_t &total);

// Receives member bytes on their way to the sink, so it is wiped like a member block.
struct ChunkBuffer {
  std::uint8_t *p = nullptr;
  ChunkBuffer();  // p is null when the allocation failed
  ChunkBuffer(const ChunkBuffer &) = delete;
  ChunkBuffer &operator=(const ChunkBuffer &) = delete;
  ~ChunkBuffer();
};

// The member names one walk has met, kept as keyed 128-bit digests: memory stays small
// whatever the names, and the key is drawn per walk, so no archive can be made to collide.
class SeenNames {
 public:
  SeenNames();
  SeenNames(const SeenNames &) = delete;
  SeenNames &operator=(const SeenNames &) = delete;
  ~SeenNames();
  // 0 the first time (the name is remembered), 1 when met before, -1 out of memory.
  [[nodiscard]] int add(const char *name);

 private:
  struct Digest {
    std::uint64_t w[2];  // both zero: an empty slot
  };
  [[nodiscard]] bool grow();
  void place(const Digest &d);
  static constexpr std::size_t kKeyBytes = 32;
  Digest *slots_ = nullptr;
  std::size_t cap_ = 0;  // a power of two
  std::size_t used_ = 0;
  unsigned char key_[kKeyBytes];
};

}  // namespace vpn::profile_detail
