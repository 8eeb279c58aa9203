// The journal of what one run changed on the host: a small file beside other runtime
// state (/run, or $VPN_SERVER_STATE_DIR) that names its owner and lists each change
// before it is made, so that a start after a crash can undo what a dead run left.
//
//   vpn_server state 1
//   pid=4242
//   start=1234567                  (the owner's start time, clock ticks since boot)
//   boot=f2945e05-e9f8-450a-9f98-a2aec6617b82
//   netns=4099                     (cookie of the network namespace of the changes)
//   tun=vpns0
//   nat=eth0                       (optional)
//   subnet=10.8.0.0/24
//   subnet6=fd00::/64              (optional)
//   done=tun,forward4,nat4,mss4    (what was changed; may be empty)
//
// The file is outside input: it is read with explicit bounds and refused whole when
// anything in it is unexpected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/common.h"
#include "server/server.h"

namespace vpn {

inline constexpr const char SERVER_STATE_DIR_ENV[] = "VPN_SERVER_STATE_DIR";
inline constexpr const char SERVER_STATE_DIR_DEFAULT[] = "/run";
inline constexpr std::size_t SERVER_STATE_MAX = 1024;  // bytes; a full record is about 300
inline constexpr std::int64_t SERVER_STATE_PID_MAX = 4194304;  // the kernel's PID_MAX_LIMIT

// What a run changed on the host. Each flag goes up, and into the file, before its
// change is made, so undoing a flag whose change never happened must be harmless.
struct HostChanges {
  bool tun_created = false;  // an interface that was there before is left in place
  bool forward4 = false;     // was off and was switched on
  bool forward6 = false;
  bool nat4 = false;
  bool mss4 = false;
  bool nat6 = false;
  bool mss6 = false;
};

// The process a file belongs to. A PID alone can name a later process; the start time
// and the boot tell them apart.
struct ServerStateOwner {
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;            // 36 characters, as the kernel writes it
  std::uint64_t netns_cookie = 0;  // 0 where the kernel has no cookies
};

struct ServerStateRecord {
  ServerStateOwner owner;
  ServerConfig cfg;  // the settings the changes were made with: tun, nat_if, subnet, subnet6
  HostChanges done;
};

[[nodiscard]] std::string server_state_text(const ServerStateRecord &rec);
// Reads a whole file's text. 0, or -1 with the reason in *why.
[[nodiscard]] int server_state_parse(std::string_view text, ServerStateRecord *rec, std::string *why);
// The changes as words for a message: "TUN created, IPv4 forwarding switched on, ...".
[[nodiscard]] std::string server_state_changes_text(const HostChanges &done);

// This process as an owner. 0, or -1 when /proc cannot say.
[[nodiscard]] int server_state_self(ServerStateOwner *owner);
// True while the owner runs: the PID exists in this boot with the same start time and
// is not a zombie.
[[nodiscard]] bool server_state_owner_alive(const ServerStateOwner &owner);

// $VPN_SERVER_STATE_DIR when set and not empty, else /run.
[[nodiscard]] const char *server_state_dir();

// The state file of one TUN in this network namespace: "vpn_server_<tun>.<netns inode>.state"
// in the state directory (TUN names are per namespace, so the file is too).
class ServerStateFile {
 public:
  // Opens the directory and takes its lock (other servers wait up to 10 s), so that
  // reading a file and replacing it is one step. 0, or -1 with *why.
  [[nodiscard]] int open(const char *dir, const std::string &tun, std::string *why);
  [[nodiscard]] bool is_open() const { return dir_.valid(); }
  [[nodiscard]] const std::string &path() const { return path_; }
  // 1 with the record, 0 when there is no file, -1 with *why when it cannot be read or
  // must not be trusted (not a regular file, someone else's, writable by others,
  // damaged, or another TUN's).
  [[nodiscard]] int read(ServerStateRecord *rec, std::string *why) const;
  // Replaces the file whole: a temporary file, mode 0600, synced, renamed over it, and
  // the directory synced. 0, or -1 with *why (the old file then stays as it was).
  [[nodiscard]] int write(const ServerStateRecord &rec, std::string *why) const;
  void unlock();
  // Removes the file and closes the directory.
  void remove();

 private:
  UniqueFd dir_;
  std::string tun_;
  std::string name_;
  std::string path_;
};

}  // namespace vpn
