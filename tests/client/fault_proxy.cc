// A TCP relay between vpn_client and vpn_server for the end-to-end cases of a server that
// misbehaves once the tunnel carries data:
//
//   fault_proxy LISTEN_IP:PORT UPSTREAM_IP:PORT MODE [--seconds S]
//
// The first connection is relayed both ways, frame by frame from the server's side, until
// the server has sent its handshake response and one data frame; then, instead of the next
// frame, the relay sends the client what MODE names:
//   garbage     bytes whose length field no frame can have (0xffffffff)
//   oversize    the header of a frame of 4097 payload bytes (one more than the largest)
//   type3       a well-formed frame of type 3
//   type2_1454  a type-2 frame of 1454 payload bytes
//   close       nothing: both connections are closed (the data frame just went out)
// and stops relaying that connection. Every later connection is relayed unchanged, so a
// client that recovers gets a working tunnel. Prints "listening on ..." once ready and
// "fault sent: MODE" when it did its one fault. Ends after S seconds (default 120).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

bool parse_addr(const char *text, sockaddr_in *out) {
  std::string s = text;
  const std::size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<std::uint16_t>(std::strtoul(s.c_str() + colon + 1, nullptr, 10)));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

bool send_all(int fd, const std::uint8_t *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::vector<std::uint8_t> frame(std::uint32_t length_field, std::uint8_t type, std::size_t payload) {
  std::vector<std::uint8_t> f(5 + payload, 0x5a);
  f[0] = static_cast<std::uint8_t>(length_field >> 24);
  f[1] = static_cast<std::uint8_t>(length_field >> 16);
  f[2] = static_cast<std::uint8_t>(length_field >> 8);
  f[3] = static_cast<std::uint8_t>(length_field);
  f[4] = type;
  return f;
}

// What the relay sends in place of the server's next frame; empty for "close".
bool fault_bytes(const std::string &mode, std::vector<std::uint8_t> *out) {
  if (mode == "garbage") {
    *out = {0xff, 0xff, 0xff, 0xff, 'g', 'a', 'r', 'b', 'a', 'g', 'e'};
  } else if (mode == "oversize") {
    *out = frame(4098, 2, 0);  // the header alone: the reader must refuse it before the body
  } else if (mode == "type3") {
    *out = frame(17, 3, 16);
  } else if (mode == "type2_1454") {
    *out = frame(1455, 2, 1454);
  } else if (mode == "close") {
    out->clear();
  } else {
    return false;
  }
  return true;
}

struct Pair {
  int client = -1, server = -1;
  bool faulty = false;                // the one connection that gets the fault
  bool handshake_seen = false;        // the server's first frame went through
  std::vector<std::uint8_t> from_server;  // bytes of the server's stream not yet relayed
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// Relays whole frames of the server's stream; true while the pair lives on.
bool relay_server_frames(Pair *p, const std::string &mode) {
  std::size_t at = 0;
  auto &b = p->from_server;
  while (b.size() - at >= 5) {
    const std::uint32_t len = (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                              (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
    if (len == 0 || len > 4097 || b.size() - at < 4 + std::size_t{len}) break;
    const std::uint8_t type = b[at + 4];
    if (!send_all(p->client, b.data() + at, 4 + std::size_t{len})) return false;
    at += 4 + std::size_t{len};
    if (!p->faulty) continue;
    if (!p->handshake_seen) {
      p->handshake_seen = true;
    } else if (type == 2) {
      std::vector<std::uint8_t> f;
      (void)fault_bytes(mode, &f);
      if (!f.empty()) (void)send_all(p->client, f.data(), f.size());
      std::printf("fault sent: %s\n", mode.c_str());
      return false;
    }
  }
  b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
  // A stream the relay cannot frame is passed on as it is.
  if (b.size() >= 5) {
    const std::uint32_t len = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                              (std::uint32_t{b[2]} << 8) | b[3];
    if (len == 0 || len > 4097) {
      if (!send_all(p->client, b.data(), b.size())) return false;
      b.clear();
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in listen_at{}, upstream{};
  std::vector<std::uint8_t> probe;
  long seconds = 120;
  if (argc == 6 && std::strcmp(argv[4], "--seconds") == 0) seconds = std::strtol(argv[5], nullptr, 10);
  if ((argc != 4 && argc != 6) || !parse_addr(argv[1], &listen_at) || !parse_addr(argv[2], &upstream) ||
      !fault_bytes(argv[3], &probe) || seconds <= 0 || seconds > 3600) {
    std::fprintf(stderr,
                 "usage: fault_proxy LISTEN_IP:PORT UPSTREAM_IP:PORT garbage|oversize|type3|type2_1454|close "
                 "[--seconds S]\n");
    return 1;
  }
  const std::string mode = argv[3];
  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (ls < 0 || setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(ls, reinterpret_cast<sockaddr *>(&listen_at), sizeof listen_at) != 0 || listen(ls, 16) != 0) {
    std::perror("fault_proxy: listen");
    return 1;
  }
  std::printf("listening on %s\n", argv[1]);
  std::vector<std::unique_ptr<Pair>> pairs;
  bool fault_given = false;
  const std::uint64_t end = now_ms() + static_cast<std::uint64_t>(seconds) * 1000u;
  while (now_ms() < end) {
    std::vector<pollfd> pf{{ls, POLLIN, 0}};
    for (auto &p : pairs) {
      pf.push_back({p->client, POLLIN, 0});
      pf.push_back({p->server, POLLIN, 0});
    }
    if (poll(pf.data(), pf.size(), 200) <= 0) continue;
    const std::size_t polled = pairs.size();  // a pair accepted below is polled next time
    if (pf[0].revents & POLLIN) {
      auto p = std::make_unique<Pair>();
      p->client = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      p->server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (p->client >= 0 && p->server >= 0 &&
          connect(p->server, reinterpret_cast<sockaddr *>(&upstream), sizeof upstream) == 0) {
        (void)setsockopt(p->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        (void)setsockopt(p->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        p->faulty = !fault_given;
        fault_given = true;
        pairs.push_back(std::move(p));
      }
    }
    std::vector<std::unique_ptr<Pair>> alive;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      Pair *p = pairs[i].get();
      const short rc = i < polled ? pf[1 + 2 * i].revents : 0, rs = i < polled ? pf[2 + 2 * i].revents : 0;
      bool ok = true;
      std::uint8_t buf[65536];
      if (ok && rc != 0) {
        const ssize_t n = recv(p->client, buf, sizeof buf, 0);
        ok = n > 0 && send_all(p->server, buf, static_cast<std::size_t>(n));
      }
      if (ok && rs != 0) {
        const ssize_t n = recv(p->server, buf, sizeof buf, 0);
        if (n > 0) {
          p->from_server.insert(p->from_server.end(), buf, buf + n);
          ok = relay_server_frames(p, mode);
        } else {
          ok = false;
        }
      }
      if (ok) alive.push_back(std::move(pairs[i]));
    }
    pairs.swap(alive);
  }
  close(ls);
  return 0;
}
