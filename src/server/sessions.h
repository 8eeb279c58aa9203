// The clients' data-channel sessions. The table never removes a session, so the record
// of a dropped client is wiped and taken again by the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "datachannel/datachannel.h"

namespace vpn {

class SessionSlots {
 public:
  SessionSlots() = default;
  ~SessionSlots() { dc_server_free(&table_); }
  SessionSlots(const SessionSlots &) = delete;
  SessionSlots &operator=(const SessionSlots &) = delete;

  // A session opening with c2s and sealing with s2c, live from now: its slot, or -1.
  [[nodiscard]] int add(const std::uint8_t *c2s, const std::uint8_t *s2c, std::uint64_t now);
  // Wipes the session's keys and state; the slot is free again. Bad slots are ignored.
  void release(int slot);
  [[nodiscard]] dc_endpoint &endpoint(int slot) { return table_.sessions[slot].endpoint; }
  // When the session was added (the `now` given to add).
  [[nodiscard]] std::uint64_t since(int slot) const { return slots_[static_cast<std::size_t>(slot)].since; }
  // Whether a packet has opened under the session's key: only its peer holds the keys,
  // which a recorded request sent again does not give.
  [[nodiscard]] bool authenticated(int slot) const {
    return slots_[static_cast<std::size_t>(slot)].authenticated;
  }
  void set_authenticated(int slot) { slots_[static_cast<std::size_t>(slot)].authenticated = true; }
  // dc_server_send on the slot's session.
  [[nodiscard]] int send(int slot, const std::uint8_t *msg, std::size_t len, dc_send_packet_fn send_packet,
                         void *arg);
  // Drops stale partial messages, once per second of `now`.
  void tick(std::uint64_t now);

 private:
  struct Slot {
    bool free;
    bool authenticated;
    std::uint64_t since;
  };
  dc_server table_{};  // all zero is an empty table
  std::vector<Slot> slots_;
  std::uint64_t last_tick_ = 0;
};

}  // namespace vpn
