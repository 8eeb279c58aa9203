// Files the client keeps per TUN name beside its lock: "/run" when the process may write
// there, else "/tmp", named "zq58_<TUN>.<suffix>".
#pragma once

#include <cstddef>

namespace vpn {

inline constexpr std::size_t RUN_FILE_PATH_MAX = 256;

// "/run" when writable, else "/tmp".
[[nodiscard]] const char *run_file_dir();
// "<dir>/zq58_<tun>.<suffix>" into out. 0, or -1 when it does not fit.
[[nodiscard]] int run_file_path(const char *tun, const char *suffix, char *out, std::size_t size);
// The same in the directory given (a reader looks in both).
[[nodiscard]] int run_file_path_in(const char *dir, const char *tun, const char *suffix, char *out,
                                   std::size_t size);

inline constexpr int RUN_LOCK_HELD = 0;  // *fd holds the lock until it is closed
inline constexpr int RUN_LOCK_BUSY = 1;  // another process holds it
inline constexpr int RUN_LOCK_NONE = -1; // no lock file could be opened (*fd is -1)
// The per-TUN single-instance lock "zq58_<tun>.lock": opened without following a link,
// created 0600, close-on-exec, flock'ed without waiting. The file is never deleted.
[[nodiscard]] int run_lock_take(const char *tun, int *fd);

}  // namespace vpn
