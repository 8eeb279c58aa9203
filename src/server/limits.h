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

// How far a client's send queue (bytes written and not yet acknowledged) may grow before
// packets for it are dropped, from its connection's own TCP state: twice the congestion
// window, cwnd x mss, which is what one round trip carries on this path. TCP sends what
// its window allows only when as much again waits behind it (else it stays application
// limited and the window stops growing), so a long link gets the queue its speed needs,
// while a short one keeps a shallow queue and its packets a short wait. The floor lets a
// fresh connection (a window of 10 segments) reach speed and takes the bursts of a TUN
// batch (one offload read is some 50 packets at once): with 256 KiB a LAN stream lost
// 50 times as many packets to it for the same throughput. The ceiling, half the socket's
// actual send buffer, keeps a full queue from ever blocking the loop in a write. A window
// that cannot be read leaves the old rule: a quarter of the send buffer.
inline constexpr long SERVER_SEND_QUEUE_FLOOR = 1048576;
[[nodiscard]] long server_send_queue_limit(bool have_window, std::uint32_t cwnd, std::uint32_t mss, long sndbuf);
// The limit of fd (SIOCOUTQ and TCP_INFO, two calls) less what its queue holds now:
// negative when already past it; LONG_MAX when the queue or the buffer is unknown.
[[nodiscard]] long server_send_queue_room(int fd, long sndbuf);

}  // namespace vpn
