// The key=value text form of a handshake message: line rules, values, server target.
#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "handshake/handshake.h"
#include "handshake/hex_and_space.h"

namespace vpn {
namespace {

using hs_text::trim;

// Values are short; anything longer than this cannot be valid for any key that needs
// a NUL-terminated copy (addresses, base64 keys, user names, server hosts).
constexpr std::size_t kValueCopyMax = 300;

// Copies a value into a NUL-terminated buffer; false when it does not fit.
template <std::size_t N>
bool copy_value(std::string_view v, char (&buf)[N]) {
  // One byte is kept for the NUL, so a value as long as the buffer is refused: with char[64] the
  // longest accepted value has 63 characters.
  if (v.size() >= N) return false;
  std::memcpy(buf, v.data(), v.size());
  buf[v.size()] = '\0';
  return true;
}

// Unsigned number: decimal, 0x/0X hex with at least one digit, or octal after a
// leading 0. No sign, no spaces, nothing after the digits; above max is invalid.
bool parse_number(std::string_view v, std::uint64_t max, std::uint64_t *out) {
  // An empty value is no number, so a line such as "sequence=" makes the whole message invalid.
  if (v.empty()) return false;
  unsigned base = 10;
  if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
    // A bare "0x" has no digits left after the prefix and is refused here, not read as 0.
    if (v.empty()) return false;
  } else if (v[0] == '0') {
    // A lone "0" also lands here and gives 0. "010" gives 8, and "09" is refused because 9 is not
    // an octal digit.
    base = 8;
  }
  std::uint64_t n = 0;
  for (char c : v) {
    int d = hs_text::hex_value(c);
    // The same digit lookup serves the three bases. The comparison with base is what refuses 'a'
    // in a decimal number or '8' in an octal one.
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    auto ud = static_cast<std::uint64_t>(d);
    // The limit is tested before multiplying, so n cannot wrap even when max is UINT64_MAX. With
    // max 255 and "256", n is 25 at the last digit and (255 - 6) / 10 is 24, so it is refused; for
    // "255" the bound is 25 and it passes. max must be no smaller than a single digit, or max - ud
    // would wrap.
    if (n > (max - ud) / base) return false;
    n = n * base + ud;
  }
  *out = n;
  return true;
}

// The caller's max must fit T, because the cast would silently cut a larger number. On failure the
// field keeps its old value.
template <typename T>
bool parse_field(std::string_view v, std::uint64_t max, T *field) {
  std::uint64_t n = 0;
  if (!parse_number(v, max, &n)) return false;
  *field = static_cast<T>(n);
  return true;
}

enum class Family { v4, v6 };

// An address value of desired_ip/assigned_ip/dns: empty, "any" or "auto" (0.0.0.0),
// or an IPv4 or IPv6 literal. Host names never.
bool parse_address(std::string_view v, Family *fam, std::uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (v.empty() || v == "any" || v == "auto") {
    *fam = Family::v4;
    return true;
  }
  // Room enough for the longest IPv6 text form (45 characters), so a value that does not fit
  // cannot be a valid literal.
  char buf[64];
  if (!copy_value(v, buf)) return false;
  if (inet_pton(AF_INET, buf, out) == 1) {
    *fam = Family::v4;
    return true;
  }
  if (inet_pton(AF_INET6, buf, out) == 1) {
    *fam = Family::v6;
    return true;
  }
  return false;
}

// IPv4-only and IPv6-only values accept "any" and empty, not "auto".
bool parse_address_only(std::string_view v, Family want, std::uint8_t *out) {
  // out is the message field itself, and an IPv4 field has just 4 bytes, so the clearing must
  // follow the family. The field is zeroed even if the value is then refused.
  std::size_t n = want == Family::v4 ? 4 : 16;
  std::memset(out, 0, n);
  if (v.empty() || v == "any") return true;
  char buf[64];
  if (!copy_value(v, buf)) return false;
  return inet_pton(want == Family::v4 ? AF_INET : AF_INET6, buf, out) == 1;
}

// The list is rebuilt from nothing, so a later dns line replaces an earlier one instead of adding
// to it, and an empty value clears it.
bool parse_dns(std::string_view v, HandshakeMessage *m) {
  m->dns4_count = 0;
  m->dns6_count = 0;
  std::memset(m->dns4, 0, sizeof m->dns4);
  std::memset(m->dns6, 0, sizeof m->dns6);
  unsigned total = 0;
  while (true) {
    // Without a further comma this is npos, and substr then takes the whole remainder as the last
    // item.
    std::size_t comma = v.find(',');
    std::string_view item = trim(v.substr(0, comma));
    if (!item.empty()) {
      if (++total > 3) return false;
      Family fam{};
      std::uint8_t addr[16];
      if (!parse_address(item, &fam, addr)) return false;
      if (fam == Family::v4)
        std::memcpy(m->dns4[m->dns4_count++], addr, 4);
      else
        std::memcpy(m->dns6[m->dns6_count++], addr, 16);
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return true;
}

// Only the verdict matters here; the binary address in tmp is dropped because the message keeps
// the host as text.
bool is_ip_literal(const char *host) {
  std::uint8_t tmp[16];
  return inet_pton(AF_INET, host, tmp) == 1 || inet_pton(AF_INET6, host, tmp) == 1;
}

bool parse_server(std::string_view v, HandshakeMessage *m) {
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!v.empty() && v[0] == '[') {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:443" the bracket closes at index 4, so the host is the 3 characters after '['.
    host = v.substr(1, close - 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      // After the bracket nothing but a port may follow. "[::1]:" sets has_port with an empty
      // port, which parse_number then refuses.
      if (rest[0] != ':') return false;
      port = trim(rest.substr(1));
      has_port = true;
    }
  } else {
    std::size_t colon = v.find(':');
    // A port is split off only when there is exactly one colon. Two or more mean a bare IPv6
    // address, so "::1" is taken whole as the host and a port needs the bracket form.
    if (colon != std::string_view::npos && v.find(':', colon + 1) == std::string_view::npos) {
      host = v.substr(0, colon);
      port = trim(v.substr(colon + 1));
      has_port = true;
    } else {
      host = v;
    }
  }
  host = trim(host);
  if (host.empty() || host.size() > HS_SERVER_HOST_MAX - 1) return false;
  char hbuf[HS_SERVER_HOST_MAX];
  if (!copy_value(host, hbuf) || !is_ip_literal(hbuf)) return false;
  // Port 0 stands for "no port given"; an explicit ":0" gives the same result.
  std::uint16_t p = 0;
  if (has_port && !parse_field(port, 65535, &p)) return false;
  // The extra byte copies the terminating NUL from hbuf.
  std::memcpy(m->server_host, hbuf, host.size() + 1);
  m->server_port = p;
  return true;
}

// The has flag is raised only after a successful decode. The packet builder chooses the long
// plaintext by these flags, so a flag without a key would change the packet's size for nothing.
bool parse_key_b64(std::string_view v, std::uint8_t *key, bool *has) {
  char buf[HS_KEY_BASE64_LEN + 2];
  if (!copy_value(v, buf)) return false;
  if (hs_key_from_base64(buf, key) != 0) return false;
  *has = true;
  return true;
}

// Takes the three lower-case names or their numbers 1 to 3 in a form parse_number reads, so "0x2"
// is accepted and "Request" is not.
bool set_message_type(std::string_view v, HandshakeMessage *m) {
  if (v == "request") {
    m->message_type = MESSAGE_REQUEST;
  } else if (v == "response") {
    m->message_type = MESSAGE_RESPONSE;
  } else if (v == "error") {
    m->message_type = MESSAGE_ERROR;
  } else {
    std::uint64_t n = 0;
    if (!parse_number(v, 255, &n) || n < 1 || n > 3) return false;
    m->message_type = static_cast<std::uint8_t>(n);
  }
  return true;
}

// A nonzero number sets the flag and 0 clears it, leaving the other bits of flags alone. Words
// such as "yes" are refused.
bool set_default_route(std::string_view v, HandshakeMessage *m) {
  std::uint64_t n = 0;
  if (!parse_number(v, 0xFFFFFFFFu, &n)) return false;
  if (n != 0)
    m->flags = static_cast<std::uint8_t>(m->flags | HS_FLAG_DEFAULT_ROUTE);
  else
    m->flags = static_cast<std::uint8_t>(m->flags & ~HS_FLAG_DEFAULT_ROUTE);
  return true;
}

// desired_ip / assigned_ip: the address selects its family; an IPv6 one also resets the
// IPv4 field to any.
bool set_address(std::string_view v, std::uint8_t *ip4, std::uint8_t *ip6, HandshakeMessage *m) {
  Family fam{};
  std::uint8_t addr[16];
  if (!parse_address(v, &fam, addr)) return false;
  // The family bits are added, not replaced: an IPv4 desired_ip with an IPv6 assigned_ip leaves
  // both bits set. An empty value counts as IPv4 and sets that bit too.
  if (fam == Family::v4) {
    std::memcpy(ip4, addr, 4);
    m->ip_version = static_cast<std::uint8_t>(m->ip_version | IP_FAMILY_V4);
  } else {
    std::memcpy(ip6, addr, 16);
    std::memset(ip4, 0, 4);
    m->ip_version = static_cast<std::uint8_t>(m->ip_version | IP_FAMILY_V6);
  }
  return true;
}

// The family bit is set for "any" and empty values as well: naming the key is enough to announce
// the family.
bool set_address_only(std::string_view v, Family fam, std::uint8_t *field, HandshakeMessage *m) {
  if (!parse_address_only(v, fam, field)) return false;
  m->ip_version = static_cast<std::uint8_t>(m->ip_version | (fam == Family::v4 ? IP_FAMILY_V4 : IP_FAMILY_V6));
  return true;
}

// "random" just raises a flag, and hs_packet_build draws the bytes later. An explicit id lowers
// the flag again, so the last session_id line wins.
bool set_session_id(std::string_view v, HandshakeMessage *m) {
  if (v == "random") {
    m->session_id_random = true;
    return true;
  }
  char buf[kValueCopyMax];
  if (!copy_value(v, buf)) return false;
  if (hs_session_id_from_text(buf, m->session_id) != 0) return false;
  m->session_id_random = false;
  return true;
}

// As with the session id, the random length is drawn at build time. An explicit length is held to
// HS_PAD_LEN_MAX and takes the place of an earlier "random".
bool set_pad_len(std::string_view v, HandshakeMessage *m) {
  if (v == "random" || v == "auto") {
    m->pad_len_random = true;
    return true;
  }
  if (!parse_field(v, HS_PAD_LEN_MAX, &m->pad_len)) return false;
  m->pad_len_random = false;
  return true;
}

using ValueParser = bool (*)(std::string_view v, HandshakeMessage *m);

// The lambdas in the table capture nothing, so they convert to plain function pointers and the
// table can be constexpr.
struct KeyRow {
  std::string_view key;
  ValueParser apply;
};

// The keys of the text form; a row's parser returns false for an invalid value.
constexpr KeyRow kKeys[] = {
    {"protocol_major", [](std::string_view v, HandshakeMessage *m) { return parse_field(v, 255, &m->protocol_major); }},
    {"protocol_minor", [](std::string_view v, HandshakeMessage *m) { return parse_field(v, 255, &m->protocol_minor); }},
    {"program_major", [](std::string_view v, HandshakeMessage *m) { return parse_field(v, 255, &m->program_major); }},
    {"program_minor", [](std::string_view v, HandshakeMessage *m) { return parse_field(v, 255, &m->program_minor); }},
    {"message_type", set_message_type},
    {"default_route", set_default_route},
    {"desired_ip",
     [](std::string_view v, HandshakeMessage *m) { return set_address(v, m->desired_ip4, m->desired_ip6, m); }},
    {"assigned_ip",
     [](std::string_view v, HandshakeMessage *m) { return set_address(v, m->assigned_ip4, m->assigned_ip6, m); }},
    {"desired_ip4",
     [](std::string_view v, HandshakeMessage *m) { return set_address_only(v, Family::v4, m->desired_ip4, m); }},
    {"assigned_ip4",
     [](std::string_view v, HandshakeMessage *m) { return set_address_only(v, Family::v4, m->assigned_ip4, m); }},
    {"desired_ip6",
     [](std::string_view v, HandshakeMessage *m) { return set_address_only(v, Family::v6, m->desired_ip6, m); }},
    {"assigned_ip6",
     [](std::string_view v, HandshakeMessage *m) { return set_address_only(v, Family::v6, m->assigned_ip6, m); }},
    {"dns", parse_dns},
    {"keepalive_interval",
     [](std::string_view v, HandshakeMessage *m) { return parse_field(v, 0xFFFFFFFFu, &m->keepalive_interval); }},
    {"keepalive_timeout",
     [](std::string_view v, HandshakeMessage *m) { return parse_field(v, 0xFFFFFFFFu, &m->keepalive_timeout); }},
    {"session_id", set_session_id},
    {"sequence", [](std::string_view v, HandshakeMessage *m) { return parse_field(v, UINT64_MAX, &m->sequence); }},
    {"pad_len", set_pad_len},
    {"eph_pub_c",
     [](std::string_view v, HandshakeMessage *m) { return parse_key_b64(v, m->eph_pub_c, &m->has_eph_pub_c); }},
    {"eph_pub_s",
     [](std::string_view v, HandshakeMessage *m) { return parse_key_b64(v, m->eph_pub_s, &m->has_eph_pub_s); }},
    {"server", parse_server},
};

// Applies one key=value; false when the value is invalid. Unknown keys change nothing.
bool apply(std::string_view key, std::string_view v, HandshakeMessage *m) {
  // Keys are compared exactly, case included, and the first matching row decides.
  for (const KeyRow &row : kKeys)
    if (row.key == key) return row.apply(v, m);
  return true;
}

// Applies one line; false when its value is invalid.
bool apply_line(std::string_view line, HandshakeMessage *m) {
  // '#' then ';' cut the line wherever they stand: there is no quoting.
  line = line.substr(0, line.find('#'));
  // When the character is absent, find returns npos and substr keeps the whole line.
  line = line.substr(0, line.find(';'));
  line = trim(line);
  if (line.empty()) return true;
  std::size_t eq = line.find('=');
  // A line without '=' is skipped like a blank one, not reported as an error.
  if (eq == std::string_view::npos) return true;
  // The split is at the first '=', so the '=' padding at the end of a base64 key stays in the
  // value.
  return apply(trim(line.substr(0, eq)), trim(line.substr(eq + 1)), m);
}

}  // namespace

// Trims in place: the end is cut by writing NULs into s, and the result points into s, possibly
// past its start. A caller that owns s must therefore free s, not the returned pointer.
char *hs_trim(char *s) {
  if (s == nullptr) return nullptr;
  while (*s != '\0' && hs_text::is_space(*s)) ++s;
  std::size_t n = std::strlen(s);
  while (n > 0 && hs_text::is_space(s[n - 1])) s[--n] = '\0';
  return s;
}

// Lines apply in order on top of the defaults, so a repeated key usually ends with its last value.
// On failure msg holds whatever the lines before the bad one had set.
bool hs_message_parse(const char *text, HandshakeMessage *msg) {
  if (text == nullptr || msg == nullptr) return false;
  *msg = HandshakeMessage{};
  // Lines are read as views of the caller's text, which stays unchanged; no working
  // copy is needed.
  std::string_view rest(text);
  while (true) {
    std::size_t nl = rest.find('\n');
    if (!apply_line(rest.substr(0, nl), msg)) return false;
    // Tested after the line was applied, so a last line without a newline still counts. A text
    // that ends in a newline yields one more empty line, which is harmless.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return true;
}

// The whole text is parsed, so an invalid value under an unrelated key also gives 4. host and port
// are written only on success.
int hs_message_server_target(const char *text, char *host, std::size_t host_size, std::uint16_t *port) {
  if (text == nullptr || host == nullptr || host_size == 0 || port == nullptr) return 4;
  HandshakeMessage m;
  if (!hs_message_parse(text, &m)) return 4;
  std::size_t len = strnlen(m.server_host, sizeof m.server_host);
  // The NUL needs a place too, so a host of len characters wants at least len + 1 bytes.
  if (len >= host_size) return 4;
  std::memcpy(host, m.server_host, len + 1);
  *port = m.server_port;
  return 0;
}

}  // namespace vpn
