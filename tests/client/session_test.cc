// The connect attempt: the checks on the server's response text (a table of texts), and
// the attempt against a fake server on loopback that answers in every wrong way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/run.h"
#include "client/startup.h"
#include "common/common.h"
#include "handshake/handshake.h"
#include "transport/transport.h"

using namespace vpn;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::uint8_t KEY[HS_KEY_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr const char *SID = "00112233445566778899aabbccddeeff";

std::string b64(const std::uint8_t k[32]) {
  char t[HS_KEY_BASE64_LEN + 1];
  EXPECT_EQ(hs_key_to_base64(k, t), 0);
  return t;
}

// The fields of a response report; an empty value leaves the member out.
struct Fields {
  std::string session_id = SID;
  std::string message_type = "2";
  std::string protocol_minor = "1";
  std::string eph_pub_c;  // "=" means: the client's own key
  std::string eph_pub_s;  // "=" means: the server's key
  std::string keepalive_interval = "25";
  std::string keepalive_timeout = "75";
  std::string assigned_ip = "198.18.100.2";
  std::string assigned_ip6;
};

std::string report(const Fields &f, const std::string &client_pub, const std::string &server_pub) {
  std::string t = "{\"status\":\"ok\",\"error_code\":0";
  auto num = [&](const char *n, const std::string &v) {
    if (!v.empty()) t += std::string(",\"") + n + "\":" + v;
  };
  auto str = [&](const char *n, const std::string &v, const std::string &self) {
    if (!v.empty()) t += std::string(",\"") + n + "\":\"" + (v == "=" ? self : v) + "\"";
  };
  num("protocol_minor", f.protocol_minor);
  num("message_type", f.message_type);
  str("assigned_ip", f.assigned_ip, "");
  str("assigned_ip6", f.assigned_ip6, "");
  num("keepalive_interval", f.keepalive_interval);
  num("keepalive_timeout", f.keepalive_timeout);
  str("session_id", f.session_id, "");
  str("eph_pub_c", f.eph_pub_c, client_pub);
  str("eph_pub_s", f.eph_pub_s, server_pub);
  return t + "}";
}

struct Keys {
  std::uint8_t secret[32], pub[32];
  Keys() { EXPECT_EQ(hs_ephemeral_keypair(secret, pub), 0); }
};

}  // namespace

TEST(ClientResponse, ChecksOfTheResponseText) {
  ASSERT_EQ(hs_init(), 0);
  struct Case {
    const char *what;
    Fields f;
    int rc;
    const char *err;
    std::uint32_t interval = 25, timeout = 75;
    const char *ip = "198.18.100.2";
  };
  auto with = [](std::function<void(Fields &)> change) {
    Fields f;
    f.eph_pub_c = "=";
    f.eph_pub_s = "=";
    change(f);
    return f;
  };
  std::string flipped;  // the client's key with one byte changed, filled in below
  const Case cases[] = {
      {"accepted", with([](Fields &) {}), 0, ""},
      {"protocol_minor 7", with([](Fields &f) { f.protocol_minor = "7"; }), 0, ""},
      {"keepalive 1000000 kept, 0 becomes 75", with([](Fields &f) {
         f.keepalive_interval = "1000000";
         f.keepalive_timeout = "0";
       }),
       0, "", 1000000, 75},
      {"keepalive 1000001 becomes 25", with([](Fields &f) {
         f.keepalive_interval = "1000001";
         f.keepalive_timeout = "3";
       }),
       0, "", 25, 3},
      {"no keepalive values", with([](Fields &f) { f.keepalive_interval = f.keepalive_timeout = ""; }), 0, ""},
      {"assigned_ip of 64 characters is dropped", with([](Fields &f) { f.assigned_ip = std::string(64, '1'); }), 0,
       "", 25, 75, ""},
      {"no session_id", with([](Fields &f) { f.session_id = ""; }), CONNECT_REFUSED,
       "[client] missing session_id in response\n"},
      {"session_id of 31 digits", with([](Fields &f) { f.session_id = std::string(SID).substr(1); }),
       CONNECT_REFUSED, "[client] bad session_id hex\n"},
      {"session_id with a non-hex digit", with([](Fields &f) { f.session_id[5] = 'g'; }), CONNECT_REFUSED,
       "[client] bad session_id hex\n"},
      {"no message_type", with([](Fields &f) { f.message_type = ""; }), CONNECT_REFUSED,
       "[client] handshake reply is not a response (message_type=0)\n"},
      {"a request", with([](Fields &f) { f.message_type = "1"; }), CONNECT_REFUSED,
       "[client] handshake reply is not a response (message_type=1)\n"},
      {"no protocol_minor", with([](Fields &f) { f.protocol_minor = ""; }), CONNECT_REFUSED,
       "[client] server downgraded the handshake to legacy v1 (protocol_minor=0); refusing\n"},
      {"protocol_minor 0", with([](Fields &f) { f.protocol_minor = "0"; }), CONNECT_REFUSED,
       "[client] server downgraded the handshake to legacy v1 (protocol_minor=0); refusing\n"},
      {"no eph_pub_c", with([](Fields &f) { f.eph_pub_c = ""; }), CONNECT_REFUSED,
       "[client] server did not echo our eph_pub_c; refusing handshake\n"},
      {"another eph_pub_c", with([](Fields &f) { f.eph_pub_c = "flip"; }), CONNECT_REFUSED,
       "[client] server did not echo our eph_pub_c; refusing handshake\n"},
      {"eph_pub_c not base64", with([](Fields &f) { f.eph_pub_c = "not base64"; }), CONNECT_REFUSED,
       "[client] server did not echo our eph_pub_c; refusing handshake\n"},
      {"no eph_pub_s", with([](Fields &f) { f.eph_pub_s = ""; }), CONNECT_REFUSED,
       "[client] server negotiated ECDH but sent no eph_pub_s\n"},
      {"eph_pub_s not base64", with([](Fields &f) { f.eph_pub_s = "%%%"; }), CONNECT_REFUSED,
       "[client] server negotiated ECDH but sent no eph_pub_s\n"},
      {"eph_pub_s of a low-order point", with([](Fields &f) { f.eph_pub_s = "zero"; }), CONNECT_REFUSED,
       "[client] failed to compute ECDH shared secret\n"},
  };
  for (const auto &c : cases) {
    Keys client, server;
    client_session s;
    client_session_init(&s);
    std::memcpy(s.eph_secret, client.secret, 32);
    std::memcpy(s.eph_public, client.pub, 32);
    Fields f = c.f;
    if (f.eph_pub_c == "flip") {
      std::uint8_t other[32];
      std::memcpy(other, client.pub, 32);
      other[31] ^= 1;
      f.eph_pub_c = b64(other);
    }
    if (f.eph_pub_s == "zero") {
      const std::uint8_t zero[32] = {};
      f.eph_pub_s = b64(zero);
    }
    const std::string text = report(f, b64(client.pub), b64(server.pub));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int rc = client_accept_response(&s, KEY, text.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    if (rc == 0) {
      EXPECT_EQ(out, "[client] handshake: ECDH v2 (forward secrecy)\n") << c.what;
      EXPECT_EQ(s.keepalive_interval, c.interval) << c.what;
      EXPECT_EQ(s.keepalive_timeout, c.timeout) << c.what;
      EXPECT_STREQ(s.assigned_ip, c.ip) << c.what;
      // The server derives the same two keys from its side of the exchange.
      std::uint8_t shared[32], sid[16], c2s[32], s2c[32];
      ASSERT_EQ(hs_ecdh_shared(server.secret, client.pub, shared), 0);
      ASSERT_EQ(hex_to_bytes(SID, sid, 16), 0);
      ASSERT_EQ(dc_derive_session_keys_v2(shared, KEY, sid, client.pub, server.pub, c2s, s2c), 0);
      EXPECT_EQ(std::memcmp(s.send_key, c2s, 32), 0) << c.what;
      EXPECT_EQ(std::memcmp(s.recv_key, s2c, 32), 0) << c.what;
      EXPECT_EQ(std::memcmp(s.endpoint.key, s2c, 32), 0) << c.what;
    }
    dc_endpoint_free(&s.endpoint);
  }
}

namespace {

// A one-connection server on loopback that runs a reply function on what it accepts.
struct FakeServer {
  UniqueFd listener;
  std::uint16_t port = 0;
  std::thread thread;
  std::string request_report;  // what hs_packet_parse made of the request
  explicit FakeServer(std::function<void(int fd, FakeServer *self)> reply) {
    listener.reset(net_listen("127.0.0.1", 0));
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (!listener || getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &l) != 0) return;
    port = ntohs(a.sin_port);
    thread = std::thread([this, reply] {
      UniqueFd c(net_accept(listener.get()));
      if (c) reply(c.get(), this);
    });
  }
  ~FakeServer() {
    if (thread.joinable()) {
      ::shutdown(listener.get(), SHUT_RDWR);
      thread.join();
    }
  }
  // Reads the request and keeps its report; the client's public key in *pub.
  bool read_request(int fd, std::uint8_t pub[32]) {
    std::uint8_t type = 0, buf[FRAME_MAX_PAYLOAD];
    std::size_t len = 0;
    if (net_recv_frame(fd, &type, buf, sizeof buf, &len) != 0 || type != FRAME_TYPE_HANDSHAKE) return false;
    char text[8192];
    std::size_t tl = 0;
    if (hs_packet_parse(KEY, buf, len, text, sizeof text, &tl) != 0) return false;
    request_report.assign(text, tl);
    char b[64];
    return json_find_string(text, "eph_pub_c", b, sizeof b) == 0 && hs_key_from_base64(b, pub) == 0;
  }
};

// A sealed response as vpn_server writes it.
Bytes response_packet(const std::uint8_t *key, const std::uint8_t client_pub[32], const std::string &extra = "") {
  Keys server;
  std::string t = "message_type=response\nprotocol_minor=1\nsession_id=" + std::string(SID) +
                  "\neph_pub_c=" + b64(client_pub) + "\neph_pub_s=" + b64(server.pub) +
                  "\nassigned_ip=198.18.100.7\nkeepalive_interval=4\nkeepalive_timeout=6\n" + extra;
  Bytes p(HS_PACKET_MAX);
  std::size_t n = 0;
  EXPECT_EQ(hs_packet_build(key, t.c_str(), p.data(), p.size(), &n, 0), 0);
  p.resize(n);
  return p;
}

struct Attempt {
  int rc;
  std::string err;
  client_session s;
};

Attempt attempt(const char *conf, const char *host, std::uint16_t port) {
  Attempt a{};
  client_session_init(&a.s);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  a.rc = connect_attempt(&a.s, KEY, conf, host, port);
  (void)testing::internal::GetCapturedStdout();
  a.err = testing::internal::GetCapturedStderr();
  return a;
}

}  // namespace

void close_attempt(Attempt *a) {
  int connected = 1, want = 1;
  std::size_t fill = 1;
  client_disconnect(&a->s, &connected, &want, &fill);
  EXPECT_EQ(a->s.socket, -1);
  EXPECT_EQ(connected + want, 0);
  EXPECT_EQ(fill, 0u);
}

TEST(ClientConnect, ARealResponseEstablishesTheChannel) {
  ASSERT_EQ(hs_init(), 0);
  struct Case {
    const char *conf;
    const char *desired;  // what the server reads from the request
  } cases[] = {
      {"desired_ip=198.18.100.9", "198.18.100.9"},  // a newline is put before the two lines
      {"desired_ip=198.18.100.9\n", "198.18.100.9"},
      {"", "0.0.0.0"},
  };
  for (const auto &c : cases) {
    FakeServer srv([](int fd, FakeServer *self) {
      std::uint8_t pub[32];
      if (!self->read_request(fd, pub)) return;
      const Bytes p = response_packet(KEY, pub);
      (void)net_send_frame(fd, FRAME_TYPE_HANDSHAKE, p.data(), p.size());
      char b;
      (void)::recv(fd, &b, 1, 0);  // hold the connection until the client closes it
    });
    ASSERT_NE(srv.port, 0);
    Attempt a = attempt(c.conf, "127.0.0.1", srv.port);
    EXPECT_EQ(a.rc, CONNECT_OK) << c.conf << a.err;
    EXPECT_GE(a.s.socket, 0);
    EXPECT_STREQ(a.s.assigned_ip, "198.18.100.7");
    EXPECT_EQ(a.s.keepalive_interval, 4u);
    EXPECT_EQ(a.s.keepalive_timeout, 6u);
    // The attempt's secret does not outlive it.
    EXPECT_EQ(Bytes(a.s.eph_secret, a.s.eph_secret + 32), Bytes(32, 0));
    close_attempt(&a);
    srv.thread.join();
    EXPECT_NE(srv.request_report.find("\"protocol_minor\":1,"), std::string::npos) << srv.request_report;
    EXPECT_NE(srv.request_report.find(std::string("\"desired_ip\":\"") + c.desired + "\""), std::string::npos)
        << srv.request_report;
  }
}

TEST(ClientConnect, EveryWrongAnswerHasItsResultAndMessage) {
  ASSERT_EQ(hs_init(), 0);
  using Reply = std::function<void(int, FakeServer *)>;
  const std::uint8_t other_key[HS_KEY_LEN] = {9};
  auto send_raw = [](std::uint8_t type, std::size_t n) -> Reply {
    return [type, n](int fd, FakeServer *self) {
      std::uint8_t pub[32];
      if (!self->read_request(fd, pub)) return;
      const Bytes junk(n, 0x42);
      (void)net_send_frame(fd, type, junk.data(), junk.size());
    };
  };
  struct Case {
    const char *what;
    Reply reply;
    int rc;
    std::string err;  // prefix of the message
  };
  const Case cases[] = {
      {"silence", [](int fd, FakeServer *self) {
         std::uint8_t pub[32];
         (void)self->read_request(fd, pub);
         char b;
         (void)::recv(fd, &b, 1, 0);
       },
       CONNECT_TIMEOUT, "[client] handshake response timeout\n"},
      {"closed at once", [](int, FakeServer *) {}, CONNECT_FAILED, "[client] handshake recv failed (rc=-1)\n"},
      {"a data frame", send_raw(FRAME_TYPE_DATA, 300), CONNECT_FAILED,
       "[client] unexpected handshake frame type=2 len=300\n"},
      {"1365 bytes", send_raw(FRAME_TYPE_HANDSHAKE, 1365), CONNECT_FAILED,
       "[client] unexpected handshake frame type=1 len=1365\n"},
      {"1364 bytes of noise", send_raw(FRAME_TYPE_HANDSHAKE, 1364), CONNECT_REFUSED,
       "[client] handshake response rejected: {\"status\":\"error\""},
      {"sealed with another key", [&](int fd, FakeServer *self) {
         std::uint8_t pub[32];
         if (!self->read_request(fd, pub)) return;
         const Bytes p = response_packet(other_key, pub);
         (void)net_send_frame(fd, FRAME_TYPE_HANDSHAKE, p.data(), p.size());
       },
       CONNECT_REFUSED, "[client] handshake response rejected: {\"status\":\"error\""},
      {"our key not echoed", [](int fd, FakeServer *self) {
         std::uint8_t pub[32];
         if (!self->read_request(fd, pub)) return;
         pub[0] ^= 0x80;
         const Bytes p = response_packet(KEY, pub);
         (void)net_send_frame(fd, FRAME_TYPE_HANDSHAKE, p.data(), p.size());
       },
       CONNECT_REFUSED, "[client] server did not echo our eph_pub_c; refusing handshake\n"},
  };
  for (const auto &c : cases) {
    FakeServer srv(c.reply);
    ASSERT_NE(srv.port, 0);
    Attempt a = attempt("", "127.0.0.1", srv.port);
    EXPECT_EQ(a.rc, c.rc) << c.what;
    EXPECT_EQ(a.err.substr(0, c.err.size()), c.err) << c.what;
    // Nothing is left open, and the keepalive values are the defaults again.
    EXPECT_EQ(a.s.socket, -1) << c.what;
    EXPECT_EQ(a.s.keepalive_interval, 25u) << c.what;
    EXPECT_EQ(a.s.keepalive_timeout, 75u) << c.what;
    EXPECT_EQ(Bytes(a.s.eph_secret, a.s.eph_secret + 32), Bytes(32, 0)) << c.what;
  }
}

TEST(ClientConnect, NoServerOrNoAddress) {
  ASSERT_EQ(hs_init(), 0);
  // Bound but not listening: the port refuses connections, and no one else can take it
  // while we hold it (a closed listener's port could be reused by another test).
  UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(l.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(l.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  Attempt r = attempt("", "127.0.0.1", port);
  EXPECT_EQ(r.rc, CONNECT_FAILED);
  EXPECT_EQ(r.err, "[client] cannot connect to 127.0.0.1:" + std::to_string(port) +
                       " (connection refused/timeout)\n");
  for (auto [host, p] : {std::pair<const char *, std::uint16_t>{"", 41678}, {"127.0.0.1", 0}}) {
    Attempt e = attempt("", host, p);
    EXPECT_EQ(e.rc, CONNECT_FAILED);
    EXPECT_EQ(e.err, "");
  }
}

TEST(ClientConnect, AStopRequestEndsAPendingConnect) {
  ASSERT_EQ(hs_init(), 0);
  // A listener whose queue is full drops further SYNs: the connect would hang.
  UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(l.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l.get(), 0), 0);
  ASSERT_EQ(getsockname(l.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 2; i++) queued.emplace_back(net_connect_ex("127.0.0.1", port, 300, nullptr));
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_requested = 1;
  });
  const auto t0 = std::chrono::steady_clock::now();
  Attempt r = attempt("", "127.0.0.1", port);
  const auto waited = std::chrono::steady_clock::now() - t0;
  t.join();
  stop_requested = 0;
  EXPECT_EQ(r.rc, CONNECT_FAILED);
  EXPECT_EQ(r.err, "");  // a stop is no failure to report
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(ClientLoopCallbacks, SendAndTunWriteRefuseWhatTheyCannotCarry) {
  client_session s;
  client_session_init(&s);
  const std::uint8_t p[3] = {1, 2, 3};
  EXPECT_EQ(client_send_packet(p, sizeof p, &s), -1);  // no socket
  EXPECT_EQ(client_send_packet(p, sizeof p, nullptr), -1);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  s.socket = a.get();
  ASSERT_EQ(client_send_packet(p, sizeof p, &s), 0);
  std::uint8_t type = 0, out[16];
  std::size_t len = 0;
  ASSERT_EQ(net_recv_frame(b.get(), &type, out, sizeof out, &len), 0);
  EXPECT_EQ(type, FRAME_TYPE_DATA);
  EXPECT_EQ(Bytes(out, out + len), Bytes(p, p + 3));
  // Messages of 0 or more than 65535 bytes are not written, and never fail the channel.
  const Bytes big(65536, 0x45);
  int fd = b.get();
  EXPECT_EQ(tun_write_from_server(0, big.data(), 0, &fd), 0);
  EXPECT_EQ(tun_write_from_server(0, big.data(), big.size(), &fd), 0);
  int none = -1;
  EXPECT_EQ(tun_write_from_server(0, p, sizeof p, &none), 0);
  ASSERT_EQ(tun_write_from_server(0, p, sizeof p, &fd), 0);
  std::uint8_t got[8];
  EXPECT_EQ(::recv(a.get(), got, sizeof got, MSG_DONTWAIT), 3);  // only the 3-byte message arrived
  EXPECT_EQ(::recv(a.get(), got, sizeof got, MSG_DONTWAIT), -1);
  s.socket = -1;
}

TEST(ClientLoopCallbacks, ASendToAPeerThatStoppedReadingGivesUp) {
  // The idle limit (interval + timeout) bounds the wait; a stop request ends it sooner.
  struct Case {
    const char *what;
    std::uint32_t interval, timeout;
    bool stop_later;
    int at_least_ms;
  } cases[] = {
      {"idle limit of 2 s", 1, 1, false, 1995},
      {"stop request", 25, 75, true, 200},
  };
  for (const auto &c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    int small = 4096;
    ASSERT_EQ(setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const Bytes chunk(4096, 1);
    while (::send(a.get(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    client_session s;
    client_session_init(&s);
    s.socket = a.get();
    s.keepalive_interval = c.interval;
    s.keepalive_timeout = c.timeout;
    std::thread t;
    if (c.stop_later)
      t = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop_requested = 1;
      });
    // A send that ignored both would block for good: the watchdog then shuts the socket
    // down after 15 s, which wakes it and fails the bound below.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 150 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) ::shutdown(a.get(), SHUT_RDWR);
    });
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = client_send_packet(chunk.data(), 1300, &s);
    const auto waited = std::chrono::steady_clock::now() - t0;
    done = true;
    watchdog.join();
    if (t.joinable()) t.join();
    stop_requested = 0;
    s.socket = -1;
    EXPECT_EQ(rc, -1) << c.what;
    EXPECT_GE(waited, std::chrono::milliseconds(c.at_least_ms)) << c.what;
    EXPECT_LT(waited, std::chrono::seconds(14)) << c.what;
  }
}

TEST(ClientResponse, DnsServersOfTheReport) {
  struct Case {
    const char *dns;  // the member's value; null: no member
    int rc;
    std::vector<std::string> servers;
  } cases[] = {
      {nullptr, 0, {}},
      {"[]", 0, {}},
      {"[\"198.18.2.53\"]", 0, {"198.18.2.53"}},
      {"[\"198.18.2.53\",\"198.18.2.54\",\"fd00::53\"]", 0, {"198.18.2.53", "198.18.2.54", "fd00::53"}},
      {"[\"0.0.0.0\",\"fd00::53\"]", 0, {"fd00::53"}},  // "any" names no server
      {"[\"198.18.2.1\",\"198.18.2.2\",\"198.18.2.3\",\"198.18.2.4\"]", -1, {}},
      {"[\"198.18.2.53\"", -1, {}},
      {"[\"198.18.2.53\" \"fd00::53\"]", -1, {}},
      {"[\"198.18.2.53", -1, {}},
      {"[198.18.2.53]", -1, {}},
      {"[\"0000:0000:0000:0000:0000:ffff:198.018.002.053:0\"]", -1, {}},  // longer than any address text
      {"[\"dns.example\",\"198.18.2.53\"]", 0, {"198.18.2.53"}},
  };
  for (const Case &c : cases) {
    std::string text = "{\"status\":\"ok\",\"assigned_ip6\":\"\"";
    if (c.dns != nullptr) text += std::string(",\"dns\":") + c.dns;
    text += ",\"keepalive_interval\":25}";
    resolv_servers s{};
    EXPECT_EQ(client_response_dns(text.c_str(), &s), c.rc) << text;
    if (c.rc != 0) continue;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < s.count; ++i) got.emplace_back(s.text[i]);
    EXPECT_EQ(got, c.servers) << text;
  }
}

TEST(ClientConnect, TheResponsesDnsServersReachTheSession) {
  ASSERT_EQ(hs_init(), 0);
  FakeServer srv([](int fd, FakeServer *self) {
    std::uint8_t pub[32];
    if (!self->read_request(fd, pub)) return;
    const Bytes p = response_packet(KEY, pub, "dns=fd00::53,198.18.2.53\n");
    (void)net_send_frame(fd, FRAME_TYPE_HANDSHAKE, p.data(), p.size());
    char b;
    (void)::recv(fd, &b, 1, 0);
  });
  ASSERT_NE(srv.port, 0);
  Attempt a = attempt("apply_dns=yes\n", "127.0.0.1", srv.port);
  const resolv_servers dns = a.s.dns;
  close_attempt(&a);  // before any check: the server holds on until the client closes
  srv.thread.join();
  ASSERT_EQ(a.rc, CONNECT_OK) << a.err;
  ASSERT_EQ(dns.count, 2u);
  EXPECT_STREQ(dns.text[0], "198.18.2.53");  // the report lists IPv4 first
  EXPECT_STREQ(dns.text[1], "fd00::53");
}

TEST(ClientConf, ApplyDnsIsYesOrNo) {
  struct Case {
    const char *text;
    int rc;
    bool yes;
  } cases[] = {
      {"server=198.18.0.1\n", 0, false},
      {"apply_dns=yes\n", 0, true},
      {"apply_dns = yes   # through the tunnel\r\n", 0, true},
      {"apply_dns=no\n", 0, false},
      {"apply_dns=yes\napply_dns=no\n", 0, false},  // the last one wins
      {"apply_dns=YES\n", -1, false},
      {"apply_dns=1\n", -1, false},
      {"apply_dns=\n", -1, false},
      {"apply_dns=yes please\n", -1, false},
  };
  for (const Case &c : cases) {
    bool yes = !c.yes;
    char value[256];
    EXPECT_EQ(client_conf_apply_dns(c.text, &yes, value, sizeof value), c.rc) << c.text;
    EXPECT_EQ(yes, c.yes) << c.text;
  }
}

TEST(ClientLoopCallbacks, TheTunWriteBatchWritesEveryMessageOnceInOrder) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd w(sv[0]), r(sv[1]);
  // Sizes that fill the batch by its packet count and by its bytes (the 60000-byte ones),
  // and messages it refuses (0 and 65536 bytes).
  std::vector<std::vector<std::uint8_t>> sent;
  const int fd = w.get();
  const std::vector<std::uint8_t> refused(65536, 1);
  std::vector<std::vector<std::uint8_t>> got;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
      const ssize_t n = recv(r.get(), buf.data(), buf.size(), 0);
      if (n <= 0 || (n == 1 && buf[0] == 0xff)) break;
      got.emplace_back(buf.begin(), buf.begin() + n);
    }
  });
  for (std::uint32_t i = 0; i < 700; ++i) {
    const std::size_t len = i % 97 == 5 ? 60000 : 1 + (i * 37) % 1500;
    std::vector<std::uint8_t> m(len, static_cast<std::uint8_t>(i));
    std::memcpy(m.data(), &i, std::min<std::size_t>(len, sizeof i));
    if (len == 1) m[0] = 0x7f;
    client_tun_out_add(fd, m.data(), m.size());
    sent.push_back(m);
    if (i % 50 == 0) {
      client_tun_out_add(fd, refused.data(), 0);
      client_tun_out_add(fd, refused.data(), refused.size());
    }
    if (i == 400) client_tun_out_flush(fd);
  }
  client_tun_out_flush(fd);
  const std::uint8_t end = 0xff;
  ASSERT_EQ(send(fd, &end, 1, 0), 1);
  reader.join();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << i;
}
