/*
 * Formats the server's lines, queues them in memory and writes them to the descriptors from a
 * separate thread. A line runs from info or warn through the sink into a State, where it is queued
 * or counted as dropped under one mutex; the thread takes the whole queue at once and writes it
 * with the mutex released. The State is shared by the writer and its thread, so it outlives a
 * writer whose last drain timed out. The refusal counter at the end is independent of this and has
 * no lock of its own.
 */
#include "server/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace vpn {

namespace {

void emit(const ServerLog &log, ServerLogStream stream, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void emit(const ServerLog &log, ServerLogStream stream, const char *fmt, va_list ap) {
  // Longer text is cut to 2047 characters, so a line has a bounded size whatever its arguments
  // are.
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  log.write(stream, buf, log.arg);
}

// The whole text, unless the descriptor fails; nobody would read an error about it.
void write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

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

struct ServerLogWriter::State {
  struct Line {
    int fd;
    std::string text;  // prefix and newline included
  };

  int fds[2];
  std::size_t capacity;
  std::mutex mu;
  std::condition_variable wake;     // lines queued, or stop
  std::condition_variable drained;  // the queue emptied and nothing is being written
  std::deque<Line> queue;
  std::size_t bytes = 0;
  // Set while a batch is out of the queue but not yet on the descriptor. Without it drain() would
  // take the empty queue for finished work.
  bool writing = false;
  bool stop = false;
  bool has_thread = false;
  std::uint64_t unreported = 0;  // dropped since the last notice
  std::uint64_t dropped = 0;

  [[nodiscard]] int fd_of(ServerLogStream stream) const { return fds[stream == SERVER_LOG_ERR ? 1 : 0]; }

  // With the lock held: the line, after a notice of what was dropped before it.
  void push(ServerLogStream stream, const char *line) {
    std::string text = std::string("[server] ") + line + "\n";
    std::string notice;
    if (unreported > 0)
      notice = "[server] " + std::to_string(unreported) + " log lines dropped (output too slow)\n";
    // The notice must fit together with its line, or neither is queued and the count grows for a
    // later notice. With 65500 of 65536 bytes taken, a text of 40 characters needs 50 with prefix
    // and newline, so it is dropped.
    if (stop || bytes + notice.size() + text.size() > capacity) {
      ++unreported;
      ++dropped;
      return;
    }
    if (!notice.empty()) {
      bytes += notice.size();
      queue.push_back(Line{fd_of(SERVER_LOG_ERR), std::move(notice)});
      unreported = 0;
    }
    bytes += text.size();
    queue.push_back(Line{fd_of(stream), std::move(text)});
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [this] { return !queue.empty() || stop; });
      // Stop alone does not end the thread: lines queued before it are still written, and only an
      // empty queue lets it return.
      if (queue.empty()) return;
      std::deque<Line> batch;
      batch.swap(queue);
      // The batch no longer counts against the capacity, so a slow write can hold up to one full
      // batch in memory beside a full queue.
      bytes = 0;
      writing = true;
      lock.unlock();
      for (const Line &l : batch) write_all(l.fd, l.text);
      lock.lock();
      writing = false;
      if (queue.empty()) drained.notify_all();
    }
  }

  static void *thread_main(void *arg) {
    // The argument is a heap copy of the shared pointer, owned by the thread from here on. Moving
    // it to the stack keeps the State alive until run() returns.
    auto *keep = static_cast<std::shared_ptr<State> *>(arg);
    std::shared_ptr<State> self = std::move(*keep);
    delete keep;
    self->run();
    return nullptr;
  }

  static void to_queue(ServerLogStream stream, const char *line, void *arg) {
    auto *self = static_cast<State *>(arg);
    std::lock_guard<std::mutex> lock(self->mu);
    if (!self->has_thread) {
      // No thread to hand the line to: written here, as a plain program would.
      if (!self->stop) write_all(self->fd_of(stream), std::string("[server] ") + line + "\n");
      return;
    }
    self->push(stream, line);
    self->wake.notify_one();
  }
};

ServerLogWriter::ServerLogWriter(int out_fd, int err_fd, std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->fds[0] = out_fd;
  state_->fds[1] = err_fd;
  state_->capacity = capacity;
  // The thread takes no signals: they belong to the loop's handlers.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits the mask of its creator, so the signals are blocked before
  // pthread_create and the caller's own mask is put back afterwards, whether or not the thread
  // came up.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  auto *keep = new std::shared_ptr<State>(state_);
  pthread_t t;
  if (pthread_create(&t, nullptr, State::thread_main, keep) == 0) {
    state_->has_thread = true;
    pthread_detach(t);
  } else {
    delete keep;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ServerLogWriter::~ServerLogWriter() { (void)finish(SERVER_LOG_DRAIN_MS); }

ServerLog ServerLogWriter::sink() const { return ServerLog{State::to_queue, state_.get()}; }

bool ServerLogWriter::drain(int timeout_ms) {
  // With no thread the queue stays empty, so this returns true at once.
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->drained.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [this] { return state_->queue.empty() && !state_->writing; });
}

bool ServerLogWriter::finish(int timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Set under the lock, so that no line slips into the queue after it. Calling finish() again is
    // harmless: it only waits once more for whatever is left.
    state_->stop = true;
    state_->wake.notify_one();
  }
  return drain(timeout_ms);
}

std::uint64_t ServerLogWriter::dropped() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->dropped;
}

bool RefusalSummary::due(std::uint64_t now_ms, std::uint64_t *more, std::uint64_t *seconds) {
  return open_ && now_ms >= start_ms_ + SERVER_REFUSAL_WINDOW_MS && close(now_ms, more, seconds);
}

// Writes the two results only when a window was open. With 13 refusals in a window begun at 5000
// ms and closed at 15000 ms, it gives 3 more in 10 s and returns true; with 10 or fewer it returns
// false.
bool RefusalSummary::close(std::uint64_t now_ms, std::uint64_t *more, std::uint64_t *seconds) {
  if (!open_) return false;
  open_ = false;
  *more = more_;
  *seconds = (now_ms - start_ms_) / 1000;
  return more_ > 0;
}

bool RefusalSummary::note(std::uint64_t now_ms) {
  // Starting a new window clears a count that due() has not collected yet, which is why due() has
  // to come first.
  if (!open_ || now_ms >= start_ms_ + SERVER_REFUSAL_WINDOW_MS) {
    open_ = true;
    start_ms_ = now_ms;
    shown_ = 0;
    more_ = 0;
  }
  if (shown_ < SERVER_REFUSAL_LINES) {
    ++shown_;
    return true;
  }
  ++more_;
  return false;
}

}  // namespace vpn
