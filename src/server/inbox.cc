#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "server/shared.h"

namespace vpn {

ServerInbox::ServerInbox() : event_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ServerInbox::~ServerInbox() {
  for (Packet &p : queue_) sodium_memzero(p.bytes.data(), p.bytes.size());  // packets in the clear
}

bool ServerInbox::push(std::uint64_t conn, const std::uint8_t *p, std::size_t n) {
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() >= MAX_PACKETS) return false;
    was_empty = queue_.empty();
    queue_.push_back(Packet{conn, std::vector<std::uint8_t>(p, p + n)});
  }
  // The loop reads the eventfd before it takes the queue: one wake-up per empty-to-full edge is enough.
  if (was_empty) kick();
  return true;
}

void ServerInbox::take(std::deque<Packet> *out) {
  std::uint64_t v = 0;
  ssize_t r = read(event_.get(), &v, sizeof v);
  (void)r;
  out->clear();
  std::lock_guard<std::mutex> lock(mu_);
  out->swap(queue_);
}

void ServerInbox::kick() const {
  std::uint64_t one = 1;
  ssize_t r = write(event_.get(), &one, sizeof one);
  (void)r;
}

}  // namespace vpn
