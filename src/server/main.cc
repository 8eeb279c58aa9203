/*
 * Turns the command line into a config and hands it to server_main, whose result becomes the exit
 * status; help and version end with 0, a bad command line with 1.
 */
#include <cstdio>
#include <string>

#include "common/version.h"
#include "server/server.h"

int main(int argc, char **argv) {
  // Must come before any output; line buffering lets each finished line out at once even when
  // stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  vpn::ServerConfig cfg;
  std::string err;
  int r = vpn::server_parse_args(argc, argv, &cfg, &err);
  if (r == vpn::SERVER_ARGS_HELP) {
    std::fputs(vpn::SERVER_USAGE, stdout);
    return 0;
  }
  if (r == vpn::SERVER_ARGS_VERSION) {
    vpn::print_version(stdout, "vpn_server");
    return 0;
  }
  if (r != vpn::SERVER_ARGS_RUN) {
    std::fprintf(stderr, "[server] %s\nTry 'vpn_server --help'.\n", err.c_str());
    return 1;
  }
  return vpn::server_main(cfg);
}
