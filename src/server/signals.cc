/*
 * Turns SIGINT and SIGTERM into a process-wide flag and a byte in a pipe, as a handler has no
 * object to reach. The loop watches the read end, calls drain to empty it and asks requested for
 * the flag.
 */
#include "server/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace vpn {

namespace {

std::atomic<int> g_stop{0};
std::atomic<int> g_wake_write{-1};

void on_signal(int) {
  g_stop.store(1);
  int fd = g_wake_write.load();
  if (fd >= 0) {
    char c = 1;
    // write is async-signal-safe, and a full pipe cannot block here because install made it
    // non-blocking.
    ssize_t r = write(fd, &c, 1);
    (void)r;
  }
}

}  // namespace

StopSignals::~StopSignals() {
  if (write_) g_wake_write.store(-1);
}

int StopSignals::install() {
  g_stop.store(0);
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  read_.reset(p[0]);
  write_.reset(p[1]);
  g_wake_write.store(p[1]);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

void StopSignals::drain() {
  char buf[64];
  while (read(read_.get(), buf, sizeof buf) > 0) {
  }
}

bool StopSignals::requested() { return g_stop.load() != 0; }

}  // namespace vpn
