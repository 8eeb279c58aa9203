// What the server changes on the host, and the undoing of exactly that.
#pragma once

#include "common/common.h"
#include "server/server.h"

namespace vpn {

struct ServerHostState {
  bool tun_created = false;  // an interface that was there before is left in place
  bool nat4 = false;
  bool nat6 = false;
  bool mss4 = false;
  bool mss6 = false;
  bool forward4_enabled = false;  // was off before and we switched it on
  bool forward6_enabled = false;
};

// Creates (or adopts) the TUN interface with the server's addresses and, with `nat`,
// forwarding, masquerading and the MSS clamp. Prints "[server] " lines on failure.
// 0, or -1 after undoing what was done.
[[nodiscard]] int server_host_setup(const ServerConfig &cfg, ServerHostState *st);
void server_host_teardown(const ServerConfig &cfg, ServerHostState *st);
// server_host_setup, then opens the TUN device into *tun. 0, or -1 with a "[server] "
// line; what was done stays in *st for server_host_teardown (after *tun is closed: an
// attached TUN cannot be deleted).
[[nodiscard]] int server_host_start(const ServerConfig &cfg, ServerHostState *st, UniqueFd *tun);

}  // namespace vpn
