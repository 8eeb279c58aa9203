// Where the server's lines go: "[server] " and the text, information on standard
// output, warnings and refusals on standard error. Tests hand in a sink of their own.
#pragma once

#include <cstdarg>

namespace vpn {

enum ServerLogStream : int { SERVER_LOG_OUT = 0, SERVER_LOG_ERR = 1 };

struct ServerLog {
  // Gets one line without the prefix and the newline.
  void (*write)(ServerLogStream stream, const char *line, void *arg);
  void *arg;
};

[[nodiscard]] ServerLog server_log_stdio();
void server_vlog(const ServerLog &log, ServerLogStream stream, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void server_log(const ServerLog &log, ServerLogStream stream, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace vpn
