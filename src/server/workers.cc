// More than one event loop: loop 0 owns the host set-up and the shared state, loops
// 1..N-1 run on threads of their own. A connection stays with the loop that accepted it;
// a packet one loop reads from its TUN queue for another loop's client goes to that
// loop's inbox, so only a connection's own thread ever writes to it.
#include <sodium.h>

#include <cstring>

#include "server/loop.h"

namespace vpn {

int Server::add_loop(UniqueFd listen, UniqueFd tun) {
  // Ids tell the loops apart (loop k's are ID_FIRST_CONN + k modulo the loops): none may be out yet.
  if (index_ != 0 || next_id_ != ID_FIRST_CONN) return -1;
  if (!inbox_) {
    inbox_ = std::make_unique<ServerInbox>();
    if (inbox_->wake_fd() < 0 || watch(inbox_->wake_fd(), ID_INBOX) != 0) return -1;
    sh_.inboxes.push_back(inbox_.get());
  }
  std::unique_ptr<Server> peer(new Server(*this, loops()));
  peer->stop_fd_ = stop_fd_;
  peer->inbox_ = std::make_unique<ServerInbox>();
  if (peer->inbox_->wake_fd() < 0 || peer->attach(key_.data(), std::move(listen), std::move(tun)) != 0 ||
      peer->watch(peer->inbox_->wake_fd(), ID_INBOX) != 0)
    return -1;
  sh_.inboxes.push_back(peer->inbox_.get());
  peers_.push_back(std::move(peer));
  workers_ = loops();
  for (auto &p : peers_) p->workers_ = workers_;
  return 0;
}

int Server::loop_of(std::uint32_t ip4) const {
  int index = pool_.index_of4(ip4);
  if (index < 0) return -1;
  std::uint64_t id = owner_[static_cast<std::size_t>(index)];
  if (id == 0) return -1;
  return static_cast<int>((id - ID_FIRST_CONN) % workers_);
}

void Server::request_stop() {
  sh_.stop = true;
  for (ServerInbox *in : sh_.inboxes) in->kick();
}

bool Server::hand_off(std::uint64_t id, const std::uint8_t *p, std::size_t n) {
  if (workers_ == 1) return false;
  const std::size_t to = (id - ID_FIRST_CONN) % workers_;
  if (to == index_) return false;
  if (!sh_.inboxes[to]->push(id, p, n)) ++sh_.inbox_dropped;
  return true;
}

void Server::deliver_inbox() {
  inbox_->take(&inbox_batch_);
  for (ServerInbox::Packet &p : inbox_batch_) {
    auto it = conns_.find(p.conn);  // may have left since
    if (it != conns_.end()) send_to_client(*it->second, p.bytes.data(), p.bytes.size());
    sodium_memzero(p.bytes.data(), p.bytes.size());
  }
  inbox_batch_.clear();
}

void Server::start_peers() {
  for (auto &p : peers_) {
    Server *peer = p.get();
    threads_.emplace_back([peer] {
      if (peer->loop_until_stopped() != 0) peer->tun_failed_ = true;
      peer->request_stop();  // whatever ended this loop ends the others
    });
  }
}

bool Server::stop_peers() {
  if (threads_.empty()) return false;
  request_stop();
  for (std::thread &t : threads_) t.join();
  threads_.clear();
  bool failed = false;
  for (auto &p : peers_) failed = failed || p->tun_failed_;
  return failed;
}

}  // namespace vpn
