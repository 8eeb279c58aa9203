// The packet path: what a client sends goes to the TUN device when it is a whole IP
// packet from the client's own addresses; what the TUN device gives goes to the client
// holding the destination address.
#include <cstring>
#include <span>
#include <vector>

#include "hostnet/hostnet.h"
#include "server/loop.h"
#include "transport/transport.h"

namespace vpn {

namespace {

constexpr int TUN_BATCH = 256;

std::uint32_t ipv4_at(const std::uint8_t *p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

int Server::on_client_packet(std::size_t, const std::uint8_t *msg, std::size_t len, void *arg) {
  auto *ctx = static_cast<RxContext *>(arg);
  Server *self = ctx->self;
  const auto index = static_cast<std::size_t>(ctx->conn->pool_index);
  // Only whole IP packets reach the TUN, and only from the client's own addresses:
  // anything else would let it pose as another client or as the server.
  std::uint8_t own6[16];
  if (self->cfg_.has_subnet6) self->pool_.ip6(self->cfg_.subnet6, index, own6);
  ClientPacketVerdict v =
      server_check_client_packet(msg, len, self->pool_.ip4(index), self->cfg_.has_subnet6 ? own6 : nullptr);
  if (v != CLIENT_PACKET_OK) {
    ++self->dropped_[v];
    return 0;  // dropped, but the connection stays
  }
  // The answer to our own probe: the host never asked for it.
  if (server_is_probe_answer(msg, len, self->pool_.server_ip4())) return 0;
  tun_coalescer_add(&self->tun_tx_, std::span<const std::uint8_t>(msg, len));
  return 0;
}

void Server::tun_write_batch() { tun_coalescer_flush(&tun_tx_); }

void Server::data_frame(Conn &c, const std::uint8_t *payload, std::size_t len) {
  RxContext ctx{this, &c};
  if (dc_endpoint_receive(&sessions_.endpoint(c.slot), payload, len, now_s(), on_client_packet, &ctx) != 0)
    return drop(c.id, "data packet rejected");
  sessions_.set_authenticated(c.slot);
}

namespace {

struct ArenaTarget {
  std::uint8_t *arena;
  std::size_t *used;
  std::size_t size;
  Conn *conn;
};

}  // namespace

int Server::arena_frame(const std::uint8_t *packet, std::size_t len, void *arg) {
  auto *t = static_cast<ArenaTarget *>(arg);
  const std::size_t n = FRAME_HEADER_LEN + len;
  if (len > FRAME_MAX_PAYLOAD || t->size - *t->used < n) return -1;
  std::uint8_t *f = t->arena + *t->used;
  net_frame_header(f, FRAME_TYPE_DATA, len);
  std::memcpy(f + FRAME_HEADER_LEN, packet, len);
  *t->used += n;
  // Frames of one client that lie side by side are one entry of its gather list.
  std::vector<struct iovec> &out = t->conn->out;
  if (!out.empty() && static_cast<std::uint8_t *>(out.back().iov_base) + out.back().iov_len == f)
    out.back().iov_len += n;
  else
    out.push_back({f, n});
  t->conn->out_bytes += n;
  return 0;
}

void Server::queue_to_client(Conn &c, const std::uint8_t *msg, std::size_t len) {
  if (c.out_batch != batch_id_) {
    // The queue check once per batch, and what the batch adds counted on top of it.
    c.out_batch = batch_id_;
    c.out.clear();
    c.out_bytes = 0;
    c.out_room = server_send_queue_room(c.fd.get(), c.sndbuf);
    batch_conns_.push_back(c.id);
  }
  // A client that does not read must not stall the others: past its limit, packets for it
  // are dropped like on any congested link.
  if (static_cast<long>(c.out_bytes) > c.out_room) return;
  ArenaTarget t{arena_.get(), &arena_used_, ARENA_SIZE, &c};
  if (sessions_.send(c.slot, msg, len, arena_frame, &t) != 0) drop(c.id, "send failed");
}

void Server::flush_clients() {
  for (std::uint64_t id : batch_conns_) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn &c = *it->second;
    std::vector<struct iovec> out;
    out.swap(c.out);
    c.out_bytes = 0;
    if (!out.empty() && net_send_gather(c.fd.get(), out.data(), out.size(), nullptr) != 0) {
      drop(id, "send failed");
      continue;
    }
    out.clear();
    c.out.swap(out);  // keeps its storage for the next batch
  }
  batch_conns_.clear();
  arena_used_ = 0;
  ++batch_id_;
}

void Server::send_to_client(Conn &c, const std::uint8_t *msg, std::size_t len) {
  queue_to_client(c, msg, len);
  flush_clients();
}

void Server::tun_batch() {
  int read = 0;
  while (read < TUN_BATCH) {
    // As many packets as the arena surely holds the frames of; then they go out.
    bool drained = false;
    while (read < TUN_BATCH && ARENA_SIZE - arena_used_ >= ARENA_ROOM) {
      int r = tun_reader_read(&tun_rx_);
      if (r == -2) {
        drained = true;
        break;
      }
      if (r != 0) {
        log_.warn("TUN read error");
        tun_failed_ = true;
        flush_clients();
        return;
      }
      ++read;
      // Every packet of the read: one, or the segments cut from a super-packet.
      const std::uint8_t *p = nullptr;
      std::size_t n = 0;
      while (tun_reader_next(&tun_rx_, &p, &n) == 1) route_from_tun(p, n);
    }
    flush_clients();
    if (drained) return;
  }
}

void Server::route_from_tun(const std::uint8_t *p, std::size_t n) {
  int index = -1;
  if (n >= 20 && (p[0] >> 4) == 4) {
    index = pool_.index_of4(ipv4_at(p + 16));
  } else if (n >= 40 && (p[0] >> 4) == 6 && cfg_.has_subnet6) {
    index = pool_.index_of6(cfg_.subnet6, p + 24);
  }
  if (index < 0) return;
  std::uint64_t id = owner_[static_cast<std::size_t>(index)];
  if (id == 0 || hand_off(id, p, n)) return;  // another loop's client: to its inbox
  // The arena holds this packet's frames, or what it holds goes out first (a read cut
  // into many small segments can give more than ARENA_ROOM).
  if (ARENA_SIZE - arena_used_ < (n / DC_MAX_FRAGMENT + 1) * (FRAME_HEADER_LEN + DC_MAX_PACKET)) flush_clients();
  auto it = conns_.find(id);
  if (it != conns_.end()) queue_to_client(*it->second, p, n);
}

}  // namespace vpn
