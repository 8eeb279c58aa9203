// What the client needs from the lists at start-up: where lists.conf is, and how a parse
// error is shown.
#include <cstdio>
#include <cstring>

#include "lists/lists.h"

namespace vpn {

namespace {
constexpr std::size_t PATH_LIMIT = 1024;
}

int lists_config_path(const char *env_value, const char *client_conf, char *out, std::size_t size) {
  if (out == nullptr || size == 0) return -1;
  const char *dir = "";
  std::size_t dir_len = 0;
  if (env_value != nullptr && env_value[0] != '\0') {
    if (std::strlen(env_value) >= size) return -1;
    std::snprintf(out, size, "%s", env_value);
    return 0;
  }
  if (client_conf != nullptr) {
    const char *slash = std::strrchr(client_conf, '/');
    if (slash != nullptr) {
      const auto pos = static_cast<std::size_t>(slash - client_conf);
      if (pos + 12 > PATH_LIMIT) return 1;  // the derived path would not fit: no lists file
      dir = client_conf;
      dir_len = pos + 1;
    }
  }
  if (dir_len + std::strlen(LISTS_FILE_NAME) >= size) return -1;
  std::snprintf(out, size, "%.*s%s", static_cast<int>(dir_len), dir, LISTS_FILE_NAME);
  return 0;
}

void lists_format_error(const char *name, const ListsError *err, char *out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  const char *msg = err != nullptr && err->message[0] != '\0' ? err->message : "неизвестная ошибка";
  const char *shown = name != nullptr ? name : LISTS_FILE_NAME;
  if (err != nullptr && err->line >= 1) std::snprintf(out, size, "[lists] %s:%d: %s\n", shown, err->line, msg);
  else std::snprintf(out, size, "[lists] %s: %s\n", shown, msg);
}

}  // namespace vpn
