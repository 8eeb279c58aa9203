// The main loop: packets from the TUN into the tunnel and back, the connection's life
// (attempts with back-off, the idle rule, the pending queue), until a stop.
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "client/run.h"
#include "common/common.h"
#include "hostnet/hostnet.h"
#include "hostnet/tun_offload.h"
#include "profiler/profiler.h"
#include "transport/transport.h"

namespace vpn {

namespace {

constexpr int POLL_TIMEOUT_MS = 1000;
constexpr int TUN_BATCH = 256;
constexpr std::uint64_t LISTS_REFRESH_S = 30;
constexpr int BACKOFF_MAX_S = 5;
constexpr std::uint64_t KEY_DATE_RETRY_S = 60;
constexpr std::size_t MAX_TUN_WRITE = 65535;
constexpr short POLL_FAILURE = POLLERR | POLLHUP | POLLNVAL;

// Every TUN read of a batch lands here, one after the other, and goes to the data channel
// from here, uncopied; a failed send queues the batch's packets from here. On an offload
// TUN the packets cut from a super-packet follow its read here.
alignas(64) std::uint8_t tun_buffer[CLIENT_TUN_BUFFER];
TunReader tun_rx;
// Room kept for the next read: the largest IP packet; on an offload TUN the largest read
// and the room its segments need.
constexpr std::size_t TUN_READ_ROOM = 65535;
constexpr std::size_t TUN_SEGMENT_ROOM = 262144;
constexpr std::size_t TUN_READ_ROOM_OFFLOAD = TUN_OFFLOAD_READ_MAX + TUN_SEGMENT_ROOM;
// A batch stops taking reads at TUN_BATCH packets, but the read that reaches it is taken
// whole: room for the most segments one read can give (each holds 40 header bytes and one).
constexpr std::size_t TUN_PACKETS_MAX = TUN_BATCH + TUN_SEGMENT_ROOM / 41;

struct TunPacket {
  std::size_t offset;  // in tun_buffer
  std::size_t length;
};
TunPacket tun_packets[TUN_PACKETS_MAX];

// The sealed frames of a TUN batch, or of a stretch of the pending flush, wait here for
// one write: a batch of 256 full-size packets fits with room to spare. Ciphertext only.
constexpr std::size_t OUT_BATCH_BYTES = 524288;
// The most frames (so units) that fit: empty fragments.
constexpr std::size_t OUT_BATCH_UNITS = OUT_BATCH_BYTES / (FRAME_HEADER_LEN + DC_OVERHEAD);
alignas(64) std::uint8_t out_frames[OUT_BATCH_BYTES];
std::size_t out_unit_end[OUT_BATCH_UNITS];
net_frame_batch out_batch{out_frames, OUT_BATCH_BYTES, 0, out_unit_end, OUT_BATCH_UNITS, 0, 0};
// Set when a burst outgrew the batch and left in several writes.
bool out_corked = false;

// The messages of one drain of the socket on their way into the TUN: on an offload TUN
// held, consecutive TCP segments of one flow joined, and written when the drain ends.
TunCoalescer tun_tx;

// The DNS queries that went into the tunnel; only their answers are snooped.
DnsQueryTable dns_queries;

// The loop ends, and why it may be left: the caller runs the shutdown.
enum class Step { go_on, leave };

void drop_connection(client_loop *l, std::uint64_t now) {
  client_disconnect(&l->session, &l->connected, &l->want_connect, &l->fill);
  l->rstart = 0;
  if (l->pending.length > 0) {
    l->want_connect = 1;
    l->next_attempt = now;
  }
}

// A server that stops reading must not hold the loop: no byte out for the idle limit is a
// failed send, and so is a stop request.
int send_limit_ms(const client_session *s) {
  const std::uint64_t limit_ms = (std::uint64_t{s->keepalive_interval} + s->keepalive_timeout) * 1000u;
  return limit_ms > INT_MAX ? INT_MAX : static_cast<int>(limit_ms);
}

int send_out_batch(const client_session *s) {
  return net_batch_send(s->socket, &out_batch, send_limit_ms(s), &stop_requested);
}

// The send callback while a burst is gathered: the frame joins the batch, which goes out
// first when it is full.
int client_batch_packet(const std::uint8_t *packet, std::size_t len, void *arg) {
  PROF_SCOPE("client.net_send_frame");
  const auto *s = static_cast<const client_session *>(arg);
  if (s == nullptr || s->socket < 0) return -1;
  if (net_batch_add(&out_batch, FRAME_TYPE_DATA, packet, len) == 0) return 0;
  if (!out_corked) {
    (void)net_set_cork(s->socket, 1);
    out_corked = true;
  }
  if (send_out_batch(s) != 0) return -1;
  return net_batch_add(&out_batch, FRAME_TYPE_DATA, packet, len);
}

// Starts a burst; end_burst writes what is left of it. false when any of its frames
// failed to go out: the units from out_batch.units_sent on did not wholly leave.
void begin_burst() {
  net_batch_reset(&out_batch);
  out_corked = false;
}

bool end_burst(const client_session *s, bool sealed_all) {
  // What was sealed before a failure still goes out, as it would have frame by frame.
  const bool sent = s->socket >= 0 && send_out_batch(s) == 0;
  if (out_corked && s->socket >= 0) (void)net_set_cork(s->socket, 0);
  out_corked = false;
  return sealed_all && sent;
}

// The whole queue goes out in as few writes as the batch allows; on failure the records
// that did not wholly leave stay in the queue, the one that failed at its head.
void pending_flush(client_loop *l, std::uint64_t now) {
  PROF_SCOPE("client.pending_flush");
  byte_buffer &q = l->pending;
  bool ok = l->session.socket >= 0;
  begin_burst();
  for (std::size_t at = 0; ok && at < q.length;) {
    std::size_t next = at;
    const std::uint8_t *packet = nullptr;
    std::uint32_t n = 0;
    if (pending_next(&q, &next, &packet, &n) != 0) {
      ok = false;
      break;
    }
    PROF_SCOPE("client.pending_dc_send_message");
    if (dc_send_message(l->session.send_key, packet, n, client_batch_packet, &l->session) != 0) {
      ok = false;
      break;
    }
    net_batch_end_unit(&out_batch);
    at = next;
  }
  ok = end_burst(&l->session, ok);
  // The records wholly sent are the first units_sent of the queue.
  std::size_t done = 0;
  for (std::size_t r = 0; r < out_batch.units_sent; ++r) {
    const std::uint8_t *packet = nullptr;
    std::uint32_t n = 0;
    if (pending_next(&q, &done, &packet, &n) != 0) break;
    ++client_traffic.tx_packets;
    client_traffic.tx_bytes += n;
  }
  // One move for all the records sent, not one per record; what moved out is wiped.
  if (done > 0) {
    std::memmove(q.data, q.data + done, q.length - done);
    wipe(q.data + (q.length - done), done);
    q.length -= done;
  }
  if (!ok) {
    if (stop_requested == 0) std::fprintf(stderr, "[client] pending flush failed\n");
    drop_connection(l, now);
  }
}

void handle_connect(client_loop *l, client_inputs *in, std::uint64_t now, Step *step) {
  if (in->date_check && in->key_date[0] != '\0' &&
      client_verify_key_date(in->key_date) == CLIENT_KEY_DATE_REFUSE) {
    l->next_attempt = now + KEY_DATE_RETRY_S;
    return;
  }
  const int rc = connect_attempt(&l->session, in->static_key, in->conf_text, in->server_host, in->server_port);
  if (rc == CONNECT_REFUSED || rc == CONNECT_NO_PACKET || stop_requested != 0) {
    *step = Step::leave;
    return;
  }
  if (rc != CONNECT_OK) {
    if (l->pending.length == 0 && l->has_connected != 0) {
      l->want_connect = 0;
      return;
    }
    int delay = l->backoff > BACKOFF_MAX_S ? BACKOFF_MAX_S : (l->backoff < 1 ? 1 : l->backoff);
    l->next_attempt = now + static_cast<std::uint64_t>(delay);
    if (l->backoff <= 4) l->backoff *= 2;
    if (l->has_connected != 0)
      std::fprintf(stderr, "[client] reconnect failed, retrying in %llu s\n", static_cast<unsigned long long>(delay));
    else
      std::fprintf(stderr, "[client] connect/handshake failed (rc=%d), retrying...\n", rc);
    return;
  }
  client_status_connected(l->has_connected != 0);
  l->rstart = 0;
  l->fill = 0;
  l->connected = 1;
  l->want_connect = 0;
  client_after_established(&l->session, in->lists, &l->tun_configured);
  if (l->pending.length > 0) pending_flush(l, now);
  l->backoff = 1;
  l->has_connected = 1;
  l->last_rx = now;
}

// The packets of one TUN batch into the tunnel, their frames in one write; without a
// connection, or after a failed send, into the pending queue in order.
void send_tun_packets(client_loop *l, std::size_t count, bool was_connected, std::uint64_t now) {
  if (count == 0) return;
  if (!was_connected || l->connected == 0) {
    for (std::size_t i = 0; i < count; ++i)
      pending_append(&l->pending, tun_buffer + tun_packets[i].offset, tun_packets[i].length);
    l->next_attempt = now;
    l->want_connect = 1;
    return;
  }
  begin_burst();
  bool sealed = true;
  for (std::size_t i = 0; i < count && sealed; ++i) {
    PROF_SCOPE("client.dc_send_message");
    sealed = dc_send_message(l->session.send_key, tun_buffer + tun_packets[i].offset, tun_packets[i].length,
                             client_batch_packet, &l->session) == 0;
    if (sealed) net_batch_end_unit(&out_batch);
  }
  const bool sent = end_burst(&l->session, sealed);
  const std::size_t gone = sent ? count : out_batch.units_sent;
  client_traffic.tx_packets += gone;
  for (std::size_t i = 0; i < gone; ++i) client_traffic.tx_bytes += tun_packets[i].length;
  if (sent) return;
  if (stop_requested == 0) std::fprintf(stderr, "[client] send failed\n");
  // Every packet that did not wholly leave, in order: nothing lost, nothing sent twice.
  for (std::size_t i = out_batch.units_sent; i < count; ++i)
    pending_append(&l->pending, tun_buffer + tun_packets[i].offset, tun_packets[i].length);
  drop_connection(l, now);
}

void tun_batch(client_loop *l, short revents, bool was_connected, std::uint64_t now, Step *step) {
  PROF_SCOPE("client.tun_tx_batch");
  if ((revents & POLL_FAILURE) != 0) {
    std::fprintf(stderr, "[client] TUN interface error\n");
    *step = Step::leave;
    return;
  }
  // A batch of IP packets from the TUN, side by side in tun_buffer: each read, and on an
  // offload TUN the segments cut from it, behind the one before.
  std::size_t count = 0, used = 0;
  bool read_error = false;
  const std::size_t room = tun_rx.vnet ? TUN_READ_ROOM_OFFLOAD : TUN_READ_ROOM;
  while (count < TUN_BATCH && sizeof tun_buffer - used >= room) {
    tun_reader_place(&tun_rx, std::span<std::uint8_t>(tun_buffer + used, sizeof tun_buffer - used));
    int rc;
    {
      PROF_SCOPE("client.tun_read");
      rc = tun_reader_read(&tun_rx);
    }
    if (rc == -2) break;
    if (rc != 0) {
      read_error = true;
      break;
    }
    std::size_t end = used + tun_rx.used;
    const std::uint8_t *pkt = nullptr;
    std::size_t n = 0;
    while (count < TUN_PACKETS_MAX && tun_reader_next(&tun_rx, &pkt, &n) == 1) {
      const auto at = static_cast<std::size_t>(pkt - tun_buffer);
      if (lists_active(client_lists) != 0) (void)dns_query_note(&dns_queries, pkt, n, now);
      tun_packets[count++] = TunPacket{at, n};
      if (at + n > end) end = at + n;
    }
    used = end;
  }
  send_tun_packets(l, count, was_connected, now);
  if (read_error) {
    std::fprintf(stderr, "[client] TUN read error\n");
    *step = Step::leave;
  }
}

int tun_queue_from_server(std::size_t channel, const std::uint8_t *msg, std::size_t len, void *arg);

void receive_frames(client_loop *l, short revents, std::uint64_t now) {
  if ((revents & POLL_FAILURE) != 0) {
    std::printf("[client] connection closed by peer\n");
    drop_connection(l, now);
    return;
  }
  for (;;) {
    std::uint8_t type = 0;
    std::size_t len = 0;
    const std::uint8_t *payload = nullptr;
    int rc;
    {
      PROF_SCOPE("client.recv_frame_nonblock");
      rc = net_recv_frame_view(l->session.socket, l->rbuf, &l->rstart, &l->fill, sizeof l->rbuf, &type, &payload,
                               &len);
    }
    if (rc == -2) return;
    if (rc == -1) {
      std::printf("[client] connection lost\n");
      drop_connection(l, now);
      return;
    }
    if (rc == -3) {
      std::fprintf(stderr, "[client] bad frame stream\n");
      drop_connection(l, now);
      return;
    }
    if (type == FRAME_TYPE_HANDSHAKE) {
      l->last_rx = now;
      continue;
    }
    if (type != FRAME_TYPE_DATA || len > DC_MAX_PACKET) {
      std::fprintf(stderr, "[client] bad frame type=%u len=%zu\n", static_cast<unsigned>(type), len);
      drop_connection(l, now);
      return;
    }
    int r;
    {
      PROF_SCOPE("client.dc_endpoint_receive");
      r = dc_endpoint_receive(&l->session.endpoint, payload, len, now, tun_queue_from_server, &l->tun_fd);
    }
    if (r != 0) {
      std::fprintf(stderr, "[client] data packet rejected\n");
      drop_connection(l, now);
      return;
    }
    l->last_rx = now;
  }
}

void server_receive(client_loop *l, short revents, std::uint64_t now) {
  PROF_SCOPE("client.rx_from_server");
  receive_frames(l, revents, now);
  client_tun_out_flush(l->tun_fd);
}

// Checks a message from the server and shows it to the DNS answer inspector: whether it
// is to be written into the TUN.
bool tun_message_ok(int fd, const std::uint8_t *msg, std::size_t len) {
  if (fd < 0 || msg == nullptr || len < 1 || len > MAX_TUN_WRITE) return false;
  if (lists_active(client_lists) != 0 && dns_query_answered(&dns_queries, msg, len, client_now()) != 0)
    (void)dns_snoop_packet(msg, len, on_dns_answer, nullptr);
  return true;
}

// The loop's message callback: as tun_write_from_server, but the write joins the batch.
int tun_queue_from_server(std::size_t, const std::uint8_t *msg, std::size_t len, void *arg) {
  PROF_SCOPE("client.tun_write_from_server");
  const int fd = arg != nullptr ? *static_cast<const int *>(arg) : -1;
  if (!tun_message_ok(fd, msg, len)) return 0;
  ++client_traffic.rx_packets;
  client_traffic.rx_bytes += len;
  client_tun_out_add(fd, msg, len);
  return 0;
}

void idle_rule(client_loop *l) {
  const std::uint64_t now3 = client_now();
  const std::uint64_t limit = std::uint64_t{l->session.keepalive_interval} + l->session.keepalive_timeout;
  if (now3 <= l->last_rx + limit) return;
  std::printf("[client] idle timeout: no incoming packets for %llu s, waiting for outgoing packet\n",
              static_cast<unsigned long long>(now3 - l->last_rx));
  drop_connection(l, now3);
}

Step iteration(client_loop *l, client_inputs *in) {
  PROF_SCOPE("client.loop");
  if (stop_requested != 0) return Step::leave;
  Step step = Step::go_on;
  const std::uint64_t now = client_now();
  if (lists_active(in->lists) != 0 && (!l->lists_refreshed || now >= l->lists_refresh_at + LISTS_REFRESH_S)) {
    const route_ctx ctx = client_route_ctx();
    dyn_routes_expire(in->lists, &ctx);
    l->lists_refreshed = true;
    l->lists_refresh_at = now;
  }
  if (l->connected == 0 && l->want_connect != 0 && now >= l->next_attempt) {
    handle_connect(l, in, now, &step);
    if (step == Step::leave) return step;
  }
  struct pollfd fds[2] = {{l->tun_fd, POLLIN, 0}, {-1, POLLIN, 0}};
  const bool was_connected = l->connected != 0;
  const bool with_socket = was_connected && l->session.socket >= 0;
  if (with_socket) fds[1].fd = l->session.socket;
  int pr;
  {
    PROF_SCOPE("client.poll");
    pr = poll(fds, with_socket ? 2 : 1, POLL_TIMEOUT_MS);
  }
  if (pr < 0) {
    if (errno == EINTR) return Step::go_on;
    std::perror("poll");
    return Step::leave;
  }
  const std::uint64_t now2 = client_now();
  if (fds[0].revents != 0) tun_batch(l, fds[0].revents, was_connected, now2, &step);
  if (step == Step::leave) return step;
  // The socket of this poll only: a send failure above may have dropped it meanwhile.
  if (with_socket && fds[1].revents != 0 && l->connected != 0 && l->session.socket == fds[1].fd)
    server_receive(l, fds[1].revents, now2);
  if (l->connected != 0) idle_rule(l);
  // A TUN taken down under us loses the tunnel's routes with it, and traffic would leave
  // beside the tunnel: that is the end of the TUN, as its errors are. Looked at once a second.
  if (now2 != l->tun_checked_at) {
    l->tun_checked_at = now2;
    if (iface_is_up(client_net.tun_name) == 0) {
      std::fprintf(stderr, "[client] TUN interface error\n");
      return Step::leave;
    }
  }
  client_status_tick(l, in, now2);
  return Step::go_on;
}

}  // namespace

int client_send_packet(const std::uint8_t *packet, std::size_t len, void *arg) {
  PROF_SCOPE("client.net_send_frame");
  const auto *s = static_cast<const client_session *>(arg);
  if (s == nullptr || s->socket < 0) return -1;
  return net_send_frame_until(s->socket, FRAME_TYPE_DATA, packet, len, send_limit_ms(s), &stop_requested);
}

int tun_write_from_server(std::size_t, const std::uint8_t *msg, std::size_t len, void *arg) {
  PROF_SCOPE("client.tun_write_from_server");
  const int fd = arg != nullptr ? *static_cast<const int *>(arg) : -1;
  if (!tun_message_ok(fd, msg, len)) return 0;
  ++client_traffic.rx_packets;
  client_traffic.rx_bytes += len;
  (void)tun_write(fd, std::span<const std::uint8_t>(msg, len));
  return 0;
}

void client_tun_out_add(int fd, const std::uint8_t *msg, std::size_t len) {
  if (fd < 0 || msg == nullptr || len < 1 || len > MAX_TUN_WRITE) return;
  // The loop's own TUN goes through the coalescer (on a plain TUN it writes at once); a
  // failed write is ignored.
  if (fd == tun_tx.fd)
    tun_coalescer_add(&tun_tx, std::span<const std::uint8_t>(msg, len));
  else
    (void)tun_write(fd, std::span<const std::uint8_t>(msg, len));
}

void client_tun_out_flush(int fd) {
  if (fd >= 0 && fd == tun_tx.fd) tun_coalescer_flush(&tun_tx);
}

void on_dns_answer(const char *name, const std::uint8_t *address, int family, std::uint32_t ttl, void *) {
  if (lists_active(client_lists) == 0) return;
  const route_ctx ctx = client_route_ctx();
  dyn_route_learn(client_lists, &ctx, name, address, family, ttl);
}

void client_disconnect(client_session *s, int *connected, int *want_connect, std::size_t *fill) {
  if (s->socket >= 0) {
    UniqueFd(s->socket).close();
    s->socket = -1;
  }
  dc_endpoint_free(&s->endpoint);
  std::memset(&s->endpoint, 0, sizeof s->endpoint);
  *connected = 0;
  *want_connect = 0;
  *fill = 0;
}

void client_loop_init(client_loop *l, int tun_fd) {
  std::memset(l, 0, sizeof *l);
  l->want_connect = 1;
  l->backoff = 1;
  l->tun_fd = tun_fd;
  client_session_init(&l->session);
  tun_reader_init(&tun_rx, tun_fd, std::span<std::uint8_t>(tun_buffer, sizeof tun_buffer));
  tun_coalescer_free(&tun_tx);
  (void)tun_coalescer_init(&tun_tx, tun_fd);  // without its room every packet is written at once
}

void client_loop_wipe_buffers() {
  wipe(tun_buffer, sizeof tun_buffer);
  tun_coalescer_free(&tun_tx);
  wipe(&dns_queries, sizeof dns_queries);
}

void client_main_loop(client_loop *l, client_inputs *in) {
  while (iteration(l, in) == Step::go_on) {
  }
}

}  // namespace vpn
