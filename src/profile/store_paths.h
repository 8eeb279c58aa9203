// Paths of the profile store: profile names checked as file names, and paths built in
// fixed buffers that fail instead of being cut.
#pragma once

#include <cstddef>

namespace vpn::store {

// A profile name is used as a file name: it must be one plain path component.
[[nodiscard]] bool name_ok(const char *name);

// snprintf into buf; false when the result does not fit (never a shorter path).
[[nodiscard]] bool format_path(char *buf, std::size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace vpn::store
