// Static key files and key content: raw 32 bytes, 64 hex digits, or a hashed pass phrase.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/atomic_file.h"
#include "common/common.h"
#include "handshake/handshake.h"
#include "handshake/text_util.h"

namespace vpn {
namespace {

constexpr std::size_t kHexCollectMax = 255;

// Applies the three content rules. 0, or 3 when the hash fails.
int key_from_content(const std::uint8_t *bytes, std::size_t count, std::uint8_t out[HS_KEY_LEN]) {
  if (count == HS_KEY_LEN) {
    std::memcpy(out, bytes, HS_KEY_LEN);
    return 0;
  }
  char hex[kHexCollectMax + 1];
  std::size_t n = 0;
  bool too_long = false;
  for (std::size_t i = 0; i < count; ++i) {
    char c = static_cast<char>(bytes[i]);
    if (hs_text::is_space(c)) continue;
    if (n == kHexCollectMax) {
      too_long = true;
      break;
    }
    hex[n++] = c;
  }
  bool decoded = !too_long && n == 2 * HS_KEY_LEN && hs_text::hex_decode({hex, n}, out, HS_KEY_LEN);
  sodium_memzero(hex, sizeof hex);
  if (decoded) return 0;
  if (crypto_generichash(out, HS_KEY_LEN, bytes, count, nullptr, 0) != 0) return 3;
  return 0;
}

// The type and permission checks, with their messages. 0, or 3 when refused.
int check_status(const char *path, const struct stat &st) {
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "[key] %s: not a regular file, refusing to load key\n", path);
    return 3;
  }
  unsigned mode = static_cast<unsigned>(st.st_mode) & 0777u;
  if ((mode & 0044u) != 0) {
    const char *allow = std::getenv("VPN_ALLOW_INSECURE_KEY");
    if (allow != nullptr && std::strcmp(allow, "1") == 0) {
      std::fprintf(stderr,
                   "[key] %s: WARNING: insecure mode %04o accepted because VPN_ALLOW_INSECURE_KEY=1\n",
                   path, mode);
    } else {
      std::fprintf(stderr,
                   "[key] %s: mode %04o allows group/other reads; run 'chmod 600 %s' or set "
                   "VPN_ALLOW_INSECURE_KEY=1 to override\n",
                   path, mode, path);
      return 3;
    }
  }
  return 0;
}

bool read_all(int fd, std::uint8_t *buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

int hs_load_key_memory(const std::uint8_t *bytes, std::size_t count, std::uint8_t out[HS_KEY_LEN]) {
  if (bytes == nullptr || out == nullptr) return 2;
  if (hs_init() != 0) return 1;
  if (count == 0 || count > HS_KEY_CONTENT_MAX) return 3;
  return key_from_content(bytes, count, out);
}

int hs_load_key_file(const char *path, std::uint8_t out[HS_KEY_LEN]) {
  if (hs_init() != 0) return 1;
  if (path == nullptr || path[0] == '\0' || out == nullptr) return 2;

  // The checks run on the descriptor we read from, so the file cannot be swapped
  // between check and read. O_NONBLOCK keeps a FIFO at the path from hanging us; it
  // is refused below as not a regular file.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // Nothing is read after a failed open; the path's status only picks the answer a
    // check-then-open loader would give: 3 when there is no status or the checks refuse
    // it (a socket cannot be opened at all), 2 when the open itself failed.
    struct stat st {};
    if (::stat(path, &st) != 0) return 3;
    int rc = check_status(path, st);
    return rc != 0 ? rc : 2;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return 3;
  if (int rc = check_status(path, st); rc != 0) return rc;

  off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) return 2;
  if (end == 0) return 3;
  // Refused before reading: a huge file is never pulled into memory.
  if (static_cast<std::uint64_t>(end) > HS_KEY_CONTENT_MAX) return 3;
  auto size = static_cast<std::size_t>(end);

  auto *buf = static_cast<std::uint8_t *>(std::malloc(size));
  if (buf == nullptr) return 2;
  int rc = read_all(fd.get(), buf, size) ? key_from_content(buf, size, out) : 2;
  sodium_memzero(buf, size);
  std::free(buf);
  return rc;
}

int hs_write_key_file(const char *path) {
  if (hs_init() != 0) return 1;
  if (path == nullptr || path[0] == '\0') return 2;
  SecretArray<HS_KEY_LEN> key;
  randombytes_buf(key.data(), key.size());
  // The new key is written beside the old one and renamed over it: a failed write leaves
  // the old key whole, and a hard link to the old key keeps it instead of the new one.
  return replace_file(path, key.data(), key.size()) == 0 ? 0 : 2;
}

}  // namespace vpn
