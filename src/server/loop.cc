// The event loop: one epoll over the wake-up pipe, the listening socket, the TUN device
// and every connection, and what becomes of a connection that leaves.
#include <sodium.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "server/loop.h"
#include "transport/transport.h"

namespace vpn {

namespace {

constexpr int FRAMES_PER_WAKE = 256;  // then the other descriptors get their turn

}  // namespace

// The references bind to members of the shared state, so own_shared_ must stay declared before
// sh_, and sh_ before the rest: members are initialised in the order of their declaration.
Server::Server(const ServerConfig &cfg, ServerClock clock, ServerLog log)
    : cfg_(cfg),
      clock_(clock),
      log_(log),
      own_shared_(std::make_unique<ServerShared>(cfg)),
      sh_(*own_shared_),
      pool_(sh_.pool),
      owner_(sh_.owner),
      established_(sh_.clients),
      refusals_(sh_.refusals),
      dropped_(sh_.dropped) {}

// Leaves own_shared_ empty and refers to the primary's state, so the primary must outlive this
// loop. Its ids start at an offset of its own: loop 1 begins at 17.
Server::Server(Server &primary, std::size_t index)
    : cfg_(primary.cfg_),
      clock_(primary.clock_),
      log_(primary.log_),
      sh_(primary.sh_),
      pool_(sh_.pool),
      owner_(sh_.owner),
      next_id_(ID_FIRST_CONN + index),
      established_(sh_.clients),
      refusals_(sh_.refusals),
      dropped_(sh_.dropped),
      index_(index) {}

Server::~Server() {
  peers_.clear();  // their connections first; the host set-up is loop 0's to undo
  std::vector<std::uint64_t> ids;
  // The ids are copied first because drop() erases from conns_, which would invalidate the
  // iterator of a direct walk.
  for (auto &kv : conns_) ids.push_back(kv.first);
  for (std::uint64_t id : ids) drop(id, "server stopping");
  std::uint64_t more = 0, seconds = 0;
  bool summary = false;
  // The refusal count is common to the loops, so only loop 0 closes it, after the other loops and
  // its own connections have added their last refusals.
  if (index_ == 0) {
    std::lock_guard<std::mutex> lock(sh_.refusals_mu);
    summary = refusals_.close(now_ms(), &more, &seconds);
  }
  if (summary) log_more_refused(more, seconds);
  sodium_memzero(tun_buf_.get(), TUN_BUF_SIZE);  // the last packets read from the TUN, in the clear
  tun_coalescer_free(&tun_tx_);
  tun_.close();  // an attached TUN cannot be deleted
  server_host_teardown(cfg_, &host_);
}

// Takes ownership of both descriptors even when it fails: they are already in the members by then
// and are closed with the server.
int Server::attach(const std::uint8_t key[HS_KEY_LEN], UniqueFd listen, UniqueFd tun) {
  std::memcpy(key_.data(), key, HS_KEY_LEN);
  listen_ = std::move(listen);
  tun_ = std::move(tun);
  tun_reader_init(&tun_rx_, tun_.get(), std::span<std::uint8_t>(tun_buf_.get(), TUN_BUF_SIZE));
  tun_coalescer_free(&tun_tx_);
  (void)tun_coalescer_init(&tun_tx_, tun_.get());  // without its room every packet is written at once
  prepare_listener();
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return -1;
  if (index_ == 0) stop_fd_ = signals_.wake_fd();
  // A loop other than 0 watches the pipe only if stop_fd_ was set before this call; at -1 the
  // watch is skipped without an error.
  if (stop_fd_ >= 0 && watch(stop_fd_, ID_WAKE) != 0) return -1;
  if (watch(listen_.get(), ID_LISTEN) != 0 || watch(tun_.get(), ID_TUN) != 0) return -1;
  set_connection_budget(server_connection_budget());  // what is open by now is the server's own
  return 0;
}

// Level-triggered, so input left unread is reported again at the next wait. The event carries an
// id and not a pointer, so one that arrives for a connection already dropped finds nothing in
// conns_.
int Server::watch(int fd, std::uint64_t id) {
  struct epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
}

int Server::run() {
  start_peers();
  int rc = loop_until_stopped();
  // Called even when this loop has failed, so the others are stopped either way; a failure in one
  // of them also makes the result 1.
  if (stop_peers()) rc = 1;
  if (rc != 0) return 1;
  log_.info("stopping: %zu client(s) connected", established_.load());
  return 0;
}

int Server::loop_until_stopped() {
  while (!StopSignals::requested() && !tun_failed_ && !sh_.stop) {
    // Waiting frames in a backlog allow no sleep. Pending handshakes need their deadline checked
    // often, and an idle loop still has to wake for the timers that run once a second.
    int timeout = !backlog_.empty() ? 0 : pending_.size() > 0 ? 200 : 1000;
    if (step(timeout) != 0) return 1;
  }
  return tun_failed_ ? 1 : 0;
}

int Server::step(int timeout_ms) {
  struct epoll_event events[64];
  int n = epoll_wait(epoll_.get(), events, 64, timeout_ms);
  if (n < 0) {
    // A signal cut the wait short: the backlog and the timers are left to the next pass, and the
    // caller checks for a stop before it.
    if (errno == EINTR) return 0;
    log_.warn("epoll_wait: %s", std::strerror(errno));
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    std::uint64_t id = events[i].data.u64;
    if (id == ID_WAKE) {
      signals_.drain();
    } else if (id == ID_LISTEN) {
      accept_all();
    } else if (id == ID_TUN) {
      tun_batch();
    } else if (id == ID_INBOX) {
      deliver_inbox();
    } else {
      auto it = conns_.find(id);  // may be gone: dropped earlier in this batch
      if (it != conns_.end()) on_readable(*it->second, events[i].events);
    }
  }
  std::vector<std::uint64_t> again;
  // Taken out of the member first, because reading may put the same id back into backlog_ while
  // this loop walks the list.
  again.swap(backlog_);
  for (std::uint64_t id : again) {
    auto it = conns_.find(id);
    if (it != conns_.end()) on_readable(*it->second, 0);
  }
  tun_coalescer_flush(&tun_tx_);
  const std::uint64_t ms = now_ms();
  resume_accepting(ms);
  expire_handshakes(ms);
  summarise_refusals(ms);
  // The rules in whole seconds walk every client: once a second, not at every wake-up,
  // which a flood makes thousands of times a second.
  if (ms / 1000 != timers_second_) {
    // At 7999 ms the second is 7 and at 8000 ms it is 8, so the timers run on the first pass after
    // the change, however many passes follow within it.
    timers_second_ = ms / 1000;
    timers();
  }
  return 0;
}

void Server::on_readable(Conn &c, std::uint32_t events) {
  // The connection may be destroyed in here, so c must not be used afterwards. The TUN write still
  // has to follow, for the packets read before the drop.
  read_frames(c, events);
  tun_write_batch();
}

void Server::read_frames(Conn &c, std::uint32_t events) {
  // Copied because handshake() and data_frame() can drop the connection and leave c dangling; the
  // lookups by id after them tell whether it is still there.
  const std::uint64_t id = c.id;
  for (int i = 0; i < FRAMES_PER_WAKE; ++i) {
    std::uint8_t type = 0;
    std::size_t len = 0;
    const std::uint8_t *payload = nullptr;
    int r = net_recv_frame_view(c.fd.get(), c.rbuf.get(), &c.rstart, &c.fill, c.rcap, &type, &payload, &len);
    if (r == -2) {
      // Data is read before a hang-up counts, so frames sent just ahead of the close are still
      // handled.
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) drop(id, "connection closed");
      return;
    }
    if (r == -1) return drop(id, "connection closed");
    if (r == -3) return drop(id, "bad frame stream");
    if (!c.established) {
      handshake(c, type, payload, len);
      if (conns_.find(id) == conns_.end()) return;
      // The loop then goes on in the larger buffer with any frames that came in the same read as
      // the request.
      if (c.established) grow_rbuf(c);
      continue;
    }
    if (type == FRAME_TYPE_HANDSHAKE) continue;  // the client's own rule: ignored once up
    if (type != FRAME_TYPE_DATA || len > DC_MAX_PACKET)
      return drop(id, "bad frame type=" + std::to_string(type) + " len=" + std::to_string(len));
    data_frame(c, payload, len);
    if (conns_.find(id) == conns_.end()) return;
  }
  // Reached only when the frame count ran out. A connection can be served twice in one step, by
  // its event and from the backlog, so the id is looked up to keep it listed once.
  if (std::find(backlog_.begin(), backlog_.end(), id) == backlog_.end()) backlog_.push_back(id);
}

std::vector<std::string> Server::pool_keys(const Conn &c) const {
  std::vector<std::string> keys;
  // The prefixes keep the two kinds apart: a session id "ab" and a host "ab" give different keys.
  // With both empty the list is empty.
  if (!c.session_id.empty()) keys.push_back("sid:" + c.session_id);
  if (!c.peer_host.empty()) keys.push_back("host:" + c.peer_host);
  return keys;
}

void Server::drop(std::uint64_t id, const std::string &why) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn &c = *it->second;
  if (c.established) {
    log_.info("dropped client %s (%s): %s", c.peer.c_str(), ip4_of(c.pool_index).c_str(), why.c_str());
    // Cleared before the address is released: once it is back in the pool another loop may give it
    // out, and a later clear would wipe the new owner's id.
    owner_[static_cast<std::size_t>(c.pool_index)] = 0;
  } else {
    log_refusal(c, why);
    pending_.remove(id);
  }
  // Seat and address are checked on their own, not through established, since a handshake that
  // fails halfway may already hold either.
  if (c.seated) --established_;
  if (c.pool_index >= 0) release_address(c);
  sessions_.release(c.slot);
  (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  // An established client's frames are opened in this buffer, so it is wiped before the erase
  // frees it. The erase comes last, as c is gone after it.
  sodium_memzero(c.rbuf.get(), c.rcap);
  conns_.erase(it);
}

void Server::grow_rbuf(Conn &c) {
  if (c.rcap >= SERVER_RBUF_CLIENT) return;
  std::unique_ptr<std::uint8_t[]> big(new std::uint8_t[SERVER_RBUF_CLIENT]);
  // With rstart 300 and fill 500, the 200 unread bytes move to the front of the new buffer. They
  // always fit, since the old one is smaller.
  const std::size_t rest = c.fill - c.rstart;  // what came right behind the request
  std::memcpy(big.get(), c.rbuf.get() + c.rstart, rest);
  sodium_memzero(c.rbuf.get(), c.rcap);
  c.rbuf = std::move(big);
  c.rcap = SERVER_RBUF_CLIENT;
  c.rstart = 0;
  c.fill = rest;
}

void Server::log_refusal(const Conn &c, const std::string &why) {
  const std::uint64_t ms = now_ms();
  // Takes refusals_mu itself, so it must be called before the lock below: the mutex is not
  // recursive.
  summarise_refusals(ms);  // the last window's count comes before the next window's lines
  bool line = false;
  {
    std::lock_guard<std::mutex> lock(sh_.refusals_mu);
    line = refusals_.note(ms);
  }
  if (line) log_.warn("handshake refused from %s: %s", c.peer.c_str(), why.c_str());
}

void Server::summarise_refusals(std::uint64_t ms) {
  std::uint64_t more = 0, seconds = 0;
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(sh_.refusals_mu);
    due = refusals_.due(ms, &more, &seconds);
  }
  // Logged after the lock is released, so other loops do not wait on the output. due() closes the
  // window it reports, so only one loop prints it.
  if (due) log_more_refused(more, seconds);
}

void Server::log_more_refused(std::uint64_t more, std::uint64_t seconds) {
  log_.warn("%llu more refused in the last %llu s", static_cast<unsigned long long>(more),
            static_cast<unsigned long long>(seconds));
}

}  // namespace vpn
