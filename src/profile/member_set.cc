// Collects requested archive members into memory buffers.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "profile/member_heap.h"
#include "profile/profile.h"

namespace vpn {
namespace profile_detail {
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
  if (p == nullptr) return false;
  if (used > 0) std::memcpy(p, data, used);
  if (data != nullptr) {
    sodium_memzero(data, old_cap);
    member_free(data);
  }
  data = p;
  return true;
}

}  // namespace

int member_sink_append(const char *name, const std::uint8_t *chunk, std::size_t len, void *ctx) {
  auto *c = static_cast<MemberSinkContext *>(ctx);
  if (name == nullptr || c == nullptr || c->set == nullptr || c->capacity == nullptr ||
      (chunk == nullptr && len > 0))
    return -1;
  Member *m = nullptr;
  std::size_t i = 0;
  for (; i < c->set->count; ++i) {
    if (c->set->members[i].name != nullptr && std::strcmp(c->set->members[i].name, name) == 0) {
      m = &c->set->members[i];
      break;
    }
  }
  if (m == nullptr) return -1;
  if (len == 0) return 0;
  if (m->size > SIZE_MAX - len) return -1;
  const std::size_t new_size = m->size + len;
  const bool limited = c->max_member_size >= 0;
  const auto max = static_cast<std::uint64_t>(c->max_member_size);
  if (limited && new_size > max) return -1;
  std::size_t &cap = c->capacity[i];
  if (cap < new_size) {
    std::size_t ncap = cap != 0 ? cap : new_size;
    while (ncap < new_size) ncap = ncap > SIZE_MAX / 2 ? new_size : ncap * 2;
    if (limited && ncap > max) ncap = static_cast<std::size_t>(max);
    if (!move_buffer(m->data, m->size, cap, ncap)) return -1;
    cap = ncap;
  }
  std::memcpy(m->data + m->size, chunk, len);
  m->size = new_size;
  return 0;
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
  set->members = nullptr;
  set->count = 0;
}

int archive_read_members(const char *path, const char *const *names, std::size_t count,
                         MemberSet *set, const ArchiveReadLimits *limits) {
  if (set == nullptr) return ARCHIVE_READ_INVALID;
  set->members = nullptr;
  set->count = 0;
  if (path == nullptr || names == nullptr || count < 1 || count > ARCHIVE_MAX_REQUEST)
    return ARCHIVE_READ_INVALID;
  ArchiveReadLimits lim;
  if (archive_limits_normalize(limits, &lim) != 0) return ARCHIVE_READ_INVALID;

  auto *members = static_cast<Member *>(std::calloc(count, sizeof(Member)));
  auto *capacity = static_cast<std::size_t *>(std::calloc(count, sizeof(std::size_t)));
  const std::size_t buf_size = static_cast<std::size_t>(lim.max_path_len) + 1;
  auto *buf = static_cast<char *>(std::malloc(buf_size));
  struct Free {
    std::size_t *cap;
    char *buf;
    ~Free() {
      std::free(cap);
      std::free(buf);
    }
  } scratch{capacity, buf};
  if (members == nullptr || capacity == nullptr || buf == nullptr) {
    std::free(members);
    return ARCHIVE_READ_NO_MEMORY;
  }
  set->members = members;
  set->count = count;
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == nullptr ||
        archive_normalize_path(names[i], lim.max_path_len, buf, buf_size, lim.allow_absolute) != 0) {
      member_set_free(set);
      return ARCHIVE_READ_UNSAFE;
    }
    members[i].name = strdup(buf);
    if (members[i].name == nullptr) {
      member_set_free(set);
      return ARCHIVE_READ_NO_MEMORY;
    }
  }

  MemberSinkContext ctx{set, capacity, lim.max_member_size};
  int r = archive_extract(path, names, count, member_sink_append, &ctx, &lim);
  if (r != ARCHIVE_READ_OK) {
    member_set_free(set);
    return r;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Member &m = members[i];
    if (m.size == 0) {
      if (m.data != nullptr) sodium_memzero(m.data, capacity[i]);
      member_free(m.data);
      m.data = nullptr;
    } else if (capacity[i] > m.size && move_buffer(m.data, m.size, capacity[i], m.size)) {
      capacity[i] = m.size;
    }
  }
  return ARCHIVE_READ_OK;
}

}  // namespace vpn
