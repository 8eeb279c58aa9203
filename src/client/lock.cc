// One client per TUN interface: an flock on a file named after it, held until exit. Holding
// it proves the previous client on that interface dead, so what its journal lists is undone
// here.
#include <cstdio>

#include "client/startup.h"
#include "common/run_file.h"
#include "lists/journal.h"

namespace vpn {

namespace {

int recover_journal(const char *tun_name) {
  journal_outcome o;
  if (journal_recover(tun_name, &o) != 0) {
    std::fprintf(stderr,
                 "[client] refusing route journal %s: %s; remove the routes it lists by hand, then delete it\n",
                 o.path, o.reason);
    return 1;
  }
  if (o.status != JournalStatus::Recovered) return 0;
  if (o.failed == 0)
    std::printf("[client] previous run ended without cleanup: removed %zu leftover routes (%s)\n", o.undone, o.path);
  else
    std::fprintf(stderr,
                 "[client] warning: previous run ended without cleanup: removed %zu of %zu leftover routes (%s)\n",
                 o.undone, o.undone + o.failed, o.path);
  return 0;
}

}  // namespace

int client_take_lock(const char *tun_name, bool *held) {
  int fd = -1;
  const int r = run_lock_take(tun_name, &fd);
  *held = r == RUN_LOCK_HELD;
  if (r == RUN_LOCK_BUSY) {
    std::fprintf(stderr, "[client] another vpn_client is already running on '%s'\n", tun_name);
    return 1;
  }
  // fd stays open: the lock lasts as long as the process. Without a lock file nothing
  // proves the journal's writer gone: it is left alone, and this run keeps none.
  return r == RUN_LOCK_HELD ? recover_journal(tun_name) : 0;
}

}  // namespace vpn
