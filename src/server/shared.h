// What every event loop of one server shares: the address pool, the replay filter, the
// client count that max_clients bounds, which connection holds each address, the refusal
// lines' rate and the drop counts. Each part has a lock of its own, held only for the
// bookkeeping itself, never across I/O. With one loop nothing else takes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "common/common.h"
#include "server/log.h"
#include "server/packets.h"
#include "server/seen_keys.h"
#include "server/server.h"

namespace vpn {

// Packets read from one loop's TUN queue for a client of another loop: that loop sends
// them, in the order they came, when its eventfd wakes it. Bounded; what does not fit is
// dropped like on a congested link.
class ServerInbox {
 public:
  static constexpr std::size_t MAX_PACKETS = 4096;
  struct Packet {
    std::uint64_t conn = 0;
    std::vector<std::uint8_t> bytes;
  };

  ServerInbox();
  ~ServerInbox();
  ServerInbox(const ServerInbox &) = delete;
  ServerInbox &operator=(const ServerInbox &) = delete;

  [[nodiscard]] int wake_fd() const { return event_.get(); }
  // False when the inbox is full.
  [[nodiscard]] bool push(std::uint64_t conn, const std::uint8_t *p, std::size_t n);
  // Everything queued, oldest first, into *out (emptied first).
  void take(std::deque<Packet> *out);
  // Wakes the loop with nothing queued (to see a stop).
  void kick() const;

 private:
  UniqueFd event_;
  std::mutex mu_;
  std::deque<Packet> queue_;
};

struct ServerShared {
  explicit ServerShared(const ServerConfig &cfg) : pool(cfg.subnet, cfg.subnet_prefix), owner(pool.size()) {}

  // A seat under max_clients for a handshake that has passed its checks; false when
  // every seat is taken. Given back by drop().
  [[nodiscard]] bool take_seat(std::size_t max) {
    std::size_t n = clients.load();
    while (n < max)
      if (clients.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }

  std::mutex pool_mu;
  AddressPool pool;  // its addresses and size never change; acquire and release under pool_mu
  std::mutex seen_mu;
  SeenKeys seen_keys;
  std::atomic<std::size_t> clients{0};
  std::vector<std::atomic<std::uint64_t>> owner;  // pool index -> id of the established connection, 0
  std::mutex refusals_mu;
  RefusalSummary refusals;
  std::atomic<std::uint64_t> dropped[CLIENT_PACKET_VERDICTS] = {};
  std::atomic<std::uint64_t> inbox_dropped{0};  // for another loop's client, its inbox full
  std::atomic<bool> stop{false};                // a loop failed or the owner asked: every loop ends
  std::vector<ServerInbox *> inboxes;           // by loop; complete before the first connection
};

}  // namespace vpn
