// DNS settings for the tunnel and their way back. The backup is written before anything
// changes and removed only once the original stands again, so at every moment either the
// host is as it was or a file says how to make it so.
#include "hostnet/resolv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/atomic_file.h"
#include "common/common.h"
#include "common/run_file.h"
#include "hostnet/args.h"
#include "hostnet/hostnet.h"

namespace vpn {

namespace {

// Switches the host's resolver to the tunnel's servers and later undoes it. resolv_apply checks
// the servers, tries the manager and falls back to replacing the file; both ways write the backup
// before the change and fill the same resolv_saved. resolv_restore undoes a resolv_saved by its
// method and drops the backup last. resolv_recover reaches the same code after reading the
// resolv_saved from the backup, so resolv_backup_text and resolv_backup_parse have to agree on the
// keys and their values.
constexpr const char *BACKUP_MAGIC = "vpn_client resolv.conf backup 1\n";
constexpr const char *BODY_MARK = "--\n";
constexpr std::size_t LINK_TARGET_MAX = 4095;
// Bounds a single header line in the parser, and is the header's share of the 4096 + 65536 = 69632
// bytes that resolv_recover will read.
constexpr std::size_t BACKUP_HEADER_MAX = 4096;

// The words of the backup for the method and the original's kind.
struct Word {
  const char *text;
  int value;
};
// These words are part of the backup's format: renaming one makes backups already on disk
// unreadable. The order counts too, because word_of falls back to the last entry.
constexpr Word METHODS[] = {{"resolvectl", RESOLV_VIA_MANAGER}, {"file", RESOLV_VIA_FILE}};
constexpr Word ORIGINALS[] = {
    {"regular", RESOLV_ORIG_REGULAR}, {"link", RESOLV_ORIG_LINK}, {"missing", RESOLV_ORIG_MISSING}};

template <std::size_t N>
const char *word_of(const Word (&words)[N], int value) {
  for (const Word &w : words)
    if (w.value == value) return w.text;
  // A value outside the table gets the last word, so the result is never null and can be appended
  // to a string as it is.
  return words[N - 1].text;
}
template <std::size_t N>
bool value_of(const Word (&words)[N], const char *text, int *out) {
  for (const Word &w : words)
    if (std::strcmp(w.text, text) == 0) {
      *out = w.value;
      return true;
    }
  return false;
}

// The whole of a regular file opened without following a link, at most limit bytes.
// 0, or a negative errno (-EFBIG beyond the limit, -EEXIST for anything but a regular file).
int read_regular(const char *path, std::size_t limit, std::string *out, struct stat *st_out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check below
  // then refuses it. O_NOFOLLOW makes a link fail with ELOOP, which is reported like any other
  // wrong kind of file.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno == ELOOP ? -EEXIST : -errno;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EEXIST;
  // This refuses a large file before reading it. The check in the loop is still needed, since the
  // file may grow after the fstat.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return -EFBIG;
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    if (out->size() + static_cast<std::size_t>(n) > limit) return -EFBIG;
    out->append(buf, static_cast<std::size_t>(n));
  }
  if (st_out != nullptr) *st_out = st;
  return 0;
}

// What stands at the resolv.conf path now, into saved's original fields.
int take_original(const char *conf, resolv_saved *saved) {
  // lstat looks at the link itself, not at what it points to. A link is kept as its target text,
  // so restoring it brings back the link and not a copy of the file behind it.
  struct stat st;
  if (::lstat(conf, &st) != 0) {
    if (errno != ENOENT) return -errno;
    saved->original = RESOLV_ORIG_MISSING;
    saved->content.clear();
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[LINK_TARGET_MAX + 1];
    const ssize_t n = ::readlink(conf, target, sizeof target);
    if (n < 0) return -errno;
    // readlink cuts a long target without an error. The buffer holds 4096 bytes, so a result of
    // 4096 may have been cut and is refused, while 4095 is known to be whole. It adds no
    // terminator either, hence the explicit length below.
    if (static_cast<std::size_t>(n) > LINK_TARGET_MAX) return -ENAMETOOLONG;
    saved->original = RESOLV_ORIG_LINK;
    saved->content.assign(target, static_cast<std::size_t>(n));
    saved->mode = st.st_mode & 07777;
    saved->uid = st.st_uid;
    saved->gid = st.st_gid;
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return -EEXIST;
  struct stat rst;
  // The path is opened anew without following links, so a link swapped in since the lstat gives
  // -EEXIST. Mode and owner are taken from the opened file and so belong to the bytes that were
  // read.
  const int r = read_regular(conf, RESOLV_TEXT_MAX, &saved->content, &rst);
  if (r != 0) return r;
  saved->original = RESOLV_ORIG_REGULAR;
  saved->mode = rst.st_mode & 07777;
  saved->uid = rst.st_uid;
  saved->gid = rst.st_gid;
  return 0;
}

// A regular file of exactly these bytes and mode at path, replacing whatever stands there
// (a link is replaced, never written through).
int put_file(const char *path, const std::string &data, mode_t mode, const uid_t *uid, const gid_t *gid) {
  AtomicFile f;
  // Only the permission bits are passed here; set-id and sticky bits come with the fchmod below,
  // after the owner is set.
  if (f.open(path, mode & 0777) != 0) return -errno;
  // The owner first: a change of owner clears the set-id bits. Then exactly the mode asked
  // for, whatever the umask.
  if (uid != nullptr && gid != nullptr && ::fchown(f.fd(), *uid, *gid) != 0) return -errno;
  if (::fchmod(f.fd(), mode) != 0) return -errno;
  // The commit comes last, so the file takes its place only with owner, mode and content complete.
  if (f.write_all(data.data(), data.size()) != 0 || f.commit() != 0) return -errno;
  return 0;
}

// A symbolic link to target at path, put there in one rename.
int put_link(const char *path, const std::string &target, uid_t uid, gid_t gid) {
  char tmp[4096 + 32];
  // symlink cannot replace an existing name, so the link is made under a temporary one and renamed
  // over path. A name that is taken, perhaps left by a run with the same pid, moves on to the next
  // attempt: path.tmp-1234-0, then path.tmp-1234-1, up to 15.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int n = std::snprintf(tmp, sizeof tmp, "%s.tmp-%d-%d", path, static_cast<int>(::getpid()), attempt);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof tmp) return -ENAMETOOLONG;
    if (::symlink(target.c_str(), tmp) == 0) {
      (void)::lchown(tmp, uid, gid);
      if (std::rename(tmp, path) != 0) {
        // errno is kept here because the unlink below may overwrite it.
        const int err = errno;
        (void)::unlink(tmp);
        return -err;
      }
      return 0;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

// A backup already there may be the only record of the original, so it is never overwritten. The
// caller gets -EEXIST and has to recover the old one first.
int write_backup(const char *path, const resolv_saved &saved) {
  if (path_kind(path) != PathKind::Missing) return -EEXIST;
  const std::string text = resolv_backup_text(saved);
  AtomicFile f;
  if (f.open(path, 0600) != 0 || f.write_all(text.data(), text.size()) != 0 || f.commit() != 0) return -errno;
  return 0;
}

// A backup that is already gone counts as removed, so a repeated call succeeds.
int remove_backup(const char *path) {
  if (::unlink(path) != 0 && errno != ENOENT) return -errno;
  return 0;
}

int resolvectl(const char *verb, const char *tun, const resolv_servers *s, const char *arg) {
  // The size covers the fullest call: 3 fixed words, 3 servers, 1 extra argument and the closing
  // null make 8. s->count must not exceed RESOLV_SERVERS_MAX; resolv_apply and resolv_servers_add
  // see to that.
  const char *argv[4 + RESOLV_SERVERS_MAX + 1] = {"resolvectl", verb, tun};
  std::size_t n = 3;
  if (s != nullptr)
    for (std::size_t i = 0; i < s->count; ++i) argv[n++] = s->text[i];
  if (arg != nullptr) argv[n++] = arg;
  argv[n] = nullptr;
  return run_argv(argv, RESOLV_COMMAND_TIMEOUT_MS) == 0 ? 0 : -1;
}

// If either call fails, the link is reverted, since the servers may be set even though the domain
// was refused. The backup then goes as well, because apply_file runs next and would stop at it
// with -EEXIST.
int apply_manager(const resolv_place &p, resolv_saved *saved) {
  saved->method = RESOLV_VIA_MANAGER;
  int r = write_backup(p.backup, *saved);
  if (r != 0) return r;
  // "~." makes the link the resolver for every name, not only for its own domains.
  if (resolvectl("dns", saved->tun, &saved->servers, nullptr) == 0 &&
      resolvectl("domain", saved->tun, nullptr, "~.") == 0)
    return 0;
  (void)resolvectl("revert", saved->tun, nullptr, nullptr);
  (void)remove_backup(p.backup);
  return -ENOTSUP;
}

int apply_file(const resolv_place &p, resolv_saved *saved) {
  saved->method = RESOLV_VIA_FILE;
  // The original has to be read before the backup is written, as its bytes, mode and owner are the
  // backup's content. Up to this point a failure leaves nothing behind.
  int r = take_original(p.conf, saved);
  if (r != 0) return r;
  if ((r = write_backup(p.backup, *saved)) != 0) return r;
  // Readable by everyone: every program on the host resolves through it.
  r = put_file(p.conf, resolv_conf_text(saved->tun, saved->servers), 0644, nullptr, nullptr);
  // The original still stands when the replacement fails, so the backup has nothing to undo and
  // would only block the next resolv_apply.
  if (r != 0) {
    (void)remove_backup(p.backup);
    return r;
  }
  return 0;
}

// The expected text is built again from the saved TUN name and servers and compared byte for byte.
// A change to the wording in resolv_conf_text therefore makes files written before it look like
// someone else's. A file that is missing, unreadable or now a link also counts as not ours.
bool still_ours(const char *conf, const resolv_saved &saved) {
  std::string now;
  return read_regular(conf, RESOLV_TEXT_MAX, &now, nullptr) == 0 &&
         now == resolv_conf_text(saved.tun, saved.servers);
}

int restore_file(const resolv_place &p, const resolv_saved &saved) {
  if (!still_ours(p.conf, saved)) return RESOLV_LEFT_CHANGED;
  switch (saved.original) {
    case RESOLV_ORIG_REGULAR:
      return put_file(p.conf, saved.content, saved.mode, &saved.uid, &saved.gid);
    case RESOLV_ORIG_LINK:
      return put_link(p.conf, saved.content, saved.uid, saved.gid);
    default:
      // There was no file before, so restoring means deleting ours; one that has vanished in the
      // meantime is just as good.
      return ::unlink(p.conf) == 0 || errno == ENOENT ? 0 : -errno;
  }
}

// The value after "key=" on one header line, or null.
const char *header_value(const std::string &line, const char *key) {
  const std::size_t n = std::strlen(key);
  // The '=' must follow the key at once, so "tunnel=x" does not match the key tun. For "mode=0644"
  // and the key mode, n is 4 and the result points at "0644". It points into line and is valid
  // only as long as line is.
  if (line.size() <= n || line.compare(0, n, key) != 0 || line[n] != '=') return nullptr;
  return line.c_str() + n + 1;
}

// Signs, blanks and an empty text are refused, and *out is written only on success. The digit test
// works for bases up to 10.
bool parse_number(const char *s, int base, std::uint64_t max, std::uint64_t *out) {
  if (s == nullptr || *s == '\0') return false;
  std::uint64_t v = 0;
  for (const char *c = s; *c != '\0'; ++c) {
    if (*c < '0' || *c >= '0' + base) return false;
    // "0644" in base 8 runs through 0, 6, 52 and 420, which is 0644 again. Checking against max
    // after every digit keeps v small enough that the next multiplication cannot overflow for the
    // limits used here.
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(*c - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

int parse_servers(const char *v, resolv_servers *s) {
  *s = resolv_servers{};
  std::string list(v);
  std::size_t start = 0;
  // The <= lets an empty last item through to resolv_servers_add, which refuses it. So "a,",
  // "a,,b" and an empty value all fail, and after the last item start is size + 1 and the loop
  // ends.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (resolv_servers_add(s, list.substr(start, comma - start).c_str()) != 0) return -1;
    start = comma + 1;
  }
  return s->count > 0 ? 0 : -1;
}

// Which header lines a backup had, and the body size it announced.
struct BackupHeader {
  // The flags are needed because resolv_saved has defaults that look valid: without them a lost
  // original line would read as RESOLV_ORIG_MISSING, and restoring would delete the file.
  bool tun = false, method = false, servers = false, original = false, mode = false, uid = false, gid = false,
       size = false;
  std::uint64_t body = 0;
};

// One "key=value" line of the header into s. 0, or -1 for an unknown key or a bad value.
int header_line(const std::string &line, resolv_saved *s, BackupHeader *h) {
  // Returns 0 so that one expression can both mark the line as present and report success.
  auto seen = [](bool *flag) {
    *flag = true;
    return 0;
  };
  const char *v;
  std::uint64_t n = 0;
  // The pid must be a number but is not kept, and a backup without it still parses.
  if ((v = header_value(line, "pid")) != nullptr) return parse_number(v, 10, 0xFFFFFFFF, &n) ? 0 : -1;
  if ((v = header_value(line, "tun")) != nullptr) {
    if (!hostnet::valid_ifname(v)) return -1;
    std::snprintf(s->tun, sizeof s->tun, "%s", v);
    return seen(&h->tun);
  }
  if ((v = header_value(line, "method")) != nullptr) return value_of(METHODS, v, &s->method) ? seen(&h->method) : -1;
  if ((v = header_value(line, "servers")) != nullptr)
    return parse_servers(v, &s->servers) == 0 ? seen(&h->servers) : -1;
  if ((v = header_value(line, "original")) != nullptr)
    return value_of(ORIGINALS, v, &s->original) ? seen(&h->original) : -1;
  if ((v = header_value(line, "mode")) != nullptr) {
    if (!parse_number(v, 8, 07777, &n)) return -1;
    s->mode = static_cast<mode_t>(n);
    return seen(&h->mode);
  }
  if ((v = header_value(line, "uid")) != nullptr) {
    // The largest 32-bit value is left out because chown takes an id of -1 to mean no change, and
    // the restored file would silently keep the wrong owner.
    if (!parse_number(v, 10, 0xFFFFFFFE, &n)) return -1;
    s->uid = static_cast<uid_t>(n);
    return seen(&h->uid);
  }
  if ((v = header_value(line, "gid")) != nullptr) {
    if (!parse_number(v, 10, 0xFFFFFFFE, &n)) return -1;
    s->gid = static_cast<gid_t>(n);
    return seen(&h->gid);
  }
  if ((v = header_value(line, "size")) != nullptr)
    return parse_number(v, 10, RESOLV_TEXT_MAX, &h->body) ? seen(&h->size) : -1;
  return -1;
}

}  // namespace

// The address is turned into bytes and back into text, so different spellings of one address end
// up the same. count grows only after everything succeeded, so a refused text adds no entry.
int resolv_servers_add(resolv_servers *s, const char *text) {
  if (s == nullptr || text == nullptr || s->count >= RESOLV_SERVERS_MAX) return -1;
  std::uint8_t a[16];
  int family = 0;
  if (inet_pton(AF_INET, text, a) == 1)
    family = 4;
  else if (inet_pton(AF_INET6, text, a) == 1)
    family = 6;
  else
    return -1;
  static const std::uint8_t zero[16] = {};
  // An IPv4 address fills only the first 4 bytes of a, so only those are compared; the other 12
  // were never set.
  if (std::memcmp(a, zero, family == 4 ? 4 : 16) == 0) return -1;
  char *out = s->text[s->count];
  if (inet_ntop(family == 4 ? AF_INET : AF_INET6, a, out, RESOLV_ADDR_TEXT) == nullptr) return -1;
  s->family[s->count++] = family;
  return 0;
}

int resolv_backup_path(const char *tun, char *out, std::size_t size) {
  if (out == nullptr || !hostnet::valid_ifname(tun)) return -1;
  return run_file_path(tun, "resolv.conf", out, size);
}

// *out keeps a pointer to backup_buf and no copy of the path, so the buffer has to live as long as
// the place is used.
int resolv_default_place(const char *tun, char *backup_buf, std::size_t size, resolv_place *out) {
  if (out == nullptr || resolv_backup_path(tun, backup_buf, size) != 0) return -1;
  *out = resolv_place{RESOLV_CONF_PATH, backup_buf, RESOLV_MANAGER_SOCKET};
  return 0;
}

bool resolv_manager_runs(const char *socket_path) {
  struct sockaddr_un sa {};
  // The path needs room for its terminator too, so one exactly as long as sun_path is refused.
  if (socket_path == nullptr || std::strlen(socket_path) >= sizeof sa.sun_path) return false;
  struct stat st;
  if (::stat(socket_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // A non-blocking connect cannot stall on a busy manager. When its queue is full the call fails
  // with EAGAIN, which still shows that someone is listening.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, socket_path, std::strlen(socket_path) + 1);
  // A socket file left by a manager that is gone refuses the connection.
  return ::connect(fd.get(), reinterpret_cast<const struct sockaddr *>(&sa), sizeof sa) == 0 || errno == EAGAIN;
}

// still_ours compares the file with this text, so it must depend on nothing but the name and the
// servers: a time or a pid in it would make our own file unrecognizable.
std::string resolv_conf_text(const char *tun, const resolv_servers &s) {
  std::string t = "# vpn_client: DNS through the tunnel on ";
  t += tun;
  t += "; the original file comes back when the client stops\n";
  for (std::size_t i = 0; i < s.count; ++i) t += std::string("nameserver ") + s.text[i] + "\n";
  return t;
}

int resolv_apply(const resolv_place &p, const char *tun, const resolv_servers &s, resolv_saved *saved) {
  if (saved == nullptr || p.conf == nullptr || p.backup == nullptr || !hostnet::valid_ifname(tun) || s.count == 0 ||
      s.count > RESOLV_SERVERS_MAX)
    return -EINVAL;
  // Only canonical address texts reach a command line or the file.
  resolv_servers checked{};
  for (std::size_t i = 0; i < s.count; ++i)
    if (resolv_servers_add(&checked, s.text[i]) != 0) return -EINVAL;
  *saved = resolv_saved{};
  std::snprintf(saved->tun, sizeof saved->tun, "%s", tun);
  saved->servers = checked;
  // A failure in apply_manager, even to write its backup, leads on to the file way, which sets
  // method anew. An earlier run's backup stops both: apply_file meets it too and returns -EEXIST
  // before it touches the file.
  if (p.manager_socket != nullptr && resolv_manager_runs(p.manager_socket) && apply_manager(p, saved) == 0) return 0;
  return apply_file(p, saved);
}

int resolv_restore(const resolv_place &p, const resolv_saved &saved) {
  if (p.conf == nullptr || p.backup == nullptr) return -EINVAL;
  int r;
  if (saved.method == RESOLV_VIA_MANAGER) {
    // The settings belong to the link: a link that is gone took them along.
    r = iface_exists(saved.tun) == 1 && resolvectl("revert", saved.tun, nullptr, nullptr) != 0 ? -EIO
                                                                                              : RESOLV_RESTORED;
  } else if (saved.method == RESOLV_VIA_FILE) {
    r = restore_file(p, saved);
  } else {
    return -EINVAL;
  }
  // Only errors stop here and keep the backup. RESOLV_LEFT_CHANGED is positive and goes on, since
  // a file that someone else has written is not to be replaced later either.
  if (r < 0) return r;
  const int rm = remove_backup(p.backup);
  return rm != 0 ? rm : r;
}

int resolv_recover(const resolv_place &p, resolv_saved *saved) {
  if (p.backup == nullptr) return -EINVAL;
  // Stands in when the caller does not want the details; the restore below needs them in any case.
  resolv_saved local;
  resolv_saved *out = saved != nullptr ? saved : &local;
  switch (path_kind(p.backup)) {
    case PathKind::Missing:
      return RESOLV_NO_BACKUP;
    case PathKind::Regular:
      break;
    case PathKind::Error:
      return -errno;
    default:
      return -EBADMSG;
  }
  std::string text;
  struct stat st;
  // st describes the file that was opened and read, so the owner and mode check below applies to
  // these very bytes and not to whatever stands at the path by then.
  if (read_regular(p.backup, BACKUP_HEADER_MAX + RESOLV_TEXT_MAX, &text, &st) != 0) return -EBADMSG;
  // /tmp is open to everyone: only a file we wrote and no one else can change is believed.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return -EBADMSG;
  if (resolv_backup_parse(text.data(), text.size(), out) != 0) return -EBADMSG;
  return resolv_restore(p, *out);
}

int resolv_recover_tun(const char *tun, resolv_saved *saved) {
  char backup[256];
  resolv_place p;
  if (resolv_default_place(tun, backup, sizeof backup, &p) != 0) return -EINVAL;
  return resolv_recover(p, saved);
}

std::string resolv_backup_text(const resolv_saved &saved) {
  std::string servers;
  for (std::size_t i = 0; i < saved.servers.count; ++i) {
    if (i != 0) servers += ',';
    servers += saved.servers.text[i];
  }
  char mode[16];
  // Octal, as parse_number reads it back in base 8: 420 is written as 0644.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(saved.mode & 07777));
  std::string t = BACKUP_MAGIC;
  t += "pid=" + std::to_string(::getpid()) + "\n";
  t += std::string("tun=") + saved.tun + "\n";
  t += std::string("method=") + word_of(METHODS, saved.method) + "\n";
  t += "servers=" + servers + "\n";
  // The manager way changes no file, so these lines and the body are left out, and the parser
  // refuses a manager's backup that has them.
  if (saved.method == RESOLV_VIA_FILE) {
    t += std::string("original=") + word_of(ORIGINALS, saved.original) + "\n";
    t += std::string("mode=") + mode + "\n";
    t += "uid=" + std::to_string(saved.uid) + "\n";
    t += "gid=" + std::to_string(saved.gid) + "\n";
    t += "size=" + std::to_string(saved.content.size()) + "\n";
  }
  t += BODY_MARK;
  if (saved.method == RESOLV_VIA_FILE) t += saved.content;
  return t;
}

int resolv_backup_parse(const char *data, std::size_t len, resolv_saved *out) {
  if (data == nullptr || out == nullptr) return -1;
  const std::string text(data, len);
  const std::size_t magic = std::strlen(BACKUP_MAGIC);
  // The magic ends in a newline, so the version is compared whole: a first line ending in "backup
  // 10" does not match. A text shorter than the magic fails here as well.
  if (text.compare(0, magic, BACKUP_MAGIC) != 0) return -1;
  resolv_saved s;
  BackupHeader h;
  std::size_t pos = magic;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    // A header that ends before the "--" line was cut off and is refused.
    if (nl == std::string::npos || nl - pos > BACKUP_HEADER_MAX) return -1;
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // The first such line ends the header. Later ones belong to the body, so the original file may
    // contain "--" itself.
    if (line == "--") break;
    if (header_line(line, &s, &h) != 0) return -1;
  }
  // The header lines may come in any order, so whether all are there can only be told once the
  // header has ended.
  if (!h.tun || !h.method || !h.servers) return -1;
  const bool file_fields = h.original || h.mode || h.uid || h.gid || h.size;
  if (s.method == RESOLV_VIA_MANAGER) {
    // A manager's backup has no file to describe.
    if (file_fields || pos != text.size()) return -1;
  } else {
    // The body must have exactly the announced length: with size=120, both 119 and 121 bytes after
    // the mark are refused. This catches a cut backup before half a file could be put back.
    if (!(h.original && h.mode && h.uid && h.gid && h.size) || text.size() - pos != h.body) return -1;
    s.content = text.substr(pos);
    // put_link passes the target as a C string, so a NUL inside would cut it short, and a link
    // cannot have an empty target.
    if (s.original == RESOLV_ORIG_LINK &&
        (s.content.empty() || s.content.size() > LINK_TARGET_MAX || s.content.find('\0') != std::string::npos))
      return -1;
    if (s.original == RESOLV_ORIG_MISSING && !s.content.empty()) return -1;
  }
  *out = std::move(s);
  // *out was filled just above, after the last check, so a refused backup leaves the caller's
  // value as it was.
  return 0;
}

}  // namespace vpn
