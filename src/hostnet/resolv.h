// The host's DNS settings while the tunnel carries DNS. The servers go to the system's
// resolver manager for the TUN link where one runs (resolvectl), otherwise into
// /etc/resolv.conf, replaced whole after the original was kept in a backup file beside the
// client's lock. The backup describes itself, so what a run changed can be put back by
// that run, by the next start after a crash, or by vpn_tool.
//
// Nothing here prints; the callers report with the result codes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vpn {

inline constexpr std::size_t RESOLV_SERVERS_MAX = 3;  // what the handshake message carries
inline constexpr std::size_t RESOLV_ADDR_TEXT = 46;   // INET6_ADDRSTRLEN
// A resolv.conf larger than this is not one we can keep a faithful copy of: refused.
inline constexpr std::size_t RESOLV_TEXT_MAX = 65536;
inline constexpr const char *RESOLV_CONF_PATH = "/etc/resolv.conf";
// systemd-resolved answers here while it runs.
inline constexpr const char *RESOLV_MANAGER_SOCKET = "/run/systemd/resolve/io.systemd.Resolve";
// A resolvectl call that takes longer than this is killed and counts as failed.
inline constexpr int RESOLV_COMMAND_TIMEOUT_MS = 10000;

struct resolv_servers {
  std::size_t count;
  int family[RESOLV_SERVERS_MAX];             // 4 or 6
  char text[RESOLV_SERVERS_MAX][RESOLV_ADDR_TEXT];  // canonical form (inet_ntop)
};

// Appends a numeric IPv4 or IPv6 address in its canonical form. 0, or -1 when the text is
// not such an address, names no server (0.0.0.0, ::) or the list is full.
[[nodiscard]] int resolv_servers_add(resolv_servers *s, const char *text);

enum : int { RESOLV_VIA_MANAGER = 1, RESOLV_VIA_FILE = 2 };
enum : int { RESOLV_ORIG_MISSING = 0, RESOLV_ORIG_REGULAR = 1, RESOLV_ORIG_LINK = 2 };

// Where the settings live; the defaults are resolv_default_place's, tests use scratch paths.
struct resolv_place {
  const char *conf;            // RESOLV_CONF_PATH
  const char *backup;          // resolv_backup_path
  const char *manager_socket;  // RESOLV_MANAGER_SOCKET
};

// What was changed and what stood there before: enough to put it back.
struct resolv_saved {
  int method = 0;  // RESOLV_VIA_MANAGER or RESOLV_VIA_FILE
  char tun[16] = {};
  resolv_servers servers{};
  int original = RESOLV_ORIG_MISSING;  // file method only
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string content;  // the original file's bytes, or the link's target
};

// "DIR/zq58_TUN.resolv.conf" beside the client's lock (common/run_file.h). 0, or -1 for an
// invalid name or no room.
[[nodiscard]] int resolv_backup_path(const char *tun, char *out, std::size_t size);
// The real places for a TUN; backup_buf (at least 256 bytes) holds the backup path. 0 or -1.
[[nodiscard]] int resolv_default_place(const char *tun, char *backup_buf, std::size_t size, resolv_place *out);

// True when a resolver manager accepts connections on the socket.
[[nodiscard]] bool resolv_manager_runs(const char *socket_path);
// The resolv.conf text written for the servers.
[[nodiscard]] std::string resolv_conf_text(const char *tun, const resolv_servers &s);

// Sets the servers for the TUN: through resolvectl when the manager runs and the calls
// succeed, else by replacing the resolv.conf file. The backup is written (and flushed)
// before anything changes. 0 with *saved filled; else a negative errno and nothing changed:
// -EEXIST when a backup is already there (an earlier run's, not yet put back) or the
// resolv.conf is neither a file nor a link, -EFBIG when it exceeds RESOLV_TEXT_MAX, -EBUSY
// when it cannot be replaced (a mount point), -EINVAL for bad arguments.
[[nodiscard]] int resolv_apply(const resolv_place &p, const char *tun, const resolv_servers &s,
                               resolv_saved *saved);

enum : int { RESOLV_RESTORED = 0, RESOLV_LEFT_CHANGED = 1, RESOLV_NO_BACKUP = 2 };
// Puts back what saved describes and removes the backup. RESOLV_RESTORED; RESOLV_LEFT_CHANGED
// when resolv.conf no longer holds what we wrote (someone else wrote it since: theirs is
// kept); or a negative errno, the backup kept for a later attempt.
[[nodiscard]] int resolv_restore(const resolv_place &p, const resolv_saved &saved);
// The same from the backup file of a run that is gone. RESOLV_NO_BACKUP when there is none;
// -EBADMSG for a backup that is damaged or cannot be trusted (a link, not ours, writable by
// others): it is left in place. *saved (may be null) tells what the backup held.
[[nodiscard]] int resolv_recover(const resolv_place &p, resolv_saved *saved);
// resolv_recover at the real places of a TUN. The caller makes sure no client runs on it
// (holds its lock).
[[nodiscard]] int resolv_recover_tun(const char *tun, resolv_saved *saved);

// Backup file text: parse and format (exposed for the tests and fuzzing).
[[nodiscard]] std::string resolv_backup_text(const resolv_saved &saved);
[[nodiscard]] int resolv_backup_parse(const char *data, std::size_t len, resolv_saved *out);

}  // namespace vpn
