// Where the server's lines go: "[server] " and the text, information on standard
// output, warnings and refusals on standard error. Tests hand in a sink of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vpn {

enum ServerLogStream : int { SERVER_LOG_OUT = 0, SERVER_LOG_ERR = 1 };

struct ServerLog {
  // Gets one line without the prefix and the newline.
  void (*write)(ServerLogStream stream, const char *line, void *arg);
  void *arg;

  void info(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
  void warn(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
};

inline constexpr std::size_t SERVER_LOG_QUEUE_BYTES = 65536;
inline constexpr int SERVER_LOG_DRAIN_MS = 1000;

// Writes the lines of its sink from a thread of its own, so a reader that is slow or gone
// never stalls the loop: lines wait in a queue of at most `capacity` bytes; what does not
// fit is dropped, and the next line that fits is preceded by "[server] N log lines dropped
// (output too slow)" on the error stream. The descriptors must stay open as long as the
// thread may write: standard output and error do.
class ServerLogWriter {
 public:
  ServerLogWriter(int out_fd, int err_fd, std::size_t capacity = SERVER_LOG_QUEUE_BYTES);
  ~ServerLogWriter();  // finish(SERVER_LOG_DRAIN_MS) unless done already
  ServerLogWriter(const ServerLogWriter &) = delete;
  ServerLogWriter &operator=(const ServerLogWriter &) = delete;

  // Valid while the writer lives; after finish() it drops every line.
  [[nodiscard]] ServerLog sink() const;
  // Waits at most timeout_ms for the queued lines to be written. True when they were.
  bool drain(int timeout_ms);
  // Stops taking lines, then drain(). When that fails, the thread is left to finish or to
  // die with the process.
  bool finish(int timeout_ms);
  [[nodiscard]] std::uint64_t dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Refusal lines at a bounded rate, so a flood of connections cannot flood the log: the
// first SERVER_REFUSAL_LINES refusals of a window of SERVER_REFUSAL_WINDOW_MS get lines of
// their own, the rest are counted and summed up once the window is over.
inline constexpr std::uint64_t SERVER_REFUSAL_WINDOW_MS = 10000;
inline constexpr std::uint64_t SERVER_REFUSAL_LINES = 10;

class RefusalSummary {
 public:
  // After a window that had refusals without lines: their number and the window's length
  // in whole seconds, once. Call it before note(), which starts the next window.
  [[nodiscard]] bool due(std::uint64_t now_ms, std::uint64_t *more, std::uint64_t *seconds);
  // The same, ending the window now (the server stops).
  [[nodiscard]] bool close(std::uint64_t now_ms, std::uint64_t *more, std::uint64_t *seconds);
  // True when this refusal gets a line of its own.
  [[nodiscard]] bool note(std::uint64_t now_ms);

 private:
  bool open_ = false;
  std::uint64_t start_ms_ = 0;
  std::uint64_t shown_ = 0;
  std::uint64_t more_ = 0;
};

}  // namespace vpn
