// Steps 20 to 25 of the run: the host network state, the teardown at exit, the host
// preparation, the main loop and the shutdown in its fixed order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/run.h"
#include "common/common.h"
#include "lists/journal.h"

namespace vpn {

namespace {

// Fixed-size text fields are cut to their size.
template <std::size_t N>
void copy_cut(char (&dst)[N], const char *src) {
  const std::size_t n = strnlen(src, N - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void print_mode(const RoutingLists *lists) {
  if (lists_whitelist_active(lists) != 0)
    std::printf("[client] mode: whitelist (only listed destinations via TUN)\n");
  else if (lists_active(lists) != 0)
    std::printf("[client] mode: blacklist (full-tunnel + bypass routes)\n");
  else
    std::printf("[client] mode: tun packet forward (full-tunnel)\n");
}

void shutdown(client_loop *l, client_inputs *in) {
  std::printf("\n[client] shutting down...\n");
  if (l->session.socket >= 0) UniqueFd(l->session.socket).close();
  l->session.socket = -1;
  if (l->tun_fd >= 0) UniqueFd(l->tun_fd).close();
  l->tun_fd = -1;
  dc_endpoint_free(&l->session.endpoint);
  byte_buffer_free(&l->pending);
  client_loop_wipe_buffers();
  wipe(in->static_key, sizeof in->static_key);
  wipe(l->session.send_key, sizeof l->session.send_key);
  wipe(l->session.recv_key, sizeof l->session.recv_key);
  client_teardown();
  // Start-up may free the store once we return; the atexit run must not reach it.
  client_lists = nullptr;
  std::printf("[client] exited cleanly\n");
  if (in->debug) client_profiler_report();
}

}  // namespace

int client_run(client_inputs *in) {
  std::memset(&client_net, 0, sizeof client_net);
  copy_cut(client_net.tun_name, in->tun_name);
  copy_cut(client_net.server_host, in->server_host);
  client_lists = in->lists;
  client_apply_dns = in->apply_dns;
  std::atexit(client_teardown);
  // Before the first route: every route outside the TUN is written down first. Without the
  // lock the file may be a running client's.
  if (const int r = in->lock_held ? journal_open(client_net.tun_name) : 0; r != 0)
    std::fprintf(stderr, "[client] warning: cannot write the route journal (%s); routes will outlive a crash\n",
                 std::strerror(-r));
  const int tun_fd = client_prepare_host();
  if (tun_fd < 0) {
    if (in->debug) client_profiler_report();
    return 1;
  }
  print_mode(in->lists);
  std::printf("[client] tun=%s target=%s:%u\n", client_net.tun_name, in->server_host,
              static_cast<unsigned>(in->server_port));
  // The loop state holds the receive buffer and the keys: on the heap, wiped by shutdown.
  auto loop = std::make_unique<client_loop>();
  client_loop_init(loop.get(), tun_fd);
  client_main_loop(loop.get(), in);
  shutdown(loop.get(), in);
  return 0;
}

}  // namespace vpn
