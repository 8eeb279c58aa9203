// The packet path: what a client sends goes to the TUN device when it is a whole IP
// packet from the client's own addresses; what the TUN device gives goes to the client
// holding the destination address.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <span>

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
  (void)tun_write(self->tun_.get(), std::span<const std::uint8_t>(msg, len));
  return 0;
}

void Server::data_frame(Conn &c, const std::uint8_t *payload, std::size_t len) {
  RxContext ctx{this, &c};
  if (dc_endpoint_receive(&sessions_.endpoint(c.slot), payload, len, now_s(), on_client_packet, &ctx) != 0)
    return drop(c.id, "data packet rejected");
  sessions_.set_authenticated(c.slot);
}

int Server::send_frame(const std::uint8_t *packet, std::size_t len, void *arg) {
  const Conn *c = static_cast<const Conn *>(arg);
  return net_send_frame(c->fd.get(), FRAME_TYPE_DATA, packet, len);
}

void Server::send_to_client(Conn &c, const std::uint8_t *msg, std::size_t len) {
  // A client that does not read must not stall the others: past a quarter of its send
  // buffer, packets for it are dropped like on any congested link.
  int outq = 0;
  if (c.sndbuf > 0 && ioctl(c.fd.get(), SIOCOUTQ, &outq) == 0 && outq > c.sndbuf / 4) return;
  if (sessions_.send(c.slot, msg, len, send_frame, &c) != 0) drop(c.id, "send failed");
}

void Server::tun_batch() {
  for (int i = 0; i < TUN_BATCH; ++i) {
    std::size_t n = 0;
    int r = tun_read(tun_.get(), std::span<std::uint8_t>(tun_buf_.get(), TUN_BUF_SIZE), &n);
    if (r == -2) return;
    if (r != 0) {
      log_.warn("TUN read error");
      tun_failed_ = true;
      return;
    }
    const std::uint8_t *p = tun_buf_.get();
    int index = -1;
    if (n >= 20 && (p[0] >> 4) == 4) {
      index = pool_.index_of4(ipv4_at(p + 16));
    } else if (n >= 40 && (p[0] >> 4) == 6 && cfg_.has_subnet6) {
      index = pool_.index_of6(cfg_.subnet6, p + 24);
    }
    if (index < 0) continue;
    std::uint64_t id = owner_[static_cast<std::size_t>(index)];
    if (id == 0 || hand_off(id, p, n)) continue;
    auto it = conns_.find(id);
    if (it != conns_.end()) send_to_client(*it->second, p, n);
  }
}

}  // namespace vpn
