// What the server changes on the host, and the undoing of exactly that.
#pragma once

#include "common/common.h"
#include "server/server.h"
#include "server/state_file.h"

namespace vpn {

struct ServerHostState {
  HostChanges done;
  ServerStateOwner owner;
  // Where each change is written before it is made; not open: nowhere (a stale run's
  // changes being undone, or a server without the host).
  ServerStateFile file;
};

// Creates (or adopts) the TUN interface with the server's addresses and, with `nat`,
// forwarding, masquerading and the MSS clamp. Prints "[server] " lines on failure.
// 0, or -1 after undoing what was done.
[[nodiscard]] int server_host_setup(const ServerConfig &cfg, ServerHostState *st);
// Undoes what st->done says, then removes the state file.
void server_host_teardown(const ServerConfig &cfg, ServerHostState *st);
// Takes the TUN's state file in server_state_dir() (refusing when a live server holds
// it, undoing first what a dead one left), server_host_setup, then opens the TUN device
// into *tun. 0, or -1 with a "[server] " line; what was done stays in *st for
// server_host_teardown (after *tun is closed: an attached TUN cannot be deleted).
// With more than one worker the TUN is made multi-queue and *tun is its first queue.
[[nodiscard]] int server_host_start(const ServerConfig &cfg, ServerHostState *st, UniqueFd *tun);
// Another queue of the multi-queue TUN server_host_start opened, non-blocking; -1.
[[nodiscard]] int server_tun_queue(const ServerConfig &cfg);

}  // namespace vpn
