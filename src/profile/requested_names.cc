// The names a read asks for, in canonical form, and their lookup.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "profile/archive_walk.h"

namespace vpn::profile_detail {

// Walks count rather than the allocated slots. A slot emptied by take_name is null, which free
// ignores.
Request::~Request() {
  for (std::size_t i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
  std::free(order);
  std::free(found);
  std::free(scratch);
}

// Binary search through order, which holds indices sorted by name, so the result is a position in
// the caller's request. For names {"b", "a"} order is {1, 0}; looking for "a" meets "b" at the
// middle, moves hi down to 1, then matches and returns 1. The comparison is byte for byte, so name
// must already be in canonical form.
long Request::find(const char *name) const {
  std::size_t lo = 0, hi = count;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = std::strcmp(name, names[order[mid]]);
    if (c == 0) return static_cast<long>(order[mid]);
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

// Ownership passes to the caller, who frees the string. The slot is null afterwards, so no find
// may follow that could compare against it.
char *Request::take_name(std::size_t i) {
  char *p = names[i];
  names[i] = nullptr;
  return p;
}

namespace {

// Normalises names in order. Returns the first failure (UNSAFE, NO_MEMORY) or OK;
// repeated tells whether two of the names normalised before it are equal.
int build_request(Request &req, const char *const *names, std::size_t count,
                  const ArchiveReadLimits &lim, bool &repeated) {
  repeated = false;
  req.scratch_size = static_cast<std::size_t>(lim.max_path_len) + 1;
  req.scratch = static_cast<char *>(std::malloc(req.scratch_size));
  req.names = static_cast<char **>(std::calloc(count, sizeof(char *)));
  req.order = static_cast<std::size_t *>(std::calloc(count, sizeof(std::size_t)));
  req.found = static_cast<unsigned char *>(std::calloc(count, 1));
  if (req.scratch == nullptr || req.names == nullptr || req.order == nullptr ||
      req.found == nullptr)
    return ARCHIVE_READ_NO_MEMORY;
  int stop = ARCHIVE_READ_OK;
  std::size_t n = 0;
  for (; n < count; ++n) {
    if (names[n] == nullptr || archive_normalize_path(names[n], lim.max_path_len, req.scratch,
                                                      req.scratch_size, lim.allow_absolute) != 0) {
      // A null name is reported the same way as one that does not normalise.
      stop = ARCHIVE_READ_UNSAFE;
      break;
    }
    req.names[n] = strdup(req.scratch);
    if (req.names[n] == nullptr) {
      stop = ARCHIVE_READ_NO_MEMORY;
      break;
    }
  }
  // After an early stop only the first n slots are filled, so count, the sort and the repeat check
  // all keep to those.
  req.count = n;
  for (std::size_t i = 0; i < n; ++i) req.order[i] = i;
  std::sort(req.order, req.order + n, [&req](std::size_t a, std::size_t b) {
    return std::strcmp(req.names[a], req.names[b]) < 0;
  });
  // Sorting has put equal names side by side, so comparing neighbours is enough.
  for (std::size_t i = 1; i < n && !repeated; ++i)
    repeated = std::strcmp(req.names[req.order[i - 1]], req.names[req.order[i]]) == 0;
  return stop;
}

}  // namespace

int prepare_request(const char *path, const char *const *names, std::size_t count,
                    const ArchiveReadLimits *limits, Repeats repeats, ArchiveReadLimits &lim,
                    Request &req) {
  if (path == nullptr || names == nullptr || count < 1 || count > ARCHIVE_MAX_REQUEST)
    return ARCHIVE_READ_INVALID;
  if (archive_limits_normalize(limits, &lim) != 0) return ARCHIVE_READ_INVALID;
  bool repeated = false;
  const int r = build_request(req, names, count, lim, repeated);
  // Decides which error wins when there is both a repeat and a failing name. For {"a", "a",
  // nullptr} the repeat comes first, so in_order answers INVALID; otherwise the failure is
  // returned.
  if (repeated && (r == ARCHIVE_READ_OK || repeats == Repeats::in_order))
    return ARCHIVE_READ_INVALID;
  return r;
}

}  // namespace vpn::profile_detail
