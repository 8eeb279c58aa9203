// Helpers of the profile store: name checks, fixed path buffers and files that appear
// at their destination only once complete.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vpn::store {

// A profile name is used as a file name: it must be one plain path component.
[[nodiscard]] bool name_ok(const char *name);

// snprintf into buf; false when the result does not fit (never a shorter path).
[[nodiscard]] bool format_path(char *buf, std::size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A new file beside dest (dest.tmp-XXXXXX), created exclusively with mode; the name goes
// to tmp. Returns the descriptor or -1.
[[nodiscard]] int open_temp_beside(const char *dest, mode_t mode, char *tmp, std::size_t tmp_size);

// Flushes and closes fd; on ok renames tmp over dest, else (or when that fails) removes
// tmp. 0 when dest now holds the new file.
[[nodiscard]] int finish_temp(int fd, const char *tmp, const char *dest, bool ok);

}  // namespace vpn::store
