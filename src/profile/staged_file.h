// A file written beside its destination and renamed into place, so that the
// destination holds either the old file or the complete new one.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vpn::store {

// A new file beside dest (dest.tmp-XXXXXX), created exclusively with mode; the name goes
// to tmp. Returns the descriptor or -1.
[[nodiscard]] int open_temp_beside(const char *dest, mode_t mode, char *tmp, std::size_t tmp_size);

// Flushes and closes fd; on ok renames tmp over dest, else (or when that fails) removes
// tmp. 0 when dest now holds the new file.
[[nodiscard]] int finish_temp(int fd, const char *tmp, const char *dest, bool ok);

}  // namespace vpn::store
