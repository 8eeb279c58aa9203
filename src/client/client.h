// vpn_client: what start-up hands the run sequence, and the few operations the two
// halves call across. Start-up (command line, keys, profile mode, lists, lock) fills a
// client_inputs; client_run prepares the host, runs the tunnel and shuts down.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "handshake/handshake.h"

namespace vpn {

struct RoutingLists;

inline constexpr std::uint16_t CLIENT_DEFAULT_PORT = 41678;
inline constexpr int CLIENT_TUN_MTU = 1280;

// Set to 1 by SIGINT/SIGTERM and the control watcher; never cleared. Lock-free, so the
// signal handler may store to it and another thread read it.
extern std::atomic<int> stop_requested;

struct client_inputs {
  char *conf_text = nullptr;          // heap, NUL-terminated; the start of every request
  char server_host[HS_SERVER_HOST_MAX] = {};
  std::uint16_t server_port = 0;      // never 0 here: 0 became CLIENT_DEFAULT_PORT
  std::uint8_t static_key[HS_KEY_LEN] = {};  // wiped at shutdown
  char tun_name[16] = {};
  bool debug = false;
  bool date_check = false;            // verify key_date online before each attempt
  bool apply_dns = false;             // client.conf's apply_dns
  char key_date[11] = {};             // "DD.MM.YYYY" or empty
  RoutingLists *lists = nullptr;      // loaded at start-up, read-only afterwards
  bool lock_held = false;             // the per-TUN lock is ours: so is the crash journal
};

// Steps from host preparation to the end of the process. 0 once the main loop ran, 1 for
// a host preparation failure.
[[nodiscard]] int client_run(client_inputs *in);

// Key-date check before a connect attempt: 0 proceed, 1 refuse (dates differ).
enum : int { CLIENT_KEY_DATE_PROCEED = 0, CLIENT_KEY_DATE_REFUSE = 1 };
[[nodiscard]] int client_verify_key_date(const char *key_date);

// The profiler report on standard error and the PROF_CSV dump.
void client_profiler_report();

}  // namespace vpn
