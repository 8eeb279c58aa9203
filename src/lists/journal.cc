// The crash journal (journal.h): an append-only file of changes to undo after a kill.
#include "lists/journal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/atomic_file.h"
#include "common/common.h"
#include "common/run_file.h"
#include "lists/lists.h"

namespace vpn {

namespace {

// Keeps a text log of host route changes and replays it backwards after a killed run. On the
// writing side, route arguments become canonical text, which append formats, checks against the
// table of kinds and writes under one process-wide lock, rewriting the file when dead lines pile
// up. On the reading side, load vets the file, journal_parse cuts it into records and cancels
// notes against retractions, and journal_recover calls each surviving record's undo. Both sides
// share the checks in KINDS, so they agree on what a valid line is. Recovery has to come before
// journal_open, which deletes the old file unread.
constexpr const char *SUFFIX = "journal";
// The writer rewrites its file from the live records once it holds this many lines more
// than twice what the last rewrite left, so a long run's DNS routes cannot grow it forever.
constexpr std::size_t COMPACT_SLACK = 4096;

// A digit or underscore is refused in first place, so "route2" passes and "2route" does not.
bool kind_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (!first && ((c >= '0' && c <= '9') || c == '_'));
}

bool valid_kind(std::string_view k) {
  if (k.empty() || k.size() > JOURNAL_KIND_MAX) return false;
  for (std::size_t i = 0; i < k.size(); ++i)
    if (!kind_char(k[i], i == 0)) return false;
  return true;
}

// The range leaves out the space that separates fields, and all control bytes. Bytes from 0x80 up
// fail on either kind of platform: as a signed char they are below 0x21, as an unsigned one above
// 0x7e.
bool valid_field(std::string_view f) {
  if (f.empty() || f.size() > JOURNAL_FIELD_MAX) return false;
  for (char c : f)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// "+KIND F1 F2...\n" into buf; its length, or 0 when the record breaks the format.
std::size_t format_line(char sign, const char *kind, const char *const *fields, std::size_t n,
                        char (&buf)[JOURNAL_LINE_MAX + 1]) {
  // The bound on n matters beyond this function: recoverable copies n fields into a fixed array
  // and relies on this check having passed.
  if (kind == nullptr || !valid_kind(kind) || fields == nullptr || n == 0 || n > JOURNAL_FIELDS_MAX) return 0;
  std::size_t len = 0;
  buf[len++] = sign;
  const std::size_t kl = std::strlen(kind);
  std::memcpy(buf + len, kind, kl);
  len += kl;
  for (std::size_t i = 0; i < n; ++i) {
    if (fields[i] == nullptr || !valid_field(fields[i])) return 0;
    const std::size_t fl = std::strlen(fields[i]);
    // Counts the space before the field and the line feed still to come. With kind "route" and
    // 63-byte fields, len goes 6, 70, 134, 198; a fourth field would need 198 + 1 + 63 + 1 = 263
    // bytes, over 255, so the record is refused although each field is valid alone.
    if (len + 1 + fl + 1 > JOURNAL_LINE_MAX) return 0;
    buf[len++] = ' ';
    std::memcpy(buf + len, fields[i], fl);
    len += fl;
  }
  buf[len++] = '\n';
  return len;
}

// Whatever is not 4 becomes IPv6, so callers check for 4 or 6 first.
int af_of(int family) { return family == 4 ? AF_INET : AF_INET6; }

// ---- the "route" kind: FAMILY DST/PREFIX GATEWAY|- DEV, every text in canonical form ----

struct RouteText {
  char family[2];
  // INET6_ADDRSTRLEN already counts the NUL; the 4 more bytes hold the longest suffix, "/128".
  char dst[INET6_ADDRSTRLEN + 4];
  char gw[INET6_ADDRSTRLEN];
  char dev[16];
};

// The limit of 15 leaves room for the NUL in the 16-byte name buffers here and in Writer. The TUN
// name passes through this too before it becomes part of a file name, so it cannot contain a
// slash.
bool valid_dev(std::string_view d) {
  if (d.empty() || d.size() > 15) return false;
  for (char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

// 0 with the four fields, -1 for arguments no route has.
int route_text(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway, const char *dev,
               RouteText *t) {
  // The prefix limit depends on the family: 33 is refused for IPv4 and accepted for IPv6. The
  // family test comes first because af_of would take any other number for IPv6.
  if ((family != 4 && family != 6) || dst == nullptr || prefix > (family == 4 ? 32u : 128u) || dev == nullptr ||
      !valid_dev(dev))
    return -1;
  char a[INET6_ADDRSTRLEN];
  if (inet_ntop(af_of(family), dst, a, sizeof a) == nullptr) return -1;
  std::snprintf(t->family, sizeof t->family, "%d", family);
  std::snprintf(t->dst, sizeof t->dst, "%s/%u", a, prefix);
  if (gateway == nullptr || gateway[0] == '\0') {
    // A field may not be empty, so a missing gateway needs a visible mark; parse_route turns it
    // back into null.
    std::strcpy(t->gw, "-");
  } else {
    std::uint8_t g[16];
    // Going through bytes and back gives one spelling per address: "FE80::1" and "fe80::1" both
    // become "fe80::1". Without it a retraction spelled differently would not cancel its note.
    if (inet_pton(af_of(family), gateway, g) != 1 || inet_ntop(af_of(family), g, t->gw, sizeof t->gw) == nullptr)
      return -1;
  }
  std::snprintf(t->dev, sizeof t->dev, "%s", dev);
  return 0;
}

// The gw and dev pointers borrow from the record they were parsed from and must not outlive its
// text. For an unreachable record they stay unset.
struct ParsedRoute {
  int family;
  std::uint8_t dst[16];
  unsigned prefix;
  const char *gw;  // null: none
  const char *dev;
};

// Parses the fields to binary, formats them again with route_text and compares. A gateway written
// as "FE80::1" is a valid address but comes back as "fe80::1", so the record is refused.
int parse_route(const journal_record &r, ParsedRoute *p) {
  if (r.nfields != 4) return -1;
  const std::string_view fam = r.field[0];
  if (fam != "4" && fam != "6") return -1;
  p->family = fam[0] - '0';
  if (route_parse_prefix(p->family, r.field[1], p->dst, &p->prefix) != 0) return -1;
  p->gw = std::strcmp(r.field[2], "-") == 0 ? nullptr : r.field[2];
  p->dev = r.field[3];
  // Only the writer's own canonical form: a note and its retraction must be the same text.
  RouteText t;
  if (route_text(p->family, p->dst, p->prefix, p->gw, p->dev, &t) != 0) return -1;
  // The device is not compared because route_text copies it unchanged once valid_dev accepts it;
  // the family was matched exactly above.
  return std::strcmp(t.dst, r.field[1]) == 0 && std::strcmp(t.gw, r.field[2]) == 0 ? 0 : -1;
}

int check_route(const journal_record &r) {
  ParsedRoute p;
  return parse_route(r, &p);
}

// Parses the record again, since a kind's check hands back no parsed form for undo to use.
int undo_route(const journal_record &r) {
  ParsedRoute p;
  if (parse_route(r, &p) != 0) return -EINVAL;
  const int rc = route_del(p.family, p.dst, p.prefix, p.gw, p.dev);
  // The device gone takes its routes with it.
  return rc == -ENODEV ? 0 : rc;
}

// ---- the "unreachable" kind: FAMILY DST/PREFIX, an unreachable route (no device, so it
// does not go with the TUN) ----

int unreachable_text(int family, const std::uint8_t *dst, unsigned prefix, RouteText *t) {
  if ((family != 4 && family != 6) || dst == nullptr || prefix > (family == 4 ? 32u : 128u)) return -1;
  char a[INET6_ADDRSTRLEN];
  if (inet_ntop(af_of(family), dst, a, sizeof a) == nullptr) return -1;
  std::snprintf(t->family, sizeof t->family, "%d", family);
  std::snprintf(t->dst, sizeof t->dst, "%s/%u", a, prefix);
  return 0;
}

// Applies the same round trip as parse_route, with two fields and no next hop.
int parse_unreachable(const journal_record &r, ParsedRoute *p) {
  if (r.nfields != 2) return -1;
  const std::string_view fam = r.field[0];
  if (fam != "4" && fam != "6") return -1;
  p->family = fam[0] - '0';
  if (route_parse_prefix(p->family, r.field[1], p->dst, &p->prefix) != 0) return -1;
  RouteText t;
  if (unreachable_text(p->family, p->dst, p->prefix, &t) != 0) return -1;
  return std::strcmp(t.dst, r.field[1]) == 0 ? 0 : -1;
}

int check_unreachable(const journal_record &r) {
  ParsedRoute p;
  return parse_unreachable(r, &p);
}

int undo_unreachable(const journal_record &r) {
  ParsedRoute p;
  if (parse_unreachable(r, &p) != 0) return -EINVAL;
  return route_unreachable(ROUTE_MSG_DEL, p.family, p.dst, p.prefix, 0);
}

// Serves writing and recovery alike: append refuses a kind that is not listed here, and recovery
// finds its check and undo here. Removing or renaming an entry makes existing journals that use it
// malformed, and then the whole file is refused.
const journal_kind KINDS[] = {
    {"route", check_route, undo_route},
    {"unreachable", check_unreachable, undo_unreachable},
};

// ---- writer -------------------------------------------------------------------------

struct Writer {
  std::mutex mu;
  int fd = -1;
  char path[RUN_FILE_PATH_MAX] = {};
  char tun[16] = {};
  std::size_t lines = 0;  // lines in the file
  std::size_t base = 0;   // live records the last rewrite left
};

// A function-local static is constructed on first use, and the language makes that construction
// thread-safe.
Writer &writer() {
  static Writer w;
  return w;
}

// Without O_CREAT this fails when the file is missing instead of starting an empty one that lacks
// the earlier records.
int open_append(const char *path) {
  return ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
}

// Rewrites the file with only its live records. Lock held; false when it could not, and
// the old file stays.
bool compact(Writer &w) {
  const int rfd = ::open(w.path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (rfd < 0) return false;
  struct stat st {};
  char *text = nullptr;
  std::size_t got = 0;
  // Text stays null when the stat fails or the size is out of bounds, and the code below takes
  // that as a failed parse.
  if (::fstat(rfd, &st) == 0 && st.st_size >= 0 && static_cast<std::size_t>(st.st_size) <= JOURNAL_MAX_BYTES)
    text = static_cast<char *>(std::malloc(static_cast<std::size_t>(st.st_size) + 1));
  while (text != nullptr && got < static_cast<std::size_t>(st.st_size)) {
    const ssize_t r = ::read(rfd, text + got, static_cast<std::size_t>(st.st_size) - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(rfd);
  // Null kinds skip the field checks: append already made them before each line was written.
  journal_contents c;
  const bool parsed = text != nullptr && journal_parse(text, got, nullptr, 0, &c) == 0;
  std::free(text);
  if (!parsed) return false;
  AtomicFile out;
  bool ok = out.open(w.path, 0600) == 0;
  // Live records come oldest first, so the rewritten file keeps the order that recovery walks
  // backwards.
  for (std::size_t i = 0; ok && i < c.nlive; ++i) {
    char line[JOURNAL_LINE_MAX + 1];
    const std::size_t n = format_line('+', c.live[i].kind, c.live[i].field, c.live[i].nfields, line);
    ok = n > 0 && out.write_all(line, n) == 0;
  }
  const std::size_t live = c.nlive;
  journal_contents_free(&c);
  if (!ok || out.commit() != 0) return false;
  // Later lines must reach the file now at the path, so it is opened anew and the writer's
  // descriptor is swapped.
  const int nfd = open_append(w.path);
  if (nfd < 0) return false;
  ::close(w.fd);
  w.fd = nfd;
  w.lines = live;
  w.base = live;
  return true;
}

const journal_kind *find_kind(const journal_kind *kinds, std::size_t n, const char *name);

// Only what recovery will accept is written: a line it refused would stop the next start.
bool recoverable(const char *kind, const char *const *fields, std::size_t n) {
  const journal_kind *k = find_kind(KINDS, sizeof KINDS / sizeof KINDS[0], kind);
  if (k == nullptr) return false;
  journal_record r{};
  r.sign = '+';
  r.kind = kind;
  r.nfields = n;
  for (std::size_t i = 0; i < n; ++i) r.field[i] = fields[i];
  return k->check(r) == 0;
}

// Formats and checks before taking the lock, so a bad record costs no waiting and never touches
// the file. Notes and retractions take the same path and differ only in the sign.
int append(char sign, const char *kind, const char *const *fields, std::size_t n) {
  char line[JOURNAL_LINE_MAX + 1];
  const std::size_t len = format_line(sign, kind, fields, n, line);
  // The order of the two tests counts: recoverable reads kind and the fields without checking them
  // for null.
  if (len == 0 || !recoverable(kind, fields, n)) return -1;
  Writer &w = writer();
  std::lock_guard<std::mutex> lock(w.mu);
  if (w.fd < 0) return -1;
  // A rewrite that failed is tried again only after as many lines once more.
  if (w.lines >= 2 * w.base + COMPACT_SLACK && !compact(w)) w.base = w.lines;
  // journal_parse refuses a file with more lines than this, and recovery would then undo nothing
  // at all, so one change goes unrecorded instead.
  if (w.lines >= JOURNAL_MAX_LINES) return -1;
  ssize_t r;
  do {
    r = ::write(w.fd, line, len);
  } while (r < 0 && errno == EINTR);
  if (r != static_cast<ssize_t>(len)) return -1;
  ++w.lines;
  return 0;
}

int route_record(char sign, int family, const std::uint8_t *dst, unsigned prefix, const char *gateway,
                 const char *dev) {
  RouteText t;
  if (route_text(family, dst, prefix, gateway, dev, &t) != 0) return -1;
  {
    Writer &w = writer();
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.fd < 0) return -1;
    if (std::strcmp(w.tun, t.dev) == 0) return 0;  // goes with the interface
  }
  const char *fields[] = {t.family, t.dst, t.gw, t.dev};
  return append(sign, "route", fields, 4);
}

// ---- reader -------------------------------------------------------------------------

struct LineRef {
  std::string_view body;  // the line without its sign
  std::size_t index;      // into the records
};

// Cuts one line (without its line feed, NUL-terminated in place) into r. 0 or -1.
int parse_line(char *line, std::size_t len, std::size_t number, journal_record *r) {
  // len leaves out the line feed, hence the 1 added: 254 characters are the most a line may hold.
  if (len + 1 > JOURNAL_LINE_MAX || len < 2 || (line[0] != '+' && line[0] != '-')) return -1;
  r->sign = line[0];
  r->line = number;
  r->nfields = 0;
  char *p = line + 1;
  char *end = line + len;
  char *sp = static_cast<char *>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
  if (sp == nullptr || !valid_kind(std::string_view(p, static_cast<std::size_t>(sp - p)))) return -1;
  *sp = '\0';
  r->kind = p;
  p = sp + 1;
  // Two spaces in a row or one at the end give an empty field, which valid_field refuses. That
  // leaves one possible spelling for each record.
  while (true) {
    if (r->nfields == JOURNAL_FIELDS_MAX) return -1;
    char *next = static_cast<char *>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
    char *fend = next != nullptr ? next : end;
    if (!valid_field(std::string_view(p, static_cast<std::size_t>(fend - p)))) return -1;
    *fend = '\0';
    r->field[r->nfields++] = p;
    if (next == nullptr) return 0;
    p = next + 1;
  }
}

const journal_kind *find_kind(const journal_kind *kinds, std::size_t n, const char *name) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::strcmp(kinds[i].name, name) == 0) return &kinds[i];
  return nullptr;
}

// The line after its sign, its spaces now the NULs that cut it: equal lines, equal bodies.
std::string_view body_of(const journal_record &r) {
  const char *last = r.field[r.nfields - 1];
  return std::string_view(r.kind, static_cast<std::size_t>(last + std::strlen(last) - r.kind));
}

}  // namespace

const journal_kind *journal_kinds(std::size_t *count) {
  *count = sizeof KINDS / sizeof KINDS[0];
  return KINDS;
}

// Replaces any journal still open in this process. The tun name is kept so that route_record can
// skip routes on that interface.
int journal_open(const char *tun) {
  char path[RUN_FILE_PATH_MAX];
  if (tun == nullptr || !valid_dev(tun) || run_file_path(tun, SUFFIX, path, sizeof path) != 0) return -EINVAL;
  Writer &w = writer();
  std::lock_guard<std::mutex> lock(w.mu);
  if (w.fd >= 0) ::close(w.fd);
  w.fd = -1;
  // Removing the name first and then creating with O_EXCL means an existing file or link is never
  // written through; if something reappears in between, the open fails.
  if (::unlink(path) != 0 && errno != ENOENT) return -errno;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -errno;
  w.fd = fd;
  std::snprintf(w.path, sizeof w.path, "%s", path);
  std::snprintf(w.tun, sizeof w.tun, "%s", tun);
  w.lines = 0;
  w.base = 0;
  return 0;
}

int journal_note(const char *kind, const char *const *fields, std::size_t n) { return append('+', kind, fields, n); }

int journal_retract(const char *kind, const char *const *fields, std::size_t n) {
  return append('-', kind, fields, n);
}

int journal_note_route(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway, const char *dev) {
  return route_record('+', family, dst, prefix, gateway, dev);
}

int journal_retract_route(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway,
                          const char *dev) {
  return route_record('-', family, dst, prefix, gateway, dev);
}

// No comparison with the TUN name here: this kind of route has no device and so outlives the
// interface.
int journal_unreachable(char sign, int family, const std::uint8_t *dst, unsigned prefix) {
  RouteText t;
  if (unreachable_text(family, dst, prefix, &t) != 0) return -1;
  const char *fields[] = {t.family, t.dst};
  return append(sign, "unreachable", fields, 2);
}

void journal_remove() {
  Writer &w = writer();
  std::lock_guard<std::mutex> lock(w.mu);
  if (w.fd < 0) return;
  ::close(w.fd);
  w.fd = -1;
  (void)::unlink(w.path);
}

// Resets the struct, so a second call frees null pointers and does nothing. It also clears
// bad_line, which callers must read first.
void journal_contents_free(journal_contents *c) {
  if (c == nullptr) return;
  std::free(c->text);
  std::free(c->live);
  *c = journal_contents{};
}

// Copies the text, cuts it into records, sorts them to pair notes with retractions, and returns
// the live ones in file order. Frees nothing that out held before, so a filled out must be
// released by the caller first.
int journal_parse(const char *text, std::size_t len, const journal_kind *kinds, std::size_t nkinds,
                  journal_contents *out) {
  *out = journal_contents{};
  if (text == nullptr && len > 0) return -1;
  if (len > JOURNAL_MAX_BYTES) return -2;
  std::size_t lines = 0;
  // Counting line feeds first gives the exact upper bound for both scratch arrays, so the loop
  // below needs no growth. An unfinished last line is not counted and not stored.
  for (std::size_t i = 0; i < len; ++i) lines += text[i] == '\n' ? 1 : 0;
  if (lines > JOURNAL_MAX_LINES) return -2;
  out->text = static_cast<char *>(std::malloc(len + 1));
  auto *recs = static_cast<journal_record *>(std::malloc((lines + 1) * sizeof(journal_record)));
  auto *refs = static_cast<LineRef *>(std::malloc((lines + 1) * sizeof(LineRef)));
  // Frees the scratch arrays on every return from here on. The text is not among them: the live
  // records point into it, so it belongs to out.
  struct release {
    journal_record *r;
    LineRef *l;
    ~release() {
      std::free(r);
      std::free(l);
    }
  } rel{recs, refs};
  if (out->text == nullptr || recs == nullptr || refs == nullptr) {
    journal_contents_free(out);
    return -3;
  }
  if (len > 0) std::memcpy(out->text, text, len);
  out->text[len] = '\0';
  std::size_t n = 0;
  char *p = out->text;
  char *end = out->text + len;
  while (p < end) {
    char *nl = static_cast<char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) break;  // unfinished last line
    *nl = '\0';
    journal_record &r = recs[n];
    const journal_kind *k = nullptr;
    if (parse_line(p, static_cast<std::size_t>(nl - p), n + 1, &r) != 0 ||
        (kinds != nullptr && ((k = find_kind(kinds, nkinds, r.kind)) == nullptr || k->check(r) != 0))) {
      // Saved before the free, which would reset it.
      const std::size_t bad = n + 1;
      journal_contents_free(out);
      out->bad_line = bad;
      return -1;
    }
    refs[n] = LineRef{body_of(r), n};
    ++n;
    p = nl + 1;
  }
  // Equal records side by side in the order written; each run's notes less its
  // retractions says whether it is live, its last note where it stands.
  std::sort(refs, refs + n, [](const LineRef &a, const LineRef &b) {
    return a.body != b.body ? a.body < b.body : a.index < b.index;
  });
  std::size_t nlive = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    long count = 0;
    std::size_t last = 0;
    // Worked on one body: note, note, retraction gives 1, 2, 1, so it is live at the second note.
    // A retraction at count 0 is ignored, so retraction then note also ends live instead of
    // cancelling out.
    for (; j < n && refs[j].body == refs[i].body; ++j) {
      if (recs[refs[j].index].sign == '+') {
        ++count;
        last = refs[j].index;
      } else if (count > 0) {
        --count;
      }
    }
    // Writing into the same array is fine: nlive never passes i, so no unread entry is
    // overwritten.
    if (count > 0) refs[nlive++] = LineRef{refs[i].body, last};
    i = j;
  }
  // The first sort grouped by text; this one restores file order, which undoing newest first
  // depends on.
  std::sort(refs, refs + nlive, [](const LineRef &a, const LineRef &b) { return a.index < b.index; });
  out->live = static_cast<journal_record *>(std::malloc((nlive + 1) * sizeof(journal_record)));
  if (out->live == nullptr) {
    journal_contents_free(out);
    return -3;
  }
  // Copies the structs only; their strings stay in out->text.
  for (std::size_t i = 0; i < nlive; ++i) out->live[i] = recs[refs[i].index];
  out->nlive = nlive;
  return 0;
}

namespace {

// Reads the journal at path as hostile input. 0 with *out filled, 1 no journal, -1 refused
// with the reason.
int load(const char *path, journal_contents *out, char *reason, std::size_t rsize) {
  // Non-blocking: a FIFO planted at the name must not hang us before fstat refuses it.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A missing file is the normal case after a clean exit, so it gets its own result and no
    // reason.
    if (errno == ENOENT) return 1;
    std::snprintf(reason, rsize, "%s", errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    return -1;
  }
  UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::snprintf(reason, rsize, "%s", std::strerror(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    std::snprintf(reason, rsize, "not a regular file");
    return -1;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    std::snprintf(reason, rsize, "owned by uid %u, not by root", static_cast<unsigned>(st.st_uid));
    return -1;
  }
  // Anyone who may write it could make us delete any route.
  if ((st.st_mode & 022) != 0) {
    std::snprintf(reason, rsize, "writable by group or others");
    return -1;
  }
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > JOURNAL_MAX_BYTES) {
    std::snprintf(reason, rsize, "larger than %zu bytes", JOURNAL_MAX_BYTES);
    return -1;
  }
  // One byte more than allowed: a file that grew since fstat is caught too.
  const std::size_t cap = JOURNAL_MAX_BYTES + 1;
  char *buf = static_cast<char *>(std::malloc(std::min(cap, static_cast<std::size_t>(st.st_size) + 1)));
  const std::size_t room = std::min(cap, static_cast<std::size_t>(st.st_size) + 1);
  if (buf == nullptr) {
    std::snprintf(reason, rsize, "out of memory");
    return -1;
  }
  std::size_t got = 0;
  while (got < room) {
    const ssize_t r = ::read(fd, buf + got, room - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      std::snprintf(reason, rsize, "%s", std::strerror(errno));
      std::free(buf);
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  std::size_t nkinds = 0;
  const journal_kind *kinds = journal_kinds(&nkinds);
  // For a file of 100 bytes at fstat, room is 101; reading all 101 proves it grew, and it is
  // refused without parsing.
  const int rc = got > static_cast<std::size_t>(st.st_size) ? -2 : journal_parse(buf, got, kinds, nkinds, out);
  std::free(buf);
  if (rc == 0) return 0;
  if (rc == -1)
    std::snprintf(reason, rsize, "line %zu is malformed", out->bad_line);
  else if (rc == -2)
    std::snprintf(reason, rsize, "larger than %zu bytes or %zu lines", JOURNAL_MAX_BYTES, JOURNAL_MAX_LINES);
  else
    std::snprintf(reason, rsize, "out of memory");
  journal_contents_free(out);
  return -1;
}

}  // namespace

// Status stays None, with a return of 0, when there is no journal. A failed undo does not make the
// call fail: it is counted, and the remaining records are still tried.
int journal_recover(const char *tun, journal_outcome *out) {
  *out = journal_outcome{};
  if (tun == nullptr || !valid_dev(tun) || run_file_path(tun, SUFFIX, out->path, sizeof out->path) != 0) {
    out->status = JournalStatus::Refused;
    std::snprintf(out->reason, sizeof out->reason, "invalid interface name");
    return -1;
  }
  journal_contents c;
  const int rc = load(out->path, &c, out->reason, sizeof out->reason);
  if (rc == 1) return 0;
  if (rc != 0) {
    out->status = JournalStatus::Refused;
    return -1;
  }
  std::size_t nkinds = 0;
  const journal_kind *kinds = journal_kinds(&nkinds);
  // Tests i before lowering it, so the body sees nlive - 1 down to 0, and an empty journal skips
  // the loop without the unsigned index wrapping.
  for (std::size_t i = c.nlive; i-- > 0;) {
    const journal_kind *k = find_kind(kinds, nkinds, c.live[i].kind);
    if (k != nullptr && k->undo(c.live[i]) == 0)
      ++out->undone;
    else
      ++out->failed;
  }
  journal_contents_free(&c);
  (void)::unlink(out->path);
  out->status = JournalStatus::Recovered;
  return 0;
}

}  // namespace vpn
