#include "server/log.h"

#include <cstdarg>
#include <cstdio>

namespace vpn {

namespace {

void to_stdio(ServerLogStream stream, const char *line, void *) {
  std::fprintf(stream == SERVER_LOG_ERR ? stderr : stdout, "[server] %s\n", line);
}

void emit(const ServerLog &log, ServerLogStream stream, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void emit(const ServerLog &log, ServerLogStream stream, const char *fmt, va_list ap) {
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  log.write(stream, buf, log.arg);
}

}  // namespace

ServerLog server_log_stdio() { return ServerLog{to_stdio, nullptr}; }

void ServerLog::info(const char *fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  emit(*this, SERVER_LOG_OUT, fmt, ap);
  va_end(ap);
}

void ServerLog::warn(const char *fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  emit(*this, SERVER_LOG_ERR, fmt, ap);
  va_end(ap);
}

}  // namespace vpn
