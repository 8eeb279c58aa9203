/*
 * Turns a ClientStatus into one line of JSON and back, and moves that text through a file. The TOP
 * and LISTS tables drive both directions: append_fields() writes the members in table order and
 * Parser::object() looks each name up in the same table, so a field added there is written and
 * from then on also required when reading. status_write() replaces the file through AtomicFile.
 * status_read() checks the opened file and passes its bytes to status_parse(), which fills the
 * caller's struct only after its last check.
 */
#include "common/status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/atomic_file.h"
#include "common/common.h"

namespace vpn {
namespace {

enum class Type { Str, U64, I64, U32, Bool };

struct Field {
  const char *name;
  Type type;
  std::size_t offset;
  std::size_t size;  // of a text field, NUL included
};

// The member's name doubles as its JSON key. The Type is given by hand and must match the member's
// declared type, because at() casts by it without a check.
#define STATUS_FIELD(name, type) {#name, type, offsetof(ClientStatus, name), sizeof(ClientStatus::name)}
// In the order they are written; the list counts go into a "lists" object.
constexpr Field TOP[] = {
    STATUS_FIELD(pid, Type::I64),           STATUS_FIELD(tun, Type::Str),
    STATUS_FIELD(server, Type::Str),        STATUS_FIELD(port, Type::U32),
    STATUS_FIELD(assigned_ip, Type::Str),   STATUS_FIELD(assigned_ip6, Type::Str),
    STATUS_FIELD(connected, Type::Bool),    STATUS_FIELD(connected_since, Type::I64),
    STATUS_FIELD(reconnects, Type::U64),    STATUS_FIELD(last_handshake, Type::I64),
    STATUS_FIELD(tx_packets, Type::U64),    STATUS_FIELD(tx_bytes, Type::U64),
    STATUS_FIELD(rx_packets, Type::U64),    STATUS_FIELD(rx_bytes, Type::U64),
    STATUS_FIELD(mode, Type::Str),
};
constexpr Field LISTS[] = {
    STATUS_FIELD(zones, Type::U64),       STATUS_FIELD(bypass_domains, Type::U64), STATUS_FIELD(bypass_ips, Type::U64),
    STATUS_FIELD(vpn_domains, Type::U64), STATUS_FIELD(vpn_ips, Type::U64),
};
#undef STATUS_FIELD
// This also sizes the seen array in Parser::object(), which serves both tables, so it must not
// fall below LISTS_COUNT (now 15 against 5).
constexpr std::size_t TOP_COUNT = sizeof TOP / sizeof TOP[0];
constexpr std::size_t LISTS_COUNT = sizeof LISTS / sizeof LISTS[0];
constexpr const char *MODES[] = {"full", "blacklist", "whitelist"};

// T must be the type that f.type stands for; a text field is reached through its first char.
template <typename T>
T &at(ClientStatus *s, const Field &f) {
  return *reinterpret_cast<T *>(reinterpret_cast<char *>(s) + f.offset);
}
template <typename T>
const T &at(const ClientStatus &s, const Field &f) {
  return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(&s) + f.offset);
}

void append_string(std::string *out, const char *s) {
  *out += '"';
  for (const char *p = s; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Only ASCII leaves the client: whatever else a field holds is shown as \u00XX.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      *out += esc;
    } else {
      *out += static_cast<char>(c);
    }
  }
  *out += '"';
}

// Writes the members without the braces around them, so that status_to_json() can place the nested
// object after the top fields.
void append_fields(std::string *out, const ClientStatus &s, const Field *fields, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const Field &f = fields[i];
    if (i > 0) *out += ',';
    *out += '"';
    *out += f.name;
    *out += "\":";
    switch (f.type) {
      case Type::Str: append_string(out, &at<char>(s, f)); break;
      case Type::U64: *out += std::to_string(at<std::uint64_t>(s, f)); break;
      case Type::I64: *out += std::to_string(at<std::int64_t>(s, f)); break;
      case Type::U32: *out += std::to_string(at<std::uint32_t>(s, f)); break;
      case Type::Bool: *out += at<bool>(s, f) ? "true" : "false"; break;
    }
  }
}

// ---- parsing ----------------------------------------------------------------------------

struct Parser {
  // A view of the caller's bytes with no NUL to rely on, so pos is tested against its size before
  // a byte is read.
  std::string_view in;
  std::size_t pos = 0;
  std::string *why;

  // A later call overwrites the earlier reason: when a member name is malformed, object() replaces
  // what string() reported with its own text.
  bool fail(const char *reason) {
    *why = std::string(reason) + " at byte " + std::to_string(pos);
    return false;
  }
  void blanks() {
    while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r')) ++pos;
  }
  // Blanks are skipped even when c is not there; c itself is consumed only on a match.
  bool take(char c) {
    blanks();
    if (pos < in.size() && in[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A string of printable ASCII (escapes included) of fewer than cap bytes.
  bool string(char *out, std::size_t cap) {
    if (!take('"')) return fail("expected a string");
    std::size_t n = 0;
    while (pos < in.size() && in[pos] != '"') {
      auto c = static_cast<unsigned char>(in[pos++]);
      if (c < 0x20 || c >= 0x7f) return fail("a control or non-ASCII byte in a string");
      if (c == '\\') {
        if (pos >= in.size()) return fail("a cut escape");
        const char e = in[pos++];
        if (e == 'u') {
          if (pos + 4 > in.size()) return fail("a cut escape");
          int v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex(in[pos++]);
            if (h < 0) return fail("a bad \\u escape");
            v = v * 16 + h;
          }
          if (v < 0x20 || v >= 0x7f) return fail("an escape of a control or non-ASCII character");
          c = static_cast<unsigned char>(v);
        } else if (e == '"' || e == '\\' || e == '/') {
          c = static_cast<unsigned char>(e);
        } else {
          return fail("an escape this file never holds");
        }
      }
      if (out != nullptr) {
        // One byte is kept for the NUL: with a cap of 32, 31 characters fit and the next one
        // fails.
        if (n + 1 >= cap) return fail("a string too long");
        out[n] = static_cast<char>(c);
      }
      ++n;
    }
    // The loop ends at a quote or at the end of the input, and only the quote closes the string.
    if (pos >= in.size()) return fail("a string without its end");
    ++pos;
    if (out != nullptr) out[n] = '\0';
    return true;
  }
  bool number(std::uint64_t max, std::uint64_t *out) {
    blanks();
    const std::size_t start = pos;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') ++pos;
    const std::size_t len = pos - start;
    // UINT64_MAX has 20 digits, so a longer run cannot fit. A lone 0 passes but 07 does not, and a
    // sign leaves no digits at all.
    if (len == 0 || len > 20 || (len > 1 && in[start] == '0')) return fail("expected a whole number");
    auto [end, ec] = std::from_chars(in.data() + start, in.data() + pos, *out);
    // from_chars catches 20-digit values beyond 64 bits, such as 99999999999999999999; max then
    // applies the narrower limit of the field.
    if (ec != std::errc{} || *out > max) return fail("a number out of range");
    (void)end;
    return true;
  }
  bool boolean(bool *out) {
    blanks();
    for (const bool v : {true, false}) {
      const std::string_view word = v ? "true" : "false";
      // substr is cut at the end of the input, so "tru" simply compares unequal. In "truex" the
      // word is accepted here and the x fails in object(), which wants ',' or '}'.
      if (in.substr(pos, word.size()) == word) {
        pos += word.size();
        *out = v;
        return true;
      }
    }
    return fail("expected true or false");
  }
  bool value(ClientStatus *s, const Field &f) {
    std::uint64_t n = 0;
    switch (f.type) {
      case Type::Str: return string(&at<char>(s, f), f.size);
      case Type::Bool: return boolean(&at<bool>(s, f));
      case Type::U64: return number(UINT64_MAX, &at<std::uint64_t>(s, f));
      case Type::I64:
        // The number is read into 64 unsigned bits first, and the limit makes the narrowing cast
        // below exact.
        if (!number(INT64_MAX, &n)) return false;
        at<std::int64_t>(s, f) = static_cast<std::int64_t>(n);
        return true;
      case Type::U32:
        if (!number(UINT32_MAX, &n)) return false;
        at<std::uint32_t>(s, f) = static_cast<std::uint32_t>(n);
        return true;
    }
    return false;
  }
  // An object whose members are the fields (each exactly once) and, at the top, "lists".
  bool object(ClientStatus *s, const Field *fields, std::size_t count, bool top) {
    if (!take('{')) return fail("expected an object");
    bool seen[TOP_COUNT] = {};
    bool lists_seen = false;
    std::size_t found = 0;
    // An empty object skips the loop and fails below as missing its members.
    if (!take('}')) {
      do {
        char name[32];
        if (!string(name, sizeof name) || !take(':')) return fail("expected a member");
        if (top && std::strcmp(name, "lists") == 0) {
          if (lists_seen) return fail("\"lists\" twice");
          lists_seen = true;
          // The nested call passes top as false, so a "lists" inside "lists" is an unknown member
          // and input cannot drive the recursion deeper than this one level.
          if (!object(s, LISTS, LISTS_COUNT, false)) return false;
          // In a do-while, continue jumps to the condition, so the comma after the nested object
          // is still taken.
          continue;
        }
        std::size_t i = 0;
        while (i < count && std::strcmp(fields[i].name, name) != 0) ++i;
        if (i == count) return fail("an unknown member");
        if (seen[i]) return fail("a member twice");
        seen[i] = true;
        ++found;
        if (!value(s, fields[i])) return false;
      } while (take(','));
      // A comma before the closing brace never gets this far: the loop runs again and string()
      // fails on the '}'.
      if (!take('}')) return fail("expected ',' or '}'");
    }
    // Duplicates were refused above, so found equal to count means that each field came exactly
    // once.
    if (found != count || (top && !lists_seen)) return fail("a member is missing");
    return true;
  }
};

}  // namespace

std::string status_to_json(const ClientStatus &s) {
  std::string out = "{";
  append_fields(&out, s, TOP, TOP_COUNT);
  out += ",\"lists\":{";
  append_fields(&out, s, LISTS, LISTS_COUNT);
  out += "}}\n";
  return out;
}

// Parses into a local copy, so *out is untouched on failure. Each failing return sets *why first
// and yields -1 through the comma operator.
int status_parse(const char *text, std::size_t len, ClientStatus *out, std::string *why) {
  ClientStatus s;
  Parser p{std::string_view(text, len), 0, why};
  if (!p.object(&s, TOP, TOP_COUNT, true)) return -1;
  p.blanks();
  // Only blanks, such as the newline status_to_json() ends with, may follow the object.
  if (p.pos != len) return p.fail("bytes after the object"), -1;
  if (s.pid <= 0) return *why = "pid is not positive", -1;
  if (s.tun[0] == '\0') return *why = "no TUN name", -1;
  bool mode_ok = false;
  for (const char *m : MODES) mode_ok = mode_ok || std::strcmp(m, s.mode) == 0;
  if (!mode_ok) return *why = "unknown mode", -1;
  // The U32 field type alone would let through values up to 4294967295.
  if (s.port > 65535) return *why = "port out of range", -1;
  *out = s;
  return 0;
}

// The rename replaces a symbolic link standing at path instead of writing to its target.
int status_write(const char *path, const ClientStatus &s) {
  const std::string text = status_to_json(s);
  AtomicFile file;
  if (file.open(path, 0644) != 0) return -1;
  // Readable by everyone whatever the umask: vpn_tool status needs no privileges.
  if (::fchmod(file.fd(), 0644) != 0 || file.write_all(text.data(), text.size()) != 0) {
    file.abandon();
    return -1;
  }
  // No fsync: the loop writes this every second it changes, and a crash makes it stale anyway.
  return file.commit(false);
}

// Returns 1 with *out filled, 0 when no file exists, and -1 with *why set for anything else.
int status_read(const char *path, ClientStatus *out, std::string *why, unsigned *owner_uid) {
  // Non-blocking: a FIFO planted at the name must not hang the reader.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return 0;
    *why = errno == ELOOP ? "a symbolic link" : std::string("cannot open: ") + std::strerror(errno);
    return -1;
  }
  struct stat st;
  // The checks use the open descriptor, so they hold for the very file that is read even if the
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return *why = std::string("cannot stat: ") + std::strerror(errno), -1;
  if (!S_ISREG(st.st_mode)) return *why = "not a regular file", -1;
  // Mode 0644, which status_write() sets, passes; 0664 is refused for its group write bit.
  if ((st.st_mode & 022) != 0) return *why = "writable by others than its owner", -1;
  if (st.st_size > static_cast<off_t>(STATUS_FILE_MAX)) return *why = "too large", -1;
  // The spare byte shows when a file has grown past the limit since fstat, and it keeps the space
  // given to read() above zero, so that 0 means end of file.
  char buf[STATUS_FILE_MAX + 1];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return *why = std::string("cannot read: ") + std::strerror(errno), -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > STATUS_FILE_MAX) return *why = "too large", -1;
  }
  // Set before parsing, so the caller learns the owner even when the content is refused.
  if (owner_uid != nullptr) *owner_uid = st.st_uid;
  return status_parse(buf, got, out, why) == 0 ? 1 : -1;
}

}  // namespace vpn
