// The one time source of the server's timers (handshake deadline, idle rule,
// keep-alives, the accept pause). The program hands in CLOCK_MONOTONIC; tests hand in a
// clock they move by hand.
#pragma once

#include <cstdint>

namespace vpn {

struct ServerClock {
  std::uint64_t (*now_ms)(void *arg);  // milliseconds, never going back
  void *arg;
};

[[nodiscard]] ServerClock server_monotonic_clock();

}  // namespace vpn
