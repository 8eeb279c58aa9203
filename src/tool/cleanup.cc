// vpn_tool cleanup TUN: what a vpn_client killed on TUN left behind, for a user who will not
// start the client again. It takes the client's lock, so it never runs beside one.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "common/run_file.h"
#include "hostnet/args.h"
#include "hostnet/hostnet.h"
#include "hostnet/resolv.h"
#include "lists/journal.h"
#include "tool/tool.h"

namespace vpn::tool {

namespace {

// 0 nothing there, 1 removed, -1 failed (after the message).
int remove_tun(const char *tun) {
  const int is_tun = iface_is_tun(tun);
  // A negative answer is taken as no such interface: nothing to remove, and no error.
  if (is_tun < 0) return 0;
  // Another kind of interface may bear the same name; it is kept and counts as nothing removed.
  if (is_tun == 0) {
    std::printf("left interface '%s' alone: it is not a TUN device\n", tun);
    return 0;
  }
  if (tun_remove_stale(tun) != 0) {
    fail("could not remove the TUN interface '%s'", tun);
    return -1;
  }
  std::printf("removed the TUN interface '%s'\n", tun);
  return 1;
}

}  // namespace

int cmd_cleanup(int argc, char **argv) {
  if (argc != 1) return usage_error("cleanup takes one argument: the TUN name");
  const char *tun = argv[0];
  if (!hostnet::valid_ifname(tun))
    return usage_error("invalid TUN interface name '%s': 1 to %d letters, digits, '-', '_' or '.'", tun,
                       hostnet::IFNAME_MAX);
  int fd = -1;
  const int lock = run_lock_take(tun, &fd);
  if (lock == RUN_LOCK_BUSY) return fail("a vpn_client is running on '%s'; stop it first", tun);
  if (lock != RUN_LOCK_HELD) return fail("cannot take the lock of '%s' in %s", tun, run_file_dir());
  // Keeps the lock's descriptor until return, so that all the steps below run under the lock.
  UniqueFd held(fd);
  journal_outcome o;
  // A refused journal ends the command here, before the DNS settings or the interface are touched.
  if (journal_recover(tun, &o) != 0)
    return fail("refusing route journal %s: %s; remove the routes it lists by hand, then delete it", o.path,
                o.reason);
  // Set by each step that did or reported something; if it stays false, the closing line says
  // there was nothing to clean up.
  bool did = false;
  // The resolver settings an apply_dns run replaced come back from its backup.
  resolv_saved saved;
  const int dns = resolv_recover_tun(tun, &saved);
  if (dns == RESOLV_RESTORED) {
    std::printf(saved.method == RESOLV_VIA_MANAGER ? "reverted the DNS settings left on '%s'\n"
                                                    : "restored /etc/resolv.conf from the backup of '%s'\n",
                tun);
    did = true;
  } else if (dns == RESOLV_LEFT_CHANGED) {
    std::printf("/etc/resolv.conf changed since '%s' replaced it; kept as it is\n", tun);
    did = true;
  }
  // A DNS failure is only noted here: the route report and the interface removal still follow, and
  // the exit status tells of it at the end.
  const bool dns_failed = dns < 0;
  if (dns_failed) {
    (void)fail("cannot restore the DNS settings of '%s' (%s); put them back by hand", tun,
               dns == -EBADMSG ? "backup damaged or not trusted" : std::strerror(-dns));
  }
  // The routes were already removed by journal_recover above; this only reports them.
  if (o.status == JournalStatus::Recovered) {
    std::printf("removed %zu leftover routes listed in %s\n", o.undone, o.path);
    did = true;
  }
  const int t = remove_tun(tun);
  if (t < 0) return EXIT_FAIL;
  did = did || t > 0;
  if (!did) std::printf("nothing to clean up for '%s'\n", tun);
  // Checked last, so routes that would not go do not keep the interface from being removed.
  if (o.failed > 0) return fail("%zu routes listed in %s could not be removed", o.failed, o.path);
  return dns_failed ? EXIT_FAIL : EXIT_OK;
}

}  // namespace vpn::tool
