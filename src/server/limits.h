// How many connections the server may hold: what the descriptor limit leaves, and how
// much of it waiting handshakes may take beside the clients.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn {

// Descriptors kept back for what the server opens besides connections: the commands that
// undo its host changes, the files they read.
inline constexpr std::size_t SERVER_FD_RESERVE = 16;
inline constexpr std::size_t SERVER_PENDING_MAX = 1024;
inline constexpr std::size_t SERVER_PENDING_MIN = 16;

// Raises the soft descriptor limit to the hard one. The soft limit now, 0 when unknown.
std::uint64_t server_raise_fd_limit();
// The soft limit less the descriptors open now and the reserve; 0 when nothing is left.
[[nodiscard]] std::size_t server_connection_budget();

struct PendingBounds {
  std::size_t total;
  std::size_t per_source;
};

// Waiting handshakes may take what max_clients clients leave of the budget, within
// SERVER_PENDING_MIN and SERVER_PENDING_MAX but never more than the budget; one source may
// hold half of them, so it can never push out another source's.
[[nodiscard]] PendingBounds server_pending_bounds(std::size_t budget, std::size_t max_clients);

}  // namespace vpn
