// Today's date according to a web server: the Date header of a HEAD request made by curl.
// curl runs from an argument vector (no shell sees the URL) and is watched, so that a
// stop request ends it at once instead of after its own time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/startup.h"
#include "common/common.h"

#ifndef VPN_DATE_URL_DEFAULT
#define VPN_DATE_URL_DEFAULT "https://www.example.com/"
#endif

extern char **environ;

namespace vpn {
namespace {

constexpr std::size_t URL_MAX = 2048;
constexpr int WATCH_SLICE_MS = 100;           // how often the stop flag is looked at
constexpr std::int64_t CURL_DEADLINE_MS = 15000;  // curl stops itself after 10 s

std::int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A running curl whose standard output we read; killed and reaped if we give up on it.
struct curl_run {
  pid_t pid = -1;
  UniqueFd out;

  ~curl_run() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  [[nodiscard]] bool start(const char *url) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    out.reset(fds[0]);
    UniqueFd write_end(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0) return false;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      return false;
    }
    // We ignore SIGPIPE; curl should not inherit that.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    char *argv[] = {const_cast<char *>("curl"), const_cast<char *>("-sI"), const_cast<char *>("--max-time"),
                    const_cast<char *>("10"), const_cast<char *>(url), nullptr};
    const bool ok =
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1) == 0 &&
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawnattr_setsigdefault(&attr, &defaults) == 0 && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
        posix_spawnp(&pid, "curl", &fa, &attr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (!ok) pid = -1;
    return ok;
  }
  // Reads everything curl writes. False when stopped or past the deadline.
  [[nodiscard]] bool read_all(date_header_scan *scan, std::int64_t deadline) {
    char buf[4096];
    for (;;) {
      if (stop_requested != 0 || now_ms() >= deadline) return false;
      struct pollfd p{out.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, WATCH_SLICE_MS);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      // Read on past the Date line, so that curl never meets a closed pipe.
      scan->feed(buf, static_cast<std::size_t>(n));
    }
  }
  // True when curl exited normally with status 0.
  [[nodiscard]] bool exited_cleanly(std::int64_t deadline) {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      if (r < 0 && errno != EINTR) {
        pid = -1;
        return false;
      }
      if (stop_requested != 0 || now_ms() >= deadline) return false;
      struct timespec slice{0, 20 * 1000 * 1000};
      (void)nanosleep(&slice, nullptr);
    }
  }
};

bool is_http_scheme(const char *url, std::size_t *skip) {
  if (strncasecmp(url, "http://", 7) == 0) *skip = 7;
  else if (strncasecmp(url, "https://", 8) == 0) *skip = 8;
  else return false;
  return true;
}

}  // namespace

const char *online_date_url() {
  const char *env = std::getenv("VPN_DATE_URL");
  return env != nullptr && env[0] != '\0' ? env : VPN_DATE_URL_DEFAULT;
}

int date_url_host(const char *url, char *host, std::size_t size) {
  if (url == nullptr || host == nullptr || size == 0) return -1;
  const std::size_t len = strnlen(url, URL_MAX + 1);
  if (len > URL_MAX) return -1;
  for (std::size_t i = 0; i < len; ++i)
    if (url[i] <= ' ' || url[i] >= 0x7f) return -1;
  std::size_t start = 0;
  if (!is_http_scheme(url, &start)) return -1;
  std::size_t end = start + std::strcspn(url + start, "/?#");
  // User information ends at the last '@' of the authority.
  for (std::size_t i = end; i > start; --i)
    if (url[i - 1] == '@') {
      start = i;
      break;
    }
  std::size_t host_end = start;
  if (url[start] == '[') {
    while (host_end < end && url[host_end] != ']') ++host_end;
    if (host_end == end) return -1;
    ++host_end;  // the brackets belong to the host as written
  } else {
    while (host_end < end && url[host_end] != ':') ++host_end;
  }
  const std::size_t n = host_end - start;
  if (n == 0 || (url[start] == '[' && n == 2) || n >= size) return -1;
  std::memcpy(host, url + start, n);
  host[n] = '\0';
  return 0;
}

const char *online_date_host(char *buf, std::size_t size) {
  const char *url = online_date_url();
  return date_url_host(url, buf, size) == 0 ? buf : url;
}

void date_header_scan::end_line() {
  line[len] = '\0';
  if (!found && strncasecmp(line, "date:", 5) == 0) {
    const char *v = line + 5;
    while (*v == ' ' || *v == '\t') ++v;
    const std::size_t n = strnlen(v, VALUE_CHARS);
    std::memcpy(value, v, n);
    value[n] = '\0';
    found = true;
  }
  len = 0;
}

void date_header_scan::feed(const char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    line[len++] = p[i];
    if (p[i] == '\n' || len == LINE_CHARS) end_line();
  }
}

void date_header_scan::finish() {
  if (len > 0) end_line();
}

int date_from_http_value(const char *value, char out[CLIENT_DATE_LEN + 1]) {
  if (value == nullptr || out == nullptr) return -1;
  char v[date_header_scan::VALUE_CHARS + 1];
  std::size_t n = strnlen(value, date_header_scan::VALUE_CHARS);
  std::memcpy(v, value, n);
  while (n > 0 && (v[n - 1] == '\n' || v[n - 1] == '\r')) --n;
  v[n] = '\0';
  struct tm tm{};
  // The zone after the seconds (GMT) is not looked at.
  if (strptime(v, "%a, %d %b %Y %H:%M:%S", &tm) == nullptr) return -1;
  char date[32];
  const std::size_t w = strftime(date, sizeof date, "%d.%m.%Y", &tm);
  if (w != CLIENT_DATE_LEN || date[2] != '.' || date[5] != '.') return -1;
  std::memcpy(out, date, CLIENT_DATE_LEN + 1);
  return 0;
}

int fetch_online_date(char *out, std::size_t cap) {
  if (out == nullptr || cap <= CLIENT_DATE_LEN || stop_requested != 0) return -1;
  const char *url = online_date_url();
  char host[256];
  if (date_url_host(url, host, sizeof host) != 0) return -1;
  const std::int64_t deadline = now_ms() + CURL_DEADLINE_MS;
  curl_run curl;
  date_header_scan scan;
  if (!curl.start(url) || !curl.read_all(&scan, deadline)) return -1;
  scan.finish();
  curl.out.close();
  if (!curl.exited_cleanly(deadline) || !scan.found) return -1;
  return date_from_http_value(scan.value, out);
}

}  // namespace vpn
