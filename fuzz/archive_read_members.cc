// The profile archive reader on arbitrary file contents, with the client's requests:
// client.conf and a key with default limits, lists.conf with its 1 MiB limits, and small
// limits that the input can hit. Delivered members respect their limits, and
// profile_has_member and the member walk answer yes exactly when the member is delivered
// (the walk with the size delivered).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "profile/profile.h"

namespace {

const char *archive_path() {
  static char path[] = "/tmp/fuzz_archive_read_members_XXXXXX";
  static int fd = [] {
    int f = ::mkstemp(path);
    if (f < 0) std::abort();
    std::atexit([] { ::unlink(path); });
    return f;
  }();
  (void)fd;
  return path;
}

void write_input(const char *path, const std::uint8_t *data, std::size_t size) {
  int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void read_and_check(const char *path, const char *const *names, std::size_t count,
                    const vpn::ArchiveReadLimits *lim) {
  vpn::MemberSet set{};
  int r = vpn::archive_read_members(path, names, count, &set, lim);
  if (r < vpn::ARCHIVE_READ_OK || r > vpn::ARCHIVE_READ_UNSAFE) std::abort();
  if (r != vpn::ARCHIVE_READ_OK) {
    if (set.members != nullptr || set.count != 0) std::abort();
    return;
  }
  vpn::ArchiveReadLimits eff;
  if (vpn::archive_limits_normalize(lim, &eff) != 0) std::abort();
  std::uint64_t total = 0;
  if (set.count != count) std::abort();
  for (std::size_t i = 0; i < set.count; ++i) {
    const vpn::Member &m = set.members[i];
    if ((m.size == 0) != (m.data == nullptr)) std::abort();
    if (eff.max_member_size >= 0 && m.size > static_cast<std::uint64_t>(eff.max_member_size))
      std::abort();
    total += m.size;
    if (m.size > 0) (void)m.data[m.size - 1];  // in bounds under ASan
  }
  if (total > eff.max_total_size) std::abort();
  vpn::member_set_free(&set);
}

// How often the member walk names want, and the size it gives.
struct Look {
  const char *want;
  int times;
  std::uint64_t size;
};

int look_for(const char *name, std::uint64_t size, void *ctx) {
  auto *l = static_cast<Look *>(ctx);
  if (size > static_cast<std::uint64_t>(vpn::ARCHIVE_DEFAULT_MAX_MEMBER_SIZE)) std::abort();
  if (std::strcmp(name, l->want) == 0) {
    ++l->times;
    l->size = size;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const char *path = archive_path();
  write_input(path, data, size);

  const char *conf[] = {"client.conf"};
  read_and_check(path, conf, 1, nullptr);
  const char *several[] = {"./client.conf", "keys/a.key", "lists.conf"};
  read_and_check(path, several, 3, nullptr);
  const char *lists_name[] = {"lists.conf"};
  read_and_check(path, lists_name, 1, &vpn::ARCHIVE_LISTS_LIMITS);
  const vpn::ArchiveReadLimits tiny{64, 100, 4, 32, 1, 1};
  read_and_check(path, several, 3, &tiny);
  // The client lists its key candidates with the member walk, confirms them with
  // profile_has_member and then reads one: all three agree.
  for (const char *name : {"keys/a.key", "./client.conf"}) {
    const char *one[] = {name};
    vpn::MemberSet set{};
    const bool read = vpn::archive_read_members(path, one, 1, &set, nullptr) == vpn::ARCHIVE_READ_OK;
    const std::uint64_t size = read ? set.members[0].size : 0;
    vpn::member_set_free(&set);
    if ((vpn::profile_has_member(path, name) == 1) != read) std::abort();
    char want[64];
    if (vpn::archive_normalize_path(name, 63, want, sizeof want, 0) != 0) std::abort();
    Look look{want, 0, 0};
    (void)vpn::archive_walk_members(path, look_for, &look);
    if (look.times != (read ? 1 : 0) || look.size != size) std::abort();
  }
  return 0;
}
