/*
 * Keeps slots_ in step with table_'s session records, so one index names both. add takes the first
 * freed record or appends one, release wipes a record and marks it free, and send and tick pass
 * straight to the table.
 */
#include "server/sessions.h"

#include <sodium.h>

#include <cstring>

namespace vpn {

int SessionSlots::add(const std::uint8_t *c2s, const std::uint8_t *s2c, std::uint64_t now) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].free) continue;
    dc_server_session &s = table_.sessions[i];
    // On failure slots_[i] has not been touched yet, so the slot still counts as free.
    if (dc_endpoint_init(&s.endpoint, c2s) != 0) return -1;
    s.endpoint.last_rx = now;
    std::memcpy(s.send_key, s2c, DC_KEY_LEN);
    slots_[i] = Slot{false, false, now};
    return static_cast<int>(i);
  }
  // Reached when no slot is free; the push below keeps slots_ as long as the table.
  int slot = dc_server_add_session(&table_, c2s, s2c, now);
  if (slot >= 0) slots_.push_back(Slot{false, false, now});
  return slot;
}

void SessionSlots::release(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= table_.count) return;
  dc_server_session &s = table_.sessions[slot];
  dc_endpoint_free(&s.endpoint);
  sodium_memzero(s.send_key, sizeof s.send_key);
  slots_[static_cast<std::size_t>(slot)] = Slot{true, false, 0};
}

int SessionSlots::send(int slot, const std::uint8_t *msg, std::size_t len, dc_send_packet_fn send_packet,
                       void *arg) {
  return dc_server_send(&table_, static_cast<std::size_t>(slot), msg, len, send_packet, arg);
}

void SessionSlots::tick(std::uint64_t now) {
  if (now == last_tick_) return;
  last_tick_ = now;
  (void)dc_server_tick(&table_, now);
}

}  // namespace vpn
