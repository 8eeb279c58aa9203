// check-lists: a lists.conf read exactly as the client reads it at start-up, with the
// client's summary or error line and its exit status.
#include <cstdio>

#include "lists/lists.h"
#include "tool/tool.h"

namespace vpn::tool {

int cmd_check_lists(int argc, char **argv) {
  if (argc != 1 || argv[0][0] == '\0') return usage_error("check-lists needs exactly one PATH");
  const char *path = argv[0];
  RoutingLists *lists = lists_create();
  if (lists == nullptr) {
    std::fputs(LISTS_MSG_NO_MEMORY, stderr);
    return EXIT_FAIL;
  }
  ListsError err{};
  const int rc = lists_load_file(lists, path, &err);
  int status = EXIT_OK;
  if (rc > 1) {
    char line[4096 + LISTS_ERROR_MESSAGE_SIZE + 32];
    lists_format_error(path, &err, line, sizeof line);
    std::fputs(line, stderr);
    status = EXIT_FAIL;
  } else if (lists->loaded != 0) {
    char summary[256];
    lists_summary(lists, summary, sizeof summary);
    std::printf(LISTS_MSG_SUMMARY, summary);
  } else {
    // The client runs without lists when the file is missing; say why on the side.
    std::printf("%s\n", LISTS_MSG_NONE);
    if (rc == 1) std::fprintf(stderr, "[tool] %s does not exist: the client runs without routing lists\n", path);
  }
  lists_free(lists);
  return status;
}

}  // namespace vpn::tool
