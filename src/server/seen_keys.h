#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

namespace vpn {

// Client ephemeral keys seen in accepted handshakes. A real client makes a fresh key for
// every attempt, so a key seen again is a recorded request sent again: without this, each
// copy would hold an address and a client slot until the silence limit.
class SeenKeys {
 public:
  explicit SeenKeys(std::size_t capacity = 16384) : capacity_(capacity) {}
  // True when the key was not seen yet (it is now remembered; the oldest goes first).
  [[nodiscard]] bool remember(const std::uint8_t key[32]);

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

}  // namespace vpn
