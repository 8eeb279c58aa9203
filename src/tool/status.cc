// status: what each running vpn_client says of itself in its status file. The files are
// outside input: read bounded and without following links, parsed strictly, and believed
// only while the process they name runs and holds the interface's lock.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/run_file.h"
#include "common/status_file.h"
#include "hostnet/args.h"
#include "tool/tool.h"

namespace vpn::tool {
namespace {

// /run for a client with root, /tmp for one without: look in both, whoever asks.
constexpr const char *kDirs[] = {"/run", "/tmp"};
// tuns_in takes file names apart with the prefix and suffix, while show builds the path again
// through run_file_path_in. The two have to agree, or a listed name leads to a path that is not
// there.
constexpr const char *kPrefix = "zq58_";
constexpr const char *kSuffix = ".status";  // what a file name ends with
constexpr const char *kKind = "status";
constexpr std::size_t kLocksLinesMax = 1000000;

// Signal 0 delivers nothing and only tests whether the pid exists. EPERM counts as alive: the
// process is there but belongs to someone else.
bool pid_alive(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// True when pid holds an flock on the file at path, as /proc/locks tells everyone; where
// /proc/locks cannot be read, a live pid has to do.
bool holds_lock(const char *path, std::int64_t pid) {
  struct stat st;
  // lstat looks at a symbolic link itself, which then fails the regular-file test, so a link never
  // stands in for the lock file.
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::FILE *f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return pid_alive(pid);
  char line[512];
  bool held = false;
  for (std::size_t n = 0; !held && n < kLocksLinesMax && std::fgets(line, sizeof line, f) != nullptr; ++n) {
    // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:5678 0 EOF"; a waiter has "->" before FLOCK.
    char type[16], kind[16], mode[16];
    long long holder = 0;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    // Device numbers in /proc/locks are hexadecimal and the inode is decimal: "00:1a:5678" gives
    // 0, 26 and 5678. "%*d" is not counted, so a full line yields seven. On a waiter's line "->"
    // lands in type and %lld meets "WRITE", which stops the scan at three and drops the line.
    if (std::sscanf(line, "%*d: %15s %15s %15s %lld %x:%x:%llu", type, kind, mode, &holder, &maj, &min, &ino) != 7)
      continue;
    // Device and inode together identify the file, since /proc/locks gives no path. An fcntl lock
    // by the same pid does not count, as its type is not FLOCK.
    held = std::strcmp(type, "FLOCK") == 0 && holder == pid && maj == major(st.st_dev) && min == minor(st.st_dev) &&
           ino == static_cast<unsigned long long>(st.st_ino);
  }
  std::fclose(f);
  return held;
}

// The owner of a running process, from its /proc directory.
bool process_uid(std::int64_t pid, unsigned *uid) {
  struct stat st;
  const std::string path = "/proc/" + std::to_string(pid);
  // This fails when the process ended after pid_alive looked, and show then reports the file as
  // stale.
  if (::stat(path.c_str(), &st) != 0) return false;
  *uid = st.st_uid;
  return true;
}

std::string utc_text(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  struct tm tm_utc;
  char buf[40];
  // A time whose year does not fit struct tm makes gmtime_r return null, and the text becomes "?".
  if (gmtime_r(&tt, &tm_utc) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm_utc) == 0)
    return "?";
  return buf;
}

// Shows the two largest units and cuts off the rest: 3725 gives "1h 02m", 90061 gives "1d 01h". A
// negative span, as when the clock was set back, shows as "0s".
std::string duration_text(std::int64_t s) {
  if (s < 0) s = 0;
  char buf[48];
  if (s < 60) std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  else if (s < 3600) std::snprintf(buf, sizeof buf, "%lldm %02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  else if (s < 86400)
    std::snprintf(buf, sizeof buf, "%lldh %02lldm", static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60));
  else std::snprintf(buf, sizeof buf, "%lldd %02lldh", static_cast<long long>(s / 86400), static_cast<long long>(s / 3600 % 24));
  return buf;
}

// The label is padded to 16 columns so that the values line up. Only the value goes through
// print_safe, so labels have to be fixed texts.
void line(const char *label, const std::string &value) {
  std::printf("  %-16s", label);
  print_safe(stdout, value.c_str());
  std::fputc('\n', stdout);
}

// s.tun goes straight to printf because show has already matched it against a name that passed
// valid_ifname. Other texts from the file are printed through line.
void print_human(const ClientStatus &s, std::int64_t now) {
  std::printf("vpn_client on %s (pid %lld)\n", s.tun, static_cast<long long>(s.pid));
  // A colon in the server text marks an IPv6 literal, which gets brackets so that the port stands
  // apart: with port 443 the text ends in "]:443".
  const bool v6 = std::strchr(s.server, ':') != nullptr;
  std::string server = v6 ? "[" : "";
  server.append(s.server).append(v6 ? "]:" : ":").append(std::to_string(s.port));
  line("server:", server);
  if (s.connected)
    line("state:", "connected since " + utc_text(s.connected_since) + " (" + duration_text(now - s.connected_since) + ")");
  else
    line("state:", "not connected (connects again when there is traffic)");
  std::string addrs = s.assigned_ip;
  if (s.assigned_ip6[0] != '\0') addrs += (addrs.empty() ? "" : ", ") + std::string(s.assigned_ip6);
  line("addresses:", addrs.empty() ? "(none)" : addrs);
  line("reconnects:", std::to_string(s.reconnects));
  line("last handshake:", s.last_handshake > 0 ? utc_text(s.last_handshake) + " (" +
                                                     duration_text(now - s.last_handshake) + " ago)"
                                               : "(none)");
  line("sent:", std::to_string(s.tx_packets) + " packets, " + std::to_string(s.tx_bytes) + " bytes");
  line("received:", std::to_string(s.rx_packets) + " packets, " + std::to_string(s.rx_bytes) + " bytes");
  std::string mode = s.mode;
  // The rule counts are left out in "full" mode and follow the name of any other mode.
  if (std::strcmp(s.mode, "full") != 0)
    mode += " (zones=" + std::to_string(s.zones) + " bypass_domains=" + std::to_string(s.bypass_domains) +
            " bypass_ips=" + std::to_string(s.bypass_ips) + " vpn_domains=" + std::to_string(s.vpn_domains) +
            " vpn_ips=" + std::to_string(s.vpn_ips) + ")";
  line("mode:", mode);
}

// Writes to standard error, so a skipped file leaves no trace in JSON output. The reason can carry
// text about outside input and is filtered like the path.
void skip(const char *path, const std::string &why) {
  std::fputs("[tool] skipping ", stderr);
  print_safe(stderr, path);
  std::fputs(": ", stderr);
  print_safe(stderr, why.c_str());
  std::fputc('\n', stderr);
}

// The status file of tun in dir, shown when it belongs to a client that runs. True when
// it was shown.
bool show(const char *dir, const char *tun, bool json, bool *first) {
  char path[STATUS_PATH_MAX], lock[STATUS_PATH_MAX];
  if (run_file_path_in(dir, tun, kKind, path, sizeof path) != 0 ||
      run_file_path_in(dir, tun, "lock", lock, sizeof lock) != 0)
    return false;
  ClientStatus s;
  std::string why;
  unsigned uid = 0;
  // Zero returns without a message and cmd_status simply goes on; a negative result is reported
  // with the reason in why.
  const int r = status_read(path, &s, &why, &uid);
  if (r == 0) return false;
  if (r < 0) return skip(path, why), false;
  unsigned running_uid = 0;
  // The lock path is built from tun, so a file that names another interface would be checked
  // against the wrong lock.
  if (std::strcmp(s.tun, tun) != 0) return skip(path, "written for another interface"), false;
  if (!pid_alive(s.pid) || !process_uid(s.pid, &running_uid))
    return skip(path, "stale: pid " + std::to_string(s.pid) + " no longer runs"), false;
  // A pid may have been reused by an unrelated process since the client ended. Holding this
  // interface's lock is what ties the pid to the client.
  if (!holds_lock(lock, s.pid))
    return skip(path, "stale: pid " + std::to_string(s.pid) + " does not hold " + lock), false;
  // A file owned by root is accepted for any process; otherwise file and process must have the
  // same owner. A file of uid 1000 that names a process of uid 0 is skipped.
  if (uid != 0 && uid != running_uid) return skip(path, "not written by the process it names"), false;
  if (json) {
    std::fputs(status_to_json(s).c_str(), stdout);
  } else {
    // The blank line goes between clients, not before the first. The flag belongs to cmd_status,
    // so this also holds across the two directories.
    if (!*first) std::fputc('\n', stdout);
    print_human(s, static_cast<std::int64_t>(std::time(nullptr)));
  }
  *first = false;
  return true;
}

// The interface names of every status file in dir, sorted.
std::vector<std::string> tuns_in(const char *dir) {
  std::vector<std::string> tuns;
  DIR *d = ::opendir(dir);
  if (d == nullptr) return tuns;
  const std::size_t pre = std::strlen(kPrefix), suf = std::strlen(kSuffix);
  while (const struct dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    // "<=" demands at least one character between prefix and suffix and keeps the two from
    // overlapping. "zq58_.status" has 12 characters, 5 + 7, and is passed over; "zq58_tun0.status"
    // has 16 and leaves the four of "tun0".
    if (name.size() <= pre + suf || name.compare(0, pre, kPrefix) != 0 ||
        name.compare(name.size() - suf, suf, kSuffix) != 0)
      continue;
    std::string tun = name.substr(pre, name.size() - pre - suf);
    if (hostnet::valid_ifname(tun.c_str())) tuns.push_back(std::move(tun));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting keeps the output the same from run to run.
  std::sort(tuns.begin(), tuns.end());
  return tuns;
}

}  // namespace

int cmd_status(int argc, char **argv) {
  bool json = false;
  const char *tun = nullptr;
  for (int i = 0; i < argc; ++i) {
    // A repeated --json, a second name or an unknown option falls through to the usage error.
    if (std::strcmp(argv[i], "--json") == 0 && !json) json = true;
    else if (tun == nullptr && argv[i][0] != '-') tun = argv[i];
    else return usage_error("status takes an optional TUN and --json");
  }
  if (tun != nullptr && !hostnet::valid_ifname(tun)) return usage_error("invalid TUN interface name '%s'", tun);
  bool first = true;
  int shown = 0;
  for (const char *dir : kDirs) {
    if (tun != nullptr) {
      // The search goes on after a hit, so a named TUN is looked up in both directories.
      shown += show(dir, tun, json, &first) ? 1 : 0;
      continue;
    }
    for (const std::string &t : tuns_in(dir)) shown += show(dir, t.c_str(), json, &first) ? 1 : 0;
  }
  // One client shown is enough for success, even when other files were skipped.
  if (shown > 0) return EXIT_OK;
  // With --json standard output stays JSON only.
  std::FILE *out = json ? stderr : stdout;
  if (tun != nullptr) std::fprintf(out, "no vpn_client is running on '%s'\n", tun);
  else std::fputs("no vpn_client is running\n", out);
  return EXIT_NOT_RUNNING;
}

}  // namespace vpn::tool
