// vpn_tool entry point: the help text and the command dispatch.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/version.h"
#include "handshake/handshake.h"
#include "tool/tool.h"

namespace vpn::tool {
namespace {

// Turns the command line into one call of a command function and passes its result on as the exit
// status. main sets up the streams, answers help and version itself, then looks up the first
// argument in kCommands, runs hs_init and hands the remaining arguments to the match. Commands
// report errors through usage_error and fail, which print the message and return EXIT_FAIL, so a
// command can return their result directly. Nothing ties the table to the help text: a new command
// needs a row in one and its lines in the other.
void print_usage(std::FILE *f, const char *prog) {
  // Each of the ten usage lines takes one prog, so a line added here needs one more argument at
  // the end.
  std::fprintf(f,
               "Usage:\n"
               "  %s keygen PATH\n"
               "  %s keygen --dated DIR [--days N]\n"
               "  %s template PATH\n"
               "  %s check-lists PATH\n"
               "  %s profile-info ARCHIVE\n"
               "  %s profile-pack --conf FILE --key FILE... [--lists FILE] -o ARCHIVE\n"
               "  %s check-profile ARCHIVE|NAME|-\n"
               "  %s status [TUN] [--json]\n"
               "  %s cleanup TUN\n"
               "  %s -h | --help | --version\n",
               prog, prog, prog, prog, prog, prog, prog, prog, prog, prog);
  // The two arguments follow their conversions: %ld for the days under Keys, then %zu for the key
  // files under Profiles. Moving those sections means swapping the arguments.
  std::fprintf(f,
               "\n"
               "Keys:\n"
               "  keygen PATH             write a new random 32-byte static key to PATH,\n"
               "                          mode 0600; an existing file is replaced, a\n"
               "                          symbolic link at PATH is refused\n"
               "  keygen --dated DIR      write DIR/DD.MM.YYYY.key for today (UTC) and the\n"
               "         [--days N]       next N-1 days; N is 1..%ld, default 1\n"
               "\n"
               "Configuration:\n"
               "  template PATH           write a commented client.conf template to PATH,\n"
               "                          mode 0600; an existing file is replaced, a\n"
               "                          symbolic link at PATH is refused\n"
               "  check-lists PATH        read PATH as vpn_client reads lists.conf and print\n"
               "                          the client's summary line (exit 0) or its error\n"
               "                          line (exit 1)\n"
               "\n"
               "Profiles:\n"
               "  profile-info ARCHIVE    show the server, interface, addresses and key\n"
               "                          members of a profile; key contents are never shown\n"
               "  profile-pack            build a profile archive (mode 0600) that\n"
               "                          vpn_client --profile reads:\n"
               "    --conf FILE           client.conf; its server entry must be valid\n"
               "    --key FILE...         one or more key files (the option may repeat),\n"
               "                          stored as keys/NAME.key; at most %zu\n"
               "    --lists FILE          optional lists.conf, checked as the client does\n"
               "    -o ARCHIVE            the archive to write\n"
               "  check-profile ARCHIVE|NAME|-\n"
               "                          read a profile (a path, a name in the profile\n"
               "                          store, - for standard input) exactly as\n"
               "                          vpn_client --profile does and show what it would\n"
               "                          use, or the client's error message (exit 1);\n"
               "                          never touches the network\n"
               "\n"
               "Running clients:\n"
               "  status [TUN] [--json]   show each running vpn_client (or the one on TUN):\n"
               "                          server, addresses, traffic, mode; --json prints\n"
               "                          each status file's JSON line; exit 3 when none runs\n"
               "\n"
               "After a crash:\n"
               "  cleanup TUN             remove what a vpn_client killed on TUN left behind:\n"
               "                          the routes its journal lists (zq58_TUN.journal\n"
               "                          beside its lock in /run or /tmp) and the stale TUN\n"
               "                          interface; refused while a vpn_client runs on TUN;\n"
               "                          needs root or CAP_NET_ADMIN\n"
               "\n"
               "Environment:\n"
               "  VPN_ALLOW_INSECURE_KEY=1  accept key files that group or others may read\n"
               "\n"
               "Exit status: 0 on success, 1 on any error, 3 when status finds no client.\n",
               KEYGEN_DAYS_MAX, PROFILE_KEYS_MAX);
}

// run sees only what follows the command name: for "vpn_tool cleanup tun0" argc is 1 and argv[0]
// is "tun0", not the program.
struct Command {
  const char *name;
  int (*run)(int argc, char **argv);
};

// Names are compared whole, so abbreviations do not match.
constexpr Command kCommands[] = {
    {"keygen", cmd_keygen},
    {"template", cmd_template},
    {"check-lists", cmd_check_lists},
    {"profile-info", cmd_profile_info},
    {"profile-pack", cmd_profile_pack},
    {"check-profile", cmd_check_profile},
    {"status", cmd_status},
    {"cleanup", cmd_cleanup},
};

}  // namespace

namespace {
// Adds the prefix and the newline, so messages are written without either. ap is used up by
// vfprintf; the caller starts and ends it.
void print_error(const char *fmt, va_list ap) {
  std::fputs("Error: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
}
}  // namespace

// For mistakes in the arguments: as fail, plus a pointer to the help. The exit status is the same.
int usage_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_error(fmt, ap);
  va_end(ap);
  std::fputs("Run 'vpn_tool --help' for usage.\n", stderr);
  return EXIT_FAIL;
}

// Arguments are evaluated before the call, so a std::strerror(errno) among them still describes
// the caller's failure, not that of the output here.
int fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_error(fmt, ap);
  va_end(ap);
  return EXIT_FAIL;
}

}  // namespace vpn::tool

int main(int argc, char **argv) {
  using namespace vpn::tool;
  // Must come before any output on the streams. Line buffering on both keeps results and errors in
  // order even when they share a pipe or a file, where stdout would otherwise hold its lines back.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  // A program can be started with an empty argument list or an empty name, hence the fallback.
  const char *prog = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "vpn_tool";
  // Keeps the last path component: "/usr/bin/vpn_tool" becomes "vpn_tool". A path ending in a
  // slash is left whole, as the rest would be empty.
  if (const char *slash = std::strrchr(prog, '/'); slash != nullptr && slash[1] != '\0') prog = slash + 1;

  // Without a command the usage is an error and goes to stderr; when asked for, it goes to stdout
  // with EXIT_OK.
  if (argc < 2) {
    print_usage(stderr, prog);
    return EXIT_FAIL;
  }
  const char *name = argv[1];
  if (std::strcmp(name, "-h") == 0 || std::strcmp(name, "--help") == 0 || std::strcmp(name, "help") == 0) {
    print_usage(stdout, prog);
    return EXIT_OK;
  }
  if (std::strcmp(name, "--version") == 0) {
    vpn::print_version(stdout, "vpn_tool");
    return EXIT_OK;
  }
  for (const Command &c : kCommands) {
    if (std::strcmp(name, c.name) != 0) continue;
    // Done only once a command has matched, so help, version and a mistyped name are answered even
    // where hs_init would fail. No command needs to call it first.
    if (vpn::hs_init() != 0) {
      std::fputs("hs_init failed\n", stderr);
      return EXIT_FAIL;
    }
    // argc is at least 2 here, so the count cannot go negative. With no further arguments it is 0
    // and argv + 2 points at the closing null, so commands must test argc before they read
    // argv[0].
    return c.run(argc - 2, argv + 2);
  }
  return usage_error("unknown command '%s'", name);
}
