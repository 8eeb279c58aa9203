// Where the server's lines go: "[server] " and the text, information on standard
// output, warnings and refusals on standard error. Tests hand in a sink of their own.
#pragma once

namespace vpn {

enum ServerLogStream : int { SERVER_LOG_OUT = 0, SERVER_LOG_ERR = 1 };

struct ServerLog {
  // Gets one line without the prefix and the newline.
  void (*write)(ServerLogStream stream, const char *line, void *arg);
  void *arg;

  void info(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
  void warn(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
};

[[nodiscard]] ServerLog server_log_stdio();

}  // namespace vpn
