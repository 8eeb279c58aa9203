// The header walk under archive_extract and archive_read_members; not part of the
// public header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "profile/profile.h"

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

}  // namespace vpn::profile_detail
