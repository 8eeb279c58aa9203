/*
 * Turns the record of a run's host changes into text and back, and keeps that text in a file for
 * each TUN and network namespace. Writing and parsing share the CHANGES table, and the parser
 * refuses whatever the writer would not produce in kind. ServerStateFile::open comes first: it
 * takes the directory lock and stores the descriptor and name that read, write and remove work
 * with. The owner functions then tell whether the process named in a record still runs. Most
 * failures go through refuse, which leaves the reason in *why.
 */
#include "server/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifndef SO_NETNS_COOKIE
// For headers that lack the option. A kernel that lacks it fails the getsockopt, and netns_cookie
// then gives 0.
#define SO_NETNS_COOKIE 71
#endif

namespace vpn {

namespace {

constexpr std::string_view MAGIC = "vpn_server state 1";
// 32 hex digits and 4 dashes.
constexpr std::size_t BOOT_ID_LEN = 36;
constexpr std::size_t PROC_STAT_MAX = 4096;  // a stat line is a few hundred bytes
constexpr int LOCK_TRIES = 500;               // 20 ms apart: 10 s
constexpr long LOCK_PAUSE_NS = 20000000;

// Ties a change's word in the file to its flag and its wording in messages. The pointer to member
// lets one loop over CHANGES test or set the flags of any HostChanges.
struct ChangeName {
  const char *word;
  bool HostChanges::*flag;
  const char *text;
};

// The order here is the order in done= and in messages. A flag without a row would be neither
// written nor read back.
constexpr ChangeName CHANGES[] = {
    {"tun", &HostChanges::tun_created, "TUN created"},
    {"forward4", &HostChanges::forward4, "IPv4 forwarding switched on"},
    {"nat4", &HostChanges::nat4, "IPv4 NAT rules"},
    {"mss4", &HostChanges::mss4, "IPv4 MSS clamp"},
    {"forward6", &HostChanges::forward6, "IPv6 forwarding switched on"},
    {"nat6", &HostChanges::nat6, "IPv6 NAT rules"},
    {"mss6", &HostChanges::mss6, "IPv6 MSS clamp"},
};

// Keys in the order they are written; the config keys go through server_conf_set.
enum Key : int { K_PID, K_START, K_BOOT, K_NETNS, K_TUN, K_NAT, K_SUBNET, K_SUBNET6, K_DONE, K_COUNT };
// KEYS and REQUIRED are indexed by Key, so all three must keep the same order.
constexpr const char *KEYS[K_COUNT] = {"pid", "start", "boot", "netns", "tun", "nat", "subnet", "subnet6", "done"};
constexpr bool REQUIRED[K_COUNT] = {true, true, true, true, true, false, true, false, true};

int refuse(std::string *why, std::string text) {
  *why = std::move(text);
  return -1;
}

// Decimal digits only, at most max.
bool decimal(std::string_view s, std::uint64_t max, std::uint64_t *out) {
  // UINT64_MAX has 20 digits, so longer text cannot fit unless padded with zeros, which is refused
  // too. A 20-digit number that is still too large, such as 99999999999999999999, is caught by
  // from_chars.
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

bool boot_id_ok(std::string_view s) {
  if (s.size() != BOOT_ID_LEN) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The dashes split the text 8-4-4-4-12; upper-case hex digits are refused below.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes one word per pass: "tun,nat4" sets tun_created, leaves "nat4", sets nat4 and stops for
// want of a comma. Empty text is valid and sets nothing. "tun," fails on the empty rest, ",tun" on
// an empty word that no row matches.
int parse_done(std::string_view v, HostChanges *done, std::string *why) {
  while (!v.empty()) {
    std::size_t comma = v.find(',');
    std::string_view word = v.substr(0, comma);
    const ChangeName *hit = nullptr;
    for (const ChangeName &c : CHANGES)
      if (word == c.word) hit = &c;
    if (hit == nullptr) return refuse(why, "unknown change '" + std::string(word) + "'");
    if (done->*hit->flag) return refuse(why, "change '" + std::string(word) + "' listed twice");
    done->*hit->flag = true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
    if (v.empty()) return refuse(why, "empty change after ','");
  }
  return 0;
}

int parse_value(Key k, std::string_view v, ServerStateRecord *rec, std::string *why) {
  std::uint64_t n = 0;
  switch (k) {
    case K_PID:
      if (!decimal(v, SERVER_STATE_PID_MAX, &n) || n == 0) return refuse(why, "bad pid");
      rec->owner.pid = static_cast<std::int64_t>(n);
      return 0;
    case K_START:
      if (!decimal(v, UINT64_MAX, &rec->owner.start_ticks)) return refuse(why, "bad start");
      return 0;
    case K_BOOT:
      if (!boot_id_ok(v)) return refuse(why, "bad boot");
      rec->owner.boot_id = std::string(v);
      return 0;
    case K_NETNS:
      if (!decimal(v, UINT64_MAX, &rec->owner.netns_cookie)) return refuse(why, "bad netns");
      return 0;
    case K_DONE:
      return parse_done(v, &rec->done, why);
    // tun, nat, subnet and subnet6 get the same checks as in a configuration. The copy supplies
    // the terminating NUL that a string_view lacks.
    default: {
      std::string err;
      if (server_conf_set(&rec->cfg, KEYS[k], std::string(v).c_str(), &err) != 0) return refuse(why, err);
      return 0;
    }
  }
}

// Reads at most cap bytes of an open file; -1 when there is more or reading fails.
int read_bounded(int fd, std::size_t cap, std::string *out) {
  out->clear();
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    // Checked before appending, so *out never outgrows cap; a file of exactly cap bytes still
    // passes.
    if (out->size() + static_cast<std::size_t>(n) > cap) return -1;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

// Files in /proc report a size of 0, so the text is read to its end under a cap instead of being
// sized first.
int read_proc(const char *path, std::size_t cap, std::string *out) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  return read_bounded(fd.get(), cap, out);
}

int boot_id(std::string *out) {
  if (read_proc("/proc/sys/kernel/random/boot_id", 64, out) != 0) return -1;
  if (!out->empty() && out->back() == '\n') out->pop_back();
  return boot_id_ok(*out) ? 0 : -1;
}

// State and start time of a process from /proc/PID/stat. The name in parentheses may
// hold anything, so the fields are counted from the last ')'.
int proc_start(std::int64_t pid, char *state, std::uint64_t *start) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::string text;
  if (read_proc(path.c_str(), PROC_STAT_MAX, &text) != 0) return -1;
  // In "42 (a) b) S 1" the last ')' leaves " S 1"; the first one would leave " b) S 1" and shift
  // every field.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  // Fields after the name: state is the 1st, starttime the 20th.
  for (int field = 1; field <= 20; ++field) {
    std::size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return -1;
    rest.remove_prefix(b);
    std::size_t e = rest.find_first_of(" \n");
    std::string_view f = rest.substr(0, e);
    if (field == 1) {
      if (f.size() != 1) return -1;
      *state = f[0];
    }
    // starttime is field 22 of the whole line; the PID and the name before it are already cut off.
    if (field == 20) return decimal(f, UINT64_MAX, start) ? 0 : -1;
    if (e == std::string_view::npos) return -1;
    rest.remove_prefix(e);
  }
  return -1;
}

std::uint64_t netns_cookie() {
  // The socket serves only to ask for the cookie of the namespace it was made in; it is never
  // bound or connected.
  UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (!s || getsockopt(s.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0 || len != sizeof cookie) return 0;
  return cookie;
}

// Call it right after the failure, before another call changes errno.
std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Leaves out nat and subnet6 when unset, but writes done= even when empty because the parser
// requires it. The last newline is what lets the parser tell a whole file from one cut short.
std::string server_state_text(const ServerStateRecord &rec) {
  const ServerConfig &c = rec.cfg;
  std::string t(MAGIC);
  t += "\npid=" + std::to_string(rec.owner.pid);
  t += "\nstart=" + std::to_string(rec.owner.start_ticks);
  t += "\nboot=" + rec.owner.boot_id;
  t += "\nnetns=" + std::to_string(rec.owner.netns_cookie);
  t += "\ntun=" + c.tun;
  if (!c.nat_if.empty()) t += "\nnat=" + c.nat_if;
  t += "\nsubnet=" + server_ipv4_text(c.subnet) + "/" + std::to_string(c.subnet_prefix);
  if (c.has_subnet6) t += "\nsubnet6=" + server_ipv6_text(c.subnet6) + "/64";
  t += "\ndone=";
  bool first = true;
  for (const ChangeName &ch : CHANGES) {
    if (!(rec.done.*ch.flag)) continue;
    if (!first) t += ",";
    t += ch.word;
    first = false;
  }
  t += "\n";
  return t;
}

// On -1 *rec may hold the fields parsed so far, so use it only after 0.
int server_state_parse(std::string_view text, ServerStateRecord *rec, std::string *why) {
  *rec = ServerStateRecord{};
  if (text.size() > SERVER_STATE_MAX) return refuse(why, "larger than 1024 bytes");
  // The closing newline also guarantees that each find('\n') below succeeds; with npos, nl + 1
  // would wrap to 0 and the text would not advance.
  if (text.empty() || text.back() != '\n') return refuse(why, "cut short");
  // Done before any part of the text is quoted in *why, so those messages hold only printable
  // ASCII.
  for (char ch : text)
    if (ch != '\n' && (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e))
      return refuse(why, "unexpected byte");
  std::size_t nl = text.find('\n');
  if (text.substr(0, nl) != MAGIC) return refuse(why, "not a vpn_server state file");
  text.remove_prefix(nl + 1);
  bool seen[K_COUNT] = {};
  while (!text.empty()) {
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // The first '=' splits the line, so a value may itself contain one.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return refuse(why, "line without '='");
    std::string_view key = line.substr(0, eq);
    int k = 0;
    while (k < K_COUNT && key != KEYS[k]) ++k;
    if (k == K_COUNT) return refuse(why, "unknown key '" + std::string(key) + "'");
    if (seen[k]) return refuse(why, "key '" + std::string(key) + "' twice");
    seen[k] = true;
    if (parse_value(static_cast<Key>(k), line.substr(eq + 1), rec, why) != 0) return -1;
  }
  for (int k = 0; k < K_COUNT; ++k)
    if (REQUIRED[k] && !seen[k]) return refuse(why, std::string("no ") + KEYS[k]);
  // Keys may come in any order, so rules that span several of them wait until all are read.
  const HostChanges &d = rec->done;
  if ((d.nat4 || d.mss4 || d.nat6 || d.mss6) && rec->cfg.nat_if.empty())
    return refuse(why, "NAT changes without a nat interface");
  if ((d.forward6 || d.nat6 || d.mss6) && !rec->cfg.has_subnet6) return refuse(why, "IPv6 changes without subnet6");
  return 0;
}

std::string server_state_changes_text(const HostChanges &done) {
  std::string t;
  for (const ChangeName &ch : CHANGES) {
    if (!(done.*ch.flag)) continue;
    if (!t.empty()) t += ", ";
    t += ch.text;
  }
  return t.empty() ? "nothing" : t;
}

// Fills a local copy first, so *owner is unchanged on failure. A cookie of 0 is not a failure.
int server_state_self(ServerStateOwner *owner) {
  ServerStateOwner o;
  o.pid = ::getpid();
  char state = 0;
  if (proc_start(o.pid, &state, &o.start_ticks) != 0 || boot_id(&o.boot_id) != 0) return -1;
  o.netns_cookie = netns_cookie();
  *owner = o;
  return 0;
}

// The boot is compared first because start ticks count from boot: equal PID and ticks from
// different boots say nothing.
bool server_state_owner_alive(const ServerStateOwner &owner) {
  std::string boot;
  if (owner.pid <= 0 || boot_id(&boot) != 0 || boot != owner.boot_id) return false;
  char state = 0;
  std::uint64_t start = 0;
  if (proc_start(owner.pid, &state, &start) != 0) return false;  // gone
  // A zombie has ended; its changes will never be undone by it.
  return start == owner.start_ticks && state != 'Z' && state != 'X';
}

const char *server_state_dir() {
  const char *d = std::getenv(SERVER_STATE_DIR_ENV);
  return d != nullptr && *d != '\0' ? d : SERVER_STATE_DIR_DEFAULT;
}

// The members are set only once the lock is held, so after a failed first open is_open stays
// false.
int ServerStateFile::open(const char *dir, const std::string &tun, std::string *why) {
  struct stat ns;
  if (::stat("/proc/self/ns/net", &ns) != 0) return refuse(why, errno_text("/proc/self/ns/net"));
  UniqueFd d(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return refuse(why, errno_text(dir));
  int tries = 0;
  // Polls instead of blocking so the wait has an end: 499 pauses of 20 ms, about 10 s, then the
  // 500th failed try gives up. An interrupted try counts as well.
  while (::flock(d.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return refuse(why, errno_text("cannot lock it"));
    if (++tries >= LOCK_TRIES) return refuse(why, "locked by another vpn_server for 10 s");
    struct timespec pause = {0, LOCK_PAUSE_NS};
    nanosleep(&pause, nullptr);
  }
  // The lock belongs to this open directory, so it lasts until unlock or until dir_ is closed.
  dir_ = std::move(d);
  tun_ = tun;
  name_ = "vpn_server_" + tun + "." + std::to_string(ns.st_ino) + ".state";
  path_ = std::string(dir) + "/" + name_;
  return 0;
}

int ServerStateFile::read(ServerStateRecord *rec, std::string *why) const {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO at this name
  // from hanging the open.
  UniqueFd fd(::openat(dir_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return 0;
    return refuse(why, errno == ELOOP ? "a symbolic link" : errno_text("cannot open it"));
  }
  // The checks use the open descriptor, so they apply to the very file that is read even if the
  // name is replaced meanwhile.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return refuse(why, errno_text("cannot stat it"));
  if (!S_ISREG(st.st_mode)) return refuse(why, "not a regular file");
  if (st.st_uid != ::geteuid()) return refuse(why, "owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse(why, "writable by group or others");
  std::string text;
  if (read_bounded(fd.get(), SERVER_STATE_MAX, &text) != 0) return refuse(why, "larger than 1024 bytes");
  if (server_state_parse(text, rec, why) != 0) return -1;
  if (rec->cfg.tun != tun_) return refuse(why, "names TUN '" + rec->cfg.tun + "'");
  return 1;
}

int ServerStateFile::write(const ServerStateRecord &rec, std::string *why) const {
  const std::string text = server_state_text(rec);
  // In the same directory as the target, because a rename replaces a file in one step only within
  // a file system.
  const std::string tmp = name_ + ".tmp";
  // Made new each time, so whatever stood at the temporary name is never written through.
  if (::unlinkat(dir_.get(), tmp.c_str(), 0) != 0 && errno != ENOENT) return refuse(why, errno_text(tmp.c_str()));
  // O_EXCL fails if something appears at the name after the unlink above.
  UniqueFd fd(::openat(dir_.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return refuse(why, errno_text(tmp.c_str()));
  std::size_t off = 0;
  bool ok = ::fchmod(fd.get(), 0600) == 0;  // whatever the umask
  while (ok && off < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, otherwise the loop might never end.
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that a crash cannot leave the final name on contents that never
  // reached the disk.
  ok = ok && ::fsync(fd.get()) == 0;
  // close comes first in the expression so that it runs even after a failure; release keeps fd
  // from closing the descriptor again.
  ok = ::close(fd.release()) == 0 && ok;
  if (!ok || ::renameat(dir_.get(), tmp.c_str(), dir_.get(), name_.c_str()) != 0) {
    // Taken before the unlink, which may change errno.
    std::string err = errno_text("cannot write it");
    (void)::unlinkat(dir_.get(), tmp.c_str(), 0);
    return refuse(why, err);
  }
  // The rename is an entry in the directory, so it needs this sync of its own to survive a crash.
  if (::fsync(dir_.get()) != 0) return refuse(why, errno_text("cannot sync its directory"));
  return 0;
}

// The directory stays open, so write and remove still work, now without the lock.
void ServerStateFile::unlock() {
  if (dir_) (void)::flock(dir_.get(), LOCK_UN);
}

void ServerStateFile::remove() {
  if (!dir_) return;
  (void)::unlinkat(dir_.get(), name_.c_str(), 0);
  (void)::fsync(dir_.get());
  // Also gives up the lock if still held, and makes a second remove return at once.
  dir_.close();
}

}  // namespace vpn
