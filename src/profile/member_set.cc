// Collects requested archive members into memory buffers.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "profile/archive_walk.h"
#include "profile/member_heap.h"
#include "profile/profile.h"

namespace vpn {
namespace profile_detail {
// Gathers requested archive members into heap buffers that may hold key material, so blocks are
// wiped before release. The archive walk hands over chunks by member index; each is appended to a
// block that grows by doubling, with capacities kept in an array beside the set. After a
// successful walk the names are attached and the blocks trimmed to size. Data blocks go through
// the swappable heap, while names and arrays use the ordinary one.
void *(*member_alloc)(std::size_t size) = std::malloc;
void (*member_free)(void *p) = std::free;
}  // namespace profile_detail

namespace {

using profile_detail::member_alloc;
using profile_detail::member_free;

// Moves a buffer to a new allocation of new_cap bytes. The old bytes are wiped before
// they are freed, since a member may be a key; realloc could leave a copy behind.
bool move_buffer(std::uint8_t *&data, std::size_t used, std::size_t old_cap, std::size_t new_cap) {
  auto *p = static_cast<std::uint8_t *>(member_alloc(new_cap));
  // On failure data is untouched and still owned by the caller, so the member remains valid at its
  // old capacity.
  if (p == nullptr) return false;
  if (used > 0) std::memcpy(p, data, used);
  if (data != nullptr) {
    sodium_memzero(data, old_cap);
    member_free(data);
  }
  data = p;
  return true;
}

// Appends a chunk to member i, its block doubling within the member limit.
int append_at(const MemberSinkContext &c, std::size_t i, const std::uint8_t *chunk,
              std::size_t len) {
  if (i >= c.set->count || (chunk == nullptr && len > 0)) return -1;
  Member &m = c.set->members[i];
  if (len == 0) return 0;
  // This must come before the addition, which could otherwise wrap and slip under the limit.
  if (m.size > SIZE_MAX - len) return -1;
  const std::size_t new_size = m.size + len;
  const bool limited = c.max_member_size >= 0;
  // A negative limit turns into a huge number here, so max only means something when limited is
  // true.
  const auto max = static_cast<std::uint64_t>(c.max_member_size);
  if (limited && new_size > max) return -1;
  std::size_t &cap = c.capacity[i];
  if (cap < new_size) {
    // The first chunk gets an exact fit. With capacity 100 and 350 bytes needed, doubling gives
    // 200, then 400; a limit of 360 lowers that to 360, which still suffices because new_size was
    // checked against the limit above.
    std::size_t ncap = cap != 0 ? cap : new_size;
    while (ncap < new_size) ncap = ncap > SIZE_MAX / 2 ? new_size : ncap * 2;
    if (limited && ncap > max) ncap = static_cast<std::size_t>(max);
    if (!move_buffer(m.data, m.size, cap, ncap)) return -1;
    cap = ncap;
  }
  std::memcpy(m.data + m.size, chunk, len);
  m.size = new_size;
  return 0;
}

int append_indexed(std::size_t i, const std::uint8_t *chunk, std::size_t len, void *ctx) {
  return append_at(*static_cast<const MemberSinkContext *>(ctx), i, chunk, len);
}

// Gives every member its exact size: a trimmed block, or none when it is empty.
void trim_members(MemberSet *set, std::size_t *capacity) {
  // Trimming is best effort: if the smaller block cannot be allocated, the member keeps its larger
  // one and the read still succeeds.
  for (std::size_t i = 0; i < set->count; ++i) {
    Member &m = set->members[i];
    if (m.size == 0) {
      if (m.data != nullptr) sodium_memzero(m.data, capacity[i]);
      member_free(m.data);
      m.data = nullptr;
    } else if (capacity[i] > m.size && move_buffer(m.data, m.size, capacity[i], m.size)) {
      capacity[i] = m.size;
    }
  }
}

}  // namespace

int member_sink_append(const char *name, const std::uint8_t *chunk, std::size_t len, void *ctx) {
  auto *c = static_cast<MemberSinkContext *>(ctx);
  if (name == nullptr || c == nullptr || c->set == nullptr || c->capacity == nullptr) return -1;
  // Matches by name, so the set's names must be filled in beforehand; if two entries share a name,
  // only the first receives data.
  for (std::size_t i = 0; i < c->set->count; ++i) {
    const char *have = c->set->members[i].name;
    if (have != nullptr && std::strcmp(have, name) == 0) return append_at(*c, i, chunk, len);
  }
  return -1;
}

void member_set_free(MemberSet *set) {
  if (set == nullptr) return;
  if (set->members != nullptr) {
    for (std::size_t i = 0; i < set->count; ++i) {
      Member &m = set->members[i];
      std::free(m.name);
      // Only the first size bytes were ever written.
      if (m.data != nullptr) sodium_memzero(m.data, m.size);
      member_free(m.data);
    }
    std::free(set->members);
  }
  // Clearing both fields makes a second call on the same set harmless.
  set->members = nullptr;
  set->count = 0;
}

int archive_read_members(const char *path, const char *const *names, std::size_t count,
                         MemberSet *set, const ArchiveReadLimits *limits) {
  if (set == nullptr) return ARCHIVE_READ_INVALID;
  // Old contents are dropped without being freed, so a set that still owns members must go through
  // member_set_free first.
  set->members = nullptr;
  set->count = 0;
  ArchiveReadLimits lim;
  profile_detail::Request req;
  int r = profile_detail::prepare_request(path, names, count, limits,
                                          profile_detail::Repeats::after_all_names, lim, req);
  if (r != ARCHIVE_READ_OK) return r;

  // Zeroed arrays matter: a null data pointer with size and capacity 0 is the state the first
  // append starts from.
  auto *members = static_cast<Member *>(std::calloc(count, sizeof(Member)));
  auto *capacity = static_cast<std::size_t *>(std::calloc(count, sizeof(std::size_t)));
  // Frees the capacity array on every return below, including the one where an allocation failed.
  struct FreeCapacity {
    std::size_t *p;
    ~FreeCapacity() { std::free(p); }
  } free_capacity{capacity};
  if (members == nullptr || capacity == nullptr) {
    std::free(members);
    return ARCHIVE_READ_NO_MEMORY;
  }
  // Attached before the walk so that the sink can reach the members and a failed walk can release
  // partly filled buffers through member_set_free.
  set->members = members;
  set->count = count;

  MemberSinkContext ctx{set, capacity, lim.max_member_size};
  // Names are still null during the walk, which is why the sink goes by index and not by name.
  r = profile_detail::walk_archive(path, req, append_indexed, &ctx, lim);
  if (r != ARCHIVE_READ_OK) {
    member_set_free(set);
    return r;
  }
  // Ownership of each name moves from the request to the set, whose release frees it.
  for (std::size_t i = 0; i < count; ++i) members[i].name = req.take_name(i);
  trim_members(set, capacity);
  return ARCHIVE_READ_OK;
}

}  // namespace vpn
