#include "server/log.h"

#include <cstdio>

namespace vpn {

namespace {

void to_stdio(ServerLogStream stream, const char *line, void *) {
  std::fprintf(stream == SERVER_LOG_ERR ? stderr : stdout, "[server] %s\n", line);
}

}  // namespace

ServerLog server_log_stdio() { return ServerLog{to_stdio, nullptr}; }

void server_vlog(const ServerLog &log, ServerLogStream stream, const char *fmt, va_list ap) {
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  log.write(stream, buf, log.arg);
}

void server_log(const ServerLog &log, ServerLogStream stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  server_vlog(log, stream, fmt, ap);
  va_end(ap);
}

}  // namespace vpn
