// The options that may stand anywhere on the command line, and the usage text.
#include <cstdio>
#include <cstring>

#include "client/startup.h"

namespace vpn {
namespace {

// Shifts argv[i + n ..] (the terminating null included) down over argv[i .. i + n).
void remove_args(int *argc, char **argv, int i, int n) {
  // The bound lets j + n reach *argc, so the null entry moves too. With *argc 5, i 2 and n 2,
  // argv[2] takes argv[4], argv[3] takes the null, and *argc becomes 3, which keeps argv[*argc]
  // null.
  for (int j = i; j + n <= *argc; ++j) argv[j] = argv[j + n];
  *argc -= n;
}

}  // namespace

// Takes out the first match only; a repeated flag stays behind as a positional argument. The
// search starts at 1 so that the program name is never matched.
bool take_flag(int *argc, char **argv, const char *flag) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) {
      remove_args(argc, argv, i, 1);
      return true;
    }
  }
  return false;
}

// Returns the argument string itself, not a copy. The entry after the name is taken whatever it
// looks like, even if it starts with dashes. On nullptr argv is unchanged.
const char *take_option(int *argc, char **argv, const char *name) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], name) != 0) continue;
    if (i + 1 >= *argc) return nullptr;  // no value: stays a positional argument
    // Read before remove_args, which overwrites this slot with a later entry.
    const char *value = argv[i + 1];
    remove_args(argc, argv, i, 2);
    return value;
  }
  return nullptr;
}

void print_usage(const char *argv0) {
  char host[256];
  const char *shown = online_date_host(host, sizeof host);
  // The arguments follow the order of the %s marks: argv0 for each of the two usage lines, then
  // the date host in the on_date line.
  std::fprintf(stderr,
               "Usage:\n"
               "  %s [--debug] --profile <path.tar.gz | profile-name>\n"
               "  %s [--debug] <tun_if> [client.conf] [key_spec]\n"
               "\n"
               "Profile mode:\n"
               "  --profile <path.tar.gz>   use a profile archive directly\n"
               "  --profile <name>          profile imported via GUI\n"
               "                            (~/.config/vexlon/profiles/<name>.tar.gz)\n"
               "  client.conf and keys are read from the archive in memory.\n"
               "\n"
               "File mode (without profile):\n"
               "  key_spec can be:\n"
               "  on_date       \u2014 fetch date from %s, open DD.MM.YYYY.key\n"
               "  lon_date      \u2014 use local UTC date, open DD.MM.YYYY.key\n"
               "  <dir>/on_date \u2014 fetch online date, open <dir>/DD.MM.YYYY.key\n"
               "  <dir>/lon_date\u2014 use local date, open <dir>/DD.MM.YYYY.key\n"
               "  <path>        \u2014 path to key file; if name is DD.MM.YYYY.key,\n"
               "                  online verification before connect\n"
               "\n"
               "Options:\n"
               "  --debug       enable runtime profiler and dump report on exit\n"
               "\n"
               "Without arguments the graphical interface is started.\n"
               "\n"
               "Environment:\n"
               "  VPN_TUN=name\n"
               "  VPN_CLIENT_CONF=path\n"
               "  VPN_KEY=path|on_date|lon_date\n"
               "  PROF_CSV=path  \u2014 optional profiler CSV dump in --debug mode\n",
               argv0, argv0, shown);
}

}  // namespace vpn
