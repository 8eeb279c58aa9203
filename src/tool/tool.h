// vpn_tool: key files, the client.conf template, offline lists.conf checks and profile
// archives. Each command takes the arguments after its name and returns the exit code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn::tool {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAIL = 1;
inline constexpr int EXIT_NOT_RUNNING = 3;  // status: no client runs (the LSB code for it)

// The longest run of dated keys one call writes: ten years.
inline constexpr long KEYGEN_DAYS_MAX = 3660;
// The client looks at no more than this many key members of a profile.
inline constexpr std::size_t PROFILE_KEYS_MAX = 64;

[[nodiscard]] int cmd_keygen(int argc, char **argv);
[[nodiscard]] int cmd_template(int argc, char **argv);
[[nodiscard]] int cmd_check_lists(int argc, char **argv);
[[nodiscard]] int cmd_profile_info(int argc, char **argv);
[[nodiscard]] int cmd_profile_pack(int argc, char **argv);
[[nodiscard]] int cmd_check_profile(int argc, char **argv);
[[nodiscard]] int cmd_status(int argc, char **argv);
[[nodiscard]] int cmd_cleanup(int argc, char **argv);

// "Error: <message>\n" on standard error, then the hint to read the help. Returns EXIT_FAIL.
int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "Error: <message>\n" on standard error. Returns EXIT_FAIL.
int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A whole regular file read into a malloc'd, NUL-terminated buffer of at most max bytes.
struct TextFile {
  char *data = nullptr;
  std::size_t size = 0;
  TextFile() = default;
  ~TextFile();
  TextFile(const TextFile &) = delete;
  TextFile &operator=(const TextFile &) = delete;
};

inline constexpr int READ_OK = 0;
inline constexpr int READ_MISSING = 1;     // no such file
inline constexpr int READ_ERROR = 2;       // open or read failed (errno set)
inline constexpr int READ_NOT_REGULAR = 3;
inline constexpr int READ_TOO_LARGE = 4;
inline constexpr int READ_NO_MEMORY = 5;
[[nodiscard]] int read_text_file(const char *path, std::size_t max, TextFile *out);
// The message for a read_text_file result, "" for READ_OK.
[[nodiscard]] const char *read_result_text(int code, int err);

// Strict decimal in [lo, hi]; false otherwise.
[[nodiscard]] bool parse_count(const char *s, long lo, long hi, long *out);

}  // namespace vpn::tool
