// Many tunnels into one vpn_server from one process, for bench/server-scale: N sessions, each
// pushing a bounded flow of 1280-byte UDP packets through the server as fast as the server
// takes them.
//
//   scale_load --server IP:PORT --key FILE --clients N --bytes B --to IP [--threads T]
//
// Every session connects and completes its handshake first (desired_ip=auto); then all start
// at once and each sends B bytes of IP packets (from its assigned address to IP, UDP port 9)
// sealed as the client seals them. T threads share the sessions, so the load is not what
// limits the server. Prints one line:
//   "load: C clients, S bytes sent in T s, X Gbit/s"
// Exit 0 when every session sent its share, 1 otherwise.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "datachannel/datachannel.h"
#include "handshake/handshake.h"
#include "server/test_client.h"
#include "transport/transport.h"

using namespace vpn;

namespace {

constexpr std::size_t PACKET = 1280;
constexpr std::size_t BATCH = 32;  // packets sealed per refill of a session's output

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Flow {
  UniqueFd sock;
  TestSession hs;
  std::uint8_t packet[PACKET] = {};
  std::string out;  // framed bytes not yet sent
  std::size_t sent_at = 0;
  std::uint64_t left = 0;  // packet bytes still to seal
  std::uint64_t sent = 0;  // packet bytes sealed and fully written
  bool failed = false;
};

bool open_flow(const std::string &host, std::uint16_t port, const std::uint8_t *key, const char *to,
               std::uint64_t bytes, Flow *f) {
  f->sock.reset(net_connect(host.c_str(), port));
  if (!f->sock) return false;
  (void)net_set_nodelay(f->sock.get());
  (void)net_set_recv_timeout(f->sock.get(), 10000);
  std::string why;
  const std::string conf = "server=" + host + ":" + std::to_string(port) + "\ndesired_ip=auto\n";
  if (test_client_send_request(f->sock.get(), key, conf, &f->hs, &why) != 0 ||
      test_client_read_response(f->sock.get(), key, &f->hs, &why) != 0) {
    std::fprintf(stderr, "load: handshake: %s\n", why.c_str());
    return false;
  }
  if (!test_client_udp_packet(f->hs.assigned_ip, to, PACKET, f->packet)) return false;
  f->left = bytes;
  return true;
}

// Seals and writes the flows' packets until each has sent its share.
void pump(std::vector<Flow *> flows) {
  std::vector<pollfd> p(flows.size());
  std::uint8_t sink[16384];
  for (;;) {
    std::size_t active = 0;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      Flow *f = flows[i];
      p[i] = {f->sock.get(), POLLIN, 0};
      if (f->failed || (f->left == 0 && f->sent_at == f->out.size())) continue;
      p[i].events |= POLLOUT;
      ++active;
    }
    if (active == 0) return;
    if (poll(p.data(), p.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      Flow *f = flows[i];
      if ((p[i].revents & POLLIN) != 0) (void)recv(f->sock.get(), sink, sizeof sink, MSG_DONTWAIT);
      if ((p[i].revents & (POLLERR | POLLHUP)) != 0) f->failed = true;
      if ((p[i].revents & POLLOUT) == 0 || f->failed) continue;
      for (;;) {
        if (f->sent_at == f->out.size()) {
          f->out.clear();
          f->sent_at = 0;
          for (std::size_t k = 0; k < BATCH && f->left > 0; ++k) {
            if (dc_send_message(f->hs.c2s.data(), f->packet, PACKET, test_client_append_data_frame, &f->out) != 0) {
              f->failed = true;
              break;
            }
            f->left -= f->left < PACKET ? f->left : PACKET;
            f->sent += PACKET;
          }
          if (f->out.empty()) break;
        }
        const ssize_t w = send(f->sock.get(), f->out.data() + f->sent_at, f->out.size() - f->sent_at,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) f->failed = true;
          break;
        }
        f->sent_at += static_cast<std::size_t>(w);
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  std::string server, key_path, to;
  long clients = 0, threads = 4;
  unsigned long long bytes = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--server") server = argv[i + 1];
    else if (a == "--key") key_path = argv[i + 1];
    else if (a == "--to") to = argv[i + 1];
    else if (a == "--clients") clients = std::strtol(argv[i + 1], nullptr, 10);
    else if (a == "--threads") threads = std::strtol(argv[i + 1], nullptr, 10);
    else if (a == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const std::size_t colon = server.rfind(':');
  std::uint8_t key[HS_KEY_LEN];
  if (colon == std::string::npos || key_path.empty() || to.empty() || clients <= 0 || clients > 10000 ||
      threads <= 0 || threads > 256 || bytes == 0 || hs_init() != 0 || dc_init() != 0 ||
      hs_load_key_file(key_path.c_str(), key) != 0) {
    std::fprintf(stderr, "usage: scale_load --server IP:PORT --key FILE --clients N --bytes B --to IP [--threads T]\n");
    return 1;
  }
  const std::string host = server.substr(0, colon);
  const auto port = static_cast<std::uint16_t>(std::strtoul(server.c_str() + colon + 1, nullptr, 10));
  std::vector<Flow> flows(static_cast<std::size_t>(clients));
  for (auto &f : flows) {
    if (!open_flow(host, port, key, to.c_str(), bytes, &f)) {
      std::fprintf(stderr, "load: a session could not be opened\n");
      return 1;
    }
  }
  std::vector<std::vector<Flow *>> share(static_cast<std::size_t>(threads));
  for (std::size_t i = 0; i < flows.size(); ++i) share[i % share.size()].push_back(&flows[i]);
  const double t0 = now_s();
  std::vector<std::thread> pool;
  for (auto &s : share)
    if (!s.empty()) pool.emplace_back(pump, s);
  for (auto &t : pool) t.join();
  const double secs = now_s() - t0;
  std::uint64_t total = 0;
  bool ok = true;
  for (const auto &f : flows) {
    total += f.sent;
    ok = ok && !f.failed;
  }
  std::printf("load: %ld clients, %llu bytes sent in %.3f s, %.3f Gbit/s\n", clients,
              static_cast<unsigned long long>(total), secs, static_cast<double>(total) * 8 / secs / 1e9);
  return ok ? 0 : 1;
}
