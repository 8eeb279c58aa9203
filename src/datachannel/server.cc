/*
 * Keeps the server's sessions in one growing array, where a session's index is its identity
 * towards the caller. Sessions are only appended until the whole table is freed, so an index stays
 * valid, but growth moves the array and invalidates pointers into it. Incoming packets are tried
 * against the key of each live session; outgoing messages use the send key at the given index.
 * There is no locking here.
 */
#include <sodium.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "datachannel/datachannel.h"
#include "datachannel/reassembly.h"
#include "profiler/profiler.h"

namespace vpn {
namespace {

// Carries the session index through the endpoint's callback, which itself reports channel 0. It
// lives on the stack of dc_server_receive, for one call.
struct Forward {
  std::size_t index;
  dc_on_message_fn on_message;
  void *arg;
};

int forward_message(std::size_t, const std::uint8_t *msg, std::size_t len, void *arg) {
  const auto *f = static_cast<const Forward *>(arg);
  if (f->on_message == nullptr) return 0;
  return f->on_message(f->index, msg, len, f->arg);
}

// "last receive + 75 >= now" without wrapping.
bool is_live(const dc_server_session &s, std::uint64_t now) {
  // A session last heard at 100 is live at 175 and not at 176. A clock behind last_rx also counts
  // as live.
  return !dc_detail::later_than(s.endpoint.last_rx, DC_SESSION_LIVENESS, now);
}

}  // namespace

int dc_server_init(dc_server *srv) {
  PROF_SCOPE("dc.server_init");
  if (srv == nullptr) return -1;
  srv->sessions = nullptr;
  srv->count = 0;
  srv->capacity = 0;
  return 0;
}

int dc_server_add_session(dc_server *srv, const std::uint8_t *c2s, const std::uint8_t *s2c,
                          std::uint64_t now) {
  PROF_SCOPE("dc.server_add_session");
  if (srv == nullptr || c2s == nullptr || s2c == nullptr) return -1;
  // The new index is returned as an int, with -1 kept for failure.
  if (srv->count >= static_cast<std::size_t>(INT_MAX)) return -1;
  if (srv->count == srv->capacity) {
    const std::size_t cap = srv->capacity == 0 ? DC_SERVER_FIRST_CAPACITY : srv->capacity * 2;
    if (cap > SIZE_MAX / sizeof(dc_server_session)) return -1;
    // Not realloc: the old array holds keys and must be wiped before it is released.
    auto *grown =
        static_cast<dc_server_session *>(dc_detail::block_alloc(cap * sizeof(dc_server_session)));
    if (grown == nullptr) return -1;
    if (srv->sessions != nullptr) {
      // The byte copy hands the reassembly blocks over to the new array, so the old one is
      // released without dc_endpoint_free.
      std::memcpy(grown, srv->sessions, srv->count * sizeof(dc_server_session));
      sodium_memzero(srv->sessions, srv->capacity * sizeof(dc_server_session));
      dc_detail::block_free(srv->sessions);
    }
    srv->sessions = grown;
    srv->capacity = cap;
  }
  dc_server_session *s = &srv->sessions[srv->count];
  std::memset(s, 0, sizeof *s);
  if (dc_endpoint_init(&s->endpoint, c2s) != 0) return -1;
  // Without this, last_rx would be 0 and the session could look expired before its first packet.
  s->endpoint.last_rx = now;
  std::memcpy(s->send_key, s2c, DC_KEY_LEN);
  return static_cast<int>(srv->count++);
}

int dc_server_receive(dc_server *srv, const std::uint8_t *packet, std::size_t len,
                      std::uint64_t now, dc_on_message_fn on_message, void *arg) {
  PROF_SCOPE("dc.server_receive");
  if (srv == nullptr || packet == nullptr || len < DC_OVERHEAD || len > DC_MAX_PACKET ||
      srv->count == 0)
    return -1;
  // Packets name no session: the key that opens one finds it.
  for (std::size_t i = 0; i < srv->count; ++i) {
    dc_server_session &s = srv->sessions[i];
    // Only an opened packet refreshes last_rx, so as the clock moves on a skipped session stays
    // skipped, though it keeps its slot.
    if (!is_live(s, now)) continue;
    Forward f{i, on_message, arg};
    // A refusal by the callback also counts as failure, and the loop then goes on to the remaining
    // sessions.
    if (dc_endpoint_receive(&s.endpoint, packet, len, now, forward_message, &f) == 0) return 0;
  }
  return -1;
}

int dc_server_send(dc_server *srv, std::size_t index, const std::uint8_t *msg, std::size_t len,
                   dc_send_packet_fn send_packet, void *arg) {
  PROF_SCOPE("dc.server_send");
  if (srv == nullptr || index >= srv->count) return -1;
  return dc_send_message(srv->sessions[index].send_key, msg, len, send_packet, arg);
}

int dc_server_tick(dc_server *srv, std::uint64_t now) {
  PROF_SCOPE("dc.server_tick");
  if (srv == nullptr) return -1;
  // A flag, not a count: 1 means at least one assembly was dropped.
  int dropped = 0;
  for (std::size_t i = 0; i < srv->count; ++i) {
    dc_rx_buffer &rx = srv->sessions[i].endpoint.rx;
    // dc_endpoint_receive tests the time-out only when a packet opens, so a client gone silent
    // needs this sweep.
    if (rx.assembling && dc_detail::later_than(rx.start, DC_REASSEMBLY_TIMEOUT, now)) {
      dc_detail::rx_reset(&rx);
      dropped = 1;
    }
  }
  return dropped;
}

void dc_server_free(dc_server *srv) {
  if (srv == nullptr) return;
  // Endpoints go first, because their block pointers live in the array released below.
  for (std::size_t i = 0; i < srv->count; ++i) {
    dc_endpoint_free(&srv->sessions[i].endpoint);
    sodium_memzero(srv->sessions[i].send_key, DC_KEY_LEN);
  }
  if (srv->sessions != nullptr) {
    sodium_memzero(srv->sessions, srv->capacity * sizeof(dc_server_session));
    dc_detail::block_free(srv->sessions);
  }
  srv->sessions = nullptr;
  srv->count = 0;
  srv->capacity = 0;
}

}  // namespace vpn
