// The ways a stop is requested during start-up and the run: SIGINT, SIGTERM (also sent by
// the kernel when the parent dies) and the --control watcher.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "client/startup.h"

namespace vpn {
namespace {

void on_stop_signal(int) { stop_requested = 1; }

void *control_watch(void *arg) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  char buf[16];
  ssize_t r;
  do {
    r = ::read(fd, buf, sizeof buf);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) stop_requested = 1;
  return nullptr;  // the descriptor stays open; nobody joins this thread
}

}  // namespace

void client_install_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the main loop's poll must return EINTR
  (void)sigaction(SIGINT, &sa, nullptr);
  (void)sigaction(SIGTERM, &sa, nullptr);
}

void client_start_control_watcher(const char *path) {
  if (path == nullptr || path[0] == '\0') return;
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  // The watcher blocks the stop signals so that they reach the main thread and interrupt
  // its poll instead of the watcher's read.
  sigset_t stop_signals, old;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_attr_t attr;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
        pthread_sigmask(SIG_BLOCK, &stop_signals, &old) == 0) {
      pthread_t thread;
      started = pthread_create(&thread, &attr, control_watch, reinterpret_cast<void *>(static_cast<std::intptr_t>(fd))) == 0;
      (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    (void)pthread_attr_destroy(&attr);
  }
  if (!started) ::close(fd);
}

}  // namespace vpn
