// Waiting on one socket in short slices so that a stop flag is noticed while the peer is
// silent. Shared by the connect and the stop-aware frame routines.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>

namespace vpn::transport_detail {

// A stop flag set by another thread or a signal handler (a lock-free atomic is safe in both).
struct StopFlag {
  const std::atomic<int> *atom = nullptr;
  [[nodiscard]] bool present() const { return atom != nullptr; }
  [[nodiscard]] bool set() const { return atom != nullptr && atom->load(std::memory_order_relaxed) != 0; }
};

// Polls fd for events: 0 ready, -2 nothing within timeout_ms (< 1: no limit), -1 the
// flag was set or poll failed. The flag is checked at least every 100 ms.
[[nodiscard]] int wait_ready(int fd, short events, int timeout_ms, StopFlag stop);

// Every frame write goes through here: sendmsg, or a fake writer a test puts in.
extern ssize_t (*send_msg)(int fd, const struct msghdr *msg, int flags);

}  // namespace vpn::transport_detail
