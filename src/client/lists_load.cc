// The routing lists at start-up: one store, filled from the profile's lists.conf member or
// from the lists.conf file, read-only from here on.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/startup.h"
#include "lists/lists.h"

namespace vpn {
namespace {

void print_parse_error(const char *name, const ListsError &err) {
  char line[LISTS_ERROR_MESSAGE_SIZE + CLIENT_PATH_MAX + 32];
  lists_format_error(name, &err, line, sizeof line);
  std::fputs(line, stderr);
}

// File mode: 0 (a missing file means no lists) or 1 after the message.
int load_file(RoutingLists *lists, const char *conf_path) {
  char path[CLIENT_PATH_MAX];
  const char *env = std::getenv(LISTS_ENV_PATH);
  const int where = lists_config_path(env, conf_path, path, sizeof path);
  if (where == 1) return 0;  // the derived path would be too long: no lists file
  ListsError err{};
  if (where != 0) {
    std::snprintf(err.message, sizeof err.message, "путь длиннее %zu байт", CLIENT_PATH_MAX - 1);
    print_parse_error(LISTS_ENV_PATH, err);
    return 1;
  }
  const int r = lists_load_file(lists, path, &err);
  if (r <= 1) return 0;
  print_parse_error(path, err);
  return 1;
}

}  // namespace

int client_load_lists(bool profile_mode, const char *lists_text, const char *conf_path, RoutingLists **out) {
  RoutingLists *lists = lists_create();
  if (lists == nullptr) {
    std::fputs(LISTS_MSG_NO_MEMORY, stderr);
    return 1;
  }
  int r = 0;
  if (profile_mode && lists_text != nullptr) {
    ListsError err{};
    if (lists_parse_text(lists, lists_text, std::strlen(lists_text), &err) != 0) {
      print_parse_error(LISTS_FILE_NAME, err);
      r = 1;
    }
  } else if (!profile_mode) {
    r = load_file(lists, conf_path);
  }
  if (r != 0) {
    lists_free(lists);
    return 1;
  }
  if (lists->loaded != 0) {
    char summary[256];
    lists_summary(lists, summary, sizeof summary);
    std::printf(LISTS_MSG_SUMMARY, summary);
  } else {
    std::puts(LISTS_MSG_NONE);
  }
  *out = lists;
  return 0;
}

}  // namespace vpn
