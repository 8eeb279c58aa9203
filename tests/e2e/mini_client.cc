// A small client for the end-to-end tests, built from the same libraries as the real
// one: it sends client.conf + "protocol_minor=1" + "eph_pub_c=..." as its request,
// checks the response the way the client does, puts the assigned address on a TUN of
// its own and carries packets both ways for a while.
//
//   mini_client [--replay] --conf client.conf --key FILE --tun NAME [--seconds N] [--burst N --burst-to IP]
// --replay (first argument) sends the handshake packet again on a second connection right
// after the handshake and fails (exit 4) when the server answers it.
//
// --burst writes, right after the tunnel is up and in one send, N empty type-1 frames
// (ignored by an established peer) followed by one data frame carrying a UDP packet to IP.
//
// Exit: 0 ran for N seconds; 2 handshake failed or refused; 3 connection lost while
// running; 1 anything else.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sodium.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/common.h"
#include "datachannel/datachannel.h"
#include "handshake/handshake.h"
#include "hostnet/hostnet.h"
#include "server/server.h"
#include "server/test_client.h"
#include "transport/transport.h"

using namespace vpn;

namespace {

std::atomic<int> g_stop{0};
void on_signal(int) { g_stop.store(1); }

struct Rx {
  int tun;
  int delivered;
};

int to_tun(std::size_t, const std::uint8_t *msg, std::size_t len, void *arg) {
  auto *rx = static_cast<Rx *>(arg);
  ++rx->delivered;
  if (len >= 1 && len <= 65535) (void)tun_write(rx->tun, std::span<const std::uint8_t>(msg, len));
  return 0;
}

int to_socket(const std::uint8_t *packet, std::size_t len, void *arg) {
  return net_send_frame(*static_cast<int *>(arg), FRAME_TYPE_DATA, packet, len);
}

bool read_file(const char *path, std::string *out) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() < 1048576) out->append(buf, n);
  std::fclose(f);
  return true;
}

struct Session {
  UniqueFd sock;
  TestSession hs;
  std::string host;
  std::uint16_t port = 0;
};

int handshake(const std::uint8_t *key, const std::string &conf, Session *s) {
  char host[HS_SERVER_HOST_MAX];
  std::uint16_t port = 0;
  if (hs_message_server_target(conf.c_str(), host, sizeof host, &port) != 0) {
    std::fprintf(stderr, "[mini] bad server in client.conf\n");
    return 1;
  }
  if (port == 0) port = SERVER_DEFAULT_PORT;
  s->host = host;
  s->port = port;
  s->sock.reset(net_connect(host, port));
  if (!s->sock) {
    std::fprintf(stderr, "[mini] cannot connect to %s:%u\n", host, port);
    return 2;
  }
  (void)net_set_nodelay(s->sock.get());
  (void)net_set_recv_timeout(s->sock.get(), 2000);
  std::string why;
  int r = test_client_send_request(s->sock.get(), key, conf, &s->hs, &why);
  if (r == 0) r = test_client_read_response(s->sock.get(), key, &s->hs, &why);
  if (r != 0) {
    std::fprintf(stderr, "[mini] %s\n", why.c_str());
    return r;
  }
  std::printf("[mini] handshake ok assigned_ip=%s assigned_ip6=%s keepalive=%llu,%llu\n", s->hs.assigned_ip,
              s->hs.assigned_ip6, static_cast<unsigned long long>(s->hs.interval),
              static_cast<unsigned long long>(s->hs.timeout));
  return 0;
}

int send_burst(Session *s, long count, const char *dst) {
  std::string wire;
  for (long i = 0; i < count; ++i) wire.append("\0\0\0\1\1", 5);
  std::uint8_t pkt[28];
  if (!test_client_udp_packet(s->hs.assigned_ip, dst, sizeof pkt, pkt) ||
      dc_send_message(s->hs.c2s.data(), pkt, sizeof pkt, test_client_append_data_frame, &wire) != 0)
    return 1;
  if (send(s->sock.get(), wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size())) return 1;
  std::printf("[mini] burst sent: %ld empty handshake frames and one data frame (%zu bytes)\n", count, wire.size());
  return 0;
}

int run(Session *s, const char *tun_name, long seconds, long burst, const char *burst_to) {
  if (tun_create(tun_name) != 0 || iface_set_mtu(tun_name, 1280) != 0 || iface_set_link(tun_name, true) != 0)
    return 1;
  if (s->hs.assigned_ip[0] != '\0' && std::strcmp(s->hs.assigned_ip, "0.0.0.0") != 0 &&
      iface_set_ipv4(tun_name, s->hs.assigned_ip, 24) != 0)
    return 1;
  if (s->hs.assigned_ip6[0] != '\0' && iface_set_ipv6(tun_name, s->hs.assigned_ip6, 64) != 0) return 1;
  UniqueFd tun(tun_open(tun_name));
  if (!tun) return 1;
  dc_endpoint ep;
  std::memset(&ep, 0, sizeof ep);
  if (dc_endpoint_init(&ep, s->hs.s2c.data()) != 0) return 1;
  std::printf("[mini] tunnel up on %s\n", tun_name);
  if (burst > 0 && send_burst(s, burst, burst_to) != 0) return 1;

  static std::uint8_t tun_buf[65536];
  std::uint8_t rbuf[8192];
  std::size_t fill = 0;
  long keepalives = 0, in = 0, out = 0;
  int rc = 0;
  int sock = s->sock.get();
  const std::time_t end = std::time(nullptr) + seconds;
  while (g_stop.load() == 0 && std::time(nullptr) < end && rc == 0) {
    struct pollfd p[2] = {{tun.get(), POLLIN, 0}, {sock, POLLIN, 0}};
    if (poll(p, 2, 200) < 0) continue;
    if (p[0].revents != 0) {
      for (int i = 0; i < 256; ++i) {
        std::size_t n = 0;
        if (tun_read(tun.get(), std::span<std::uint8_t>(tun_buf, sizeof tun_buf), &n) != 0) break;
        if (dc_send_message(s->hs.c2s.data(), tun_buf, n, to_socket, &sock) != 0) {
          rc = 3;
          break;
        }
        ++out;
      }
    }
    if (p[1].revents != 0) {
      for (int i = 0; i < 256 && rc == 0; ++i) {
        std::uint8_t type = 0;
        std::uint8_t payload[FRAME_MAX_PAYLOAD];
        std::size_t len = 0;
        int r = net_recv_frame_nonblock(sock, rbuf, &fill, sizeof rbuf, &type, payload, sizeof payload, &len);
        if (r == -2) break;
        if (r != 0 || type != FRAME_TYPE_DATA) {
          std::printf("[mini] connection lost (rc=%d)\n", r);
          rc = 3;
          break;
        }
        Rx rx{tun.get(), 0};
        if (dc_endpoint_receive(&ep, payload, len, static_cast<std::uint64_t>(std::time(nullptr)), to_tun, &rx) != 0) {
          std::printf("[mini] data packet rejected\n");
          rc = 3;
          break;
        }
        if (rx.delivered == 0) {
          if (++keepalives <= 3) std::printf("[mini] keepalive received\n");
        } else {
          in += rx.delivered;
        }
      }
    }
  }
  dc_endpoint_free(&ep);
  std::printf("[mini] done keepalives=%ld packets_in=%ld packets_out=%ld\n", keepalives, in, out);
  tun.close();
  (void)tun_delete(tun_name);
  return rc;
}

}  // namespace

// Sends the recorded handshake packet again on a new connection: 0 when the server
// closes it without an answer, 1 when it answers.
int replay(const Session &s) {
  UniqueFd fd(net_connect(s.host.c_str(), s.port));
  if (!fd) return 1;
  (void)net_set_recv_timeout(fd.get(), 3000);
  if (net_send_frame(fd.get(), FRAME_TYPE_HANDSHAKE, s.hs.request.data(), s.hs.request.size()) != 0) return 1;
  std::uint8_t resp[FRAME_MAX_PAYLOAD];
  std::uint8_t type = 0;
  std::size_t rlen = 0;
  int r = net_recv_frame(fd.get(), &type, resp, sizeof resp, &rlen);
  std::printf("[mini] replayed handshake %s\n", r == -1 ? "refused" : "answered");
  return r == -1 ? 0 : 1;
}

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char *conf_path = nullptr, *key_path = nullptr, *tun_name = "vpnc0";
  long seconds = 10;
  long burst = 0;
  const char *burst_to = nullptr;
  bool do_replay = false;
  for (int i = 1; i < argc && std::string(argv[i]) == "--replay"; i++) do_replay = true;
  for (int i = do_replay ? 2 : 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--conf") conf_path = argv[i + 1];
    else if (a == "--key") key_path = argv[i + 1];
    else if (a == "--tun") tun_name = argv[i + 1];
    else if (a == "--seconds") seconds = std::strtol(argv[i + 1], nullptr, 10);
    else if (a == "--burst") burst = std::strtol(argv[i + 1], nullptr, 10);
    else if (a == "--burst-to") burst_to = argv[i + 1];
  }
  if (conf_path == nullptr || key_path == nullptr || seconds < 0 || seconds > 3600 ||
      burst < 0 || burst > 4096 || (burst > 0 && burst_to == nullptr)) {
    std::fprintf(stderr, "usage: mini_client [--replay] --conf FILE --key FILE [--tun NAME] [--seconds N] [--burst N --burst-to IP]\n");
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);
  if (hs_init() != 0 || dc_init() != 0) return 1;
  SecretArray<32> key;
  if (hs_load_key_file(key_path, key.data()) != 0) return 1;
  std::string conf;
  if (!read_file(conf_path, &conf)) return 1;
  Session s;
  int r = handshake(key.data(), conf, &s);
  if (r != 0) return r;
  if (do_replay && replay(s) != 0) return 4;
  return run(&s, tun_name, seconds, burst, burst_to);
}
