// lists.conf: line rules, keys, list items and the rules that tie keys together.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "lists/decision.h"
#include "lists/lists.h"
#include "lists/match.h"

namespace vpn {

namespace {

// Turns list configuration text into entries of a RoutingLists store. lists_load_file reads a
// regular file into memory and passes it to lists_parse_text, which resets the store, cuts a
// private copy into lines and runs parse_line on each. A list key then goes through apply_key to
// lists_add_values and on to lists_add_domain or add_address. ParseState carries facts from line
// to line, and check_combination judges them after the last one. An error in a line ends the parse
// with loaded still 0.
constexpr const char *MSG_BAD_ARGS = "внутренняя ошибка: неверные аргументы";
constexpr const char *MSG_NO_MEMORY = "недостаточно памяти";
constexpr std::size_t MAX_WORD = 15;  // longest accepted value of mode and enabled
constexpr std::size_t MAX_ADDR_TEXT = 63;
constexpr std::size_t MAX_LABEL = 63;

// The fixed set does not depend on the locale. Having '\r' in it lets files with CRLF line ends
// parse, since the trim removes it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool equal_word(const char *s, const char *word) {
  const std::size_t n = std::strlen(word);
  return std::strlen(s) == n && detail::equal_nocase(s, word, n);
}

// A value from the file as an error message echoes it: bytes that could drive the
// terminal the message is printed on become '?'. The message holds no more than this.
struct Echo {
  char shown[LISTS_ERROR_MESSAGE_SIZE];
  // The buffer lives in the object: a temporary Echo lasts until the lists_set_error call it is
  // passed to has returned, but a pointer to shown kept longer would dangle.
  explicit Echo(const char *value) { copy_safe(shown, sizeof shown, value, false); }
};

bool same_domain_group(std::uint32_t a, std::uint32_t b) {
  auto group = [](std::uint32_t k) { return k == LIST_VPN_DOMAIN ? 1 : 0; };
  return group(a) == group(b);
}

// Looks through the group of kind, so the first entry wins and keeps its kind: 'bypass_domain =
// ru' adds nothing because the built-in zone 'ru' is there. A plain strcmp is enough, as
// lists_add_domain lower-cases names and the built-in zones are lower-case.
bool domain_exists(const RoutingLists *l, std::uint32_t kind, const char *name) {
  for (std::size_t i = 0; i < l->count; ++i) {
    const ListEntry &e = l->entries[i];
    if (e.kind != LIST_ZONE && e.kind != LIST_BYPASS_DOMAIN && e.kind != LIST_VPN_DOMAIN) continue;
    if (same_domain_group(e.kind, kind) && std::strcmp(e.domain, name) == 0) return true;
  }
  return false;
}

// Unlike domains, addresses are compared within one exact kind. The whole addr array takes part,
// so unused bytes and host bits must be zero; add_address sees to both before it calls this.
bool address_exists(const RoutingLists *l, std::uint32_t kind, const ListAddress &a) {
  for (std::size_t i = 0; i < l->count; ++i) {
    const ListEntry &e = l->entries[i];
    if (e.kind == kind && e.ip.family == a.family && e.ip.prefix == a.prefix &&
        std::memcmp(e.ip.addr, a.addr, sizeof(a.addr)) == 0)
      return true;
  }
  return false;
}

int add_address(RoutingLists *l, std::uint32_t kind, const char *item, int line, ListsError *err) {
  const char *slash = std::strchr(item, '/');
  const std::size_t alen = slash != nullptr ? static_cast<std::size_t>(slash - item) : std::strlen(item);
  ListAddress a{};
  char text[MAX_ADDR_TEXT + 1];
  bool ok = alen >= 1 && alen <= MAX_ADDR_TEXT;
  if (ok) {
    std::memcpy(text, item, alen);
    text[alen] = '\0';
    if (inet_pton(AF_INET, text, a.addr) == 1) a.family = 4;
    else if (inet_pton(AF_INET6, text, a.addr) == 1) a.family = 6;
    else ok = false;
  }
  if (!ok) {
    lists_set_error(err, line, "некорректный IP '%s'", Echo(item).shown);
    return -1;
  }
  const unsigned bits = a.family == 4 ? 32 : 128;
  unsigned prefix = bits;
  if (slash != nullptr) {
    const char *p = slash + 1;
    if (*p == '\0') {
      lists_set_error(err, line, "пустой префикс в '%s'", Echo(item).shown);
      return -1;
    }
    unsigned long v = 0;
    // Once v passes 1000 no more digits are added, but the loop goes on checking characters, so
    // '/99999x' is reported as malformed and '/99999' as out of range.
    bool big = false;
    for (; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') {
        lists_set_error(err, line, "некорректный префикс в '%s'", Echo(item).shown);
        return -1;
      }
      if (!big) {
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (v > 1000) big = true;  // far past any prefix length; stop before it overflows
      }
    }
    if (big || v > bits) {
      lists_set_error(err, line, "префикс вне диапазона 0..%u в '%s'", bits, Echo(item).shown);
      return -1;
    }
    prefix = static_cast<unsigned>(v);
  }
  a.prefix = static_cast<std::uint8_t>(prefix);
  detail::clear_host_bits(a.addr, prefix, bits);
  if (address_exists(l, kind, a)) return 0;
  ListEntry *e = lists_new_entry(l, line, err);
  if (e == nullptr) return -1;
  e->kind = kind;
  e->ip = a;
  return 0;
}

}  // namespace

// Trims in place: trailing blanks are overwritten with NUL and the result points into s, so free
// the original pointer, not the result. A string of blanks gives an empty string.
char *lists_trim(char *s) {
  if (s == nullptr) return nullptr;
  while (is_blank(*s)) ++s;
  std::size_t n = std::strlen(s);
  while (n > 0 && is_blank(s[n - 1])) s[--n] = '\0';
  return s;
}

// Normalises one name, then stores it unless its group already has it. '*.Example.com.' loses the
// leading '*.' and the trailing dot and is stored as 'example.com'; domain_match_n accepts names
// below a domain anyway, so the wildcard adds no meaning. Returns 0 for a duplicate too.
int lists_add_domain(RoutingLists *lists, std::uint32_t kind, const char *text, int line, ListsError *err) {
  if (lists == nullptr || (kind != LIST_ZONE && kind != LIST_BYPASS_DOMAIN && kind != LIST_VPN_DOMAIN)) {
    lists_set_error(err, line, "%s", MSG_BAD_ARGS);
    return -1;
  }
  if (text == nullptr || text[0] == '\0') {
    lists_set_error(err, line, "пустое значение домена");
    return -1;
  }
  const char *s = text;
  // At most one prefix is removed: '..ru' still starts with a dot after this and fails below as an
  // empty label.
  if (s[0] == '*' && s[1] == '.') s += 2;
  else if (s[0] == '.') s += 1;
  std::size_t n = std::strlen(s);
  while (n > 0 && s[n - 1] == '.') --n;
  if (n == 0) {
    lists_set_error(err, line, "пустой домен");
    return -1;
  }
  // Guards the fixed name buffer, which the loop below fills without further checks.
  if (n > LISTS_MAX_DOMAIN) {
    lists_set_error(err, line, "домен длиннее %u символов", static_cast<unsigned>(LISTS_MAX_DOMAIN));
    return -1;
  }
  char name[LISTS_MAX_DOMAIN + 1];
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 128) {
      lists_set_error(err, line, "домен должен быть в ASCII/punycode: '%s'", Echo(text).shown);
      return -1;
    }
    // The i == 0 test comes first so that s[i - 1] is not read before the start. Trailing dots are
    // gone already, so after this loop no label is empty.
    if (c == '.' && (i == 0 || s[i - 1] == '.')) {
      lists_set_error(err, line, "пустая метка в домене '%s'", Echo(text).shown);
      return -1;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) {
      lists_set_error(err, line, "недопустимый символ в домене '%s'", Echo(text).shown);
      return -1;
    }
    name[i] = detail::ascii_lower(c);
  }
  name[n] = '\0';
  // Walks the labels: for 'a.bc', start and end are 0 and 1, then 2 and 4. name[end - 1] belongs
  // to the label because empty ones have been refused.
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start;
    while (end < n && name[end] != '.') ++end;
    if (end - start > MAX_LABEL) {
      lists_set_error(err, line, "недопустимая длина метки в домене '%s'", Echo(text).shown);
      return -1;
    }
    if (name[start] == '-' || name[end - 1] == '-') {
      lists_set_error(err, line, "метка не может начинаться/заканчиваться '-': '%s'", Echo(text).shown);
      return -1;
    }
    start = end + 1;
  }
  if (domain_exists(lists, kind, name)) return 0;
  ListEntry *e = lists_new_entry(lists, line, err);
  if (e == nullptr) return -1;
  e->kind = kind;
  std::memcpy(e->domain, name, n + 1);
  return 0;
}

// Splits value in place at commas and blanks, so the caller's buffer is changed. Items are added
// one by one: if the third is bad, the first two stay in the store, and lists_parse_text then
// fails the whole load.
int lists_add_values(RoutingLists *lists, std::uint32_t kind, char *value, int line, ListsError *err) {
  if (lists == nullptr || value == nullptr || kind > LIST_VPN_IP) {
    lists_set_error(err, line, "%s", MSG_BAD_ARGS);
    return -1;
  }
  char *items[LISTS_MAX_ITEMS_PER_LINE];
  std::size_t n = 0;
  for (char *p = value; *p != '\0';) {
    // Separators become NUL, which also ends the item before them. Runs of them make no empty
    // items: 'a, ,b' gives two.
    if (*p == ',' || is_blank(*p)) {
      *p++ = '\0';
      continue;
    }
    if (n == LISTS_MAX_ITEMS_PER_LINE) {
      lists_set_error(err, line, "слишком много значений в одной строке (максимум %u)",
                      static_cast<unsigned>(LISTS_MAX_ITEMS_PER_LINE));
      return -1;
    }
    items[n++] = p;
    while (*p != '\0' && *p != ',' && !is_blank(*p)) ++p;
  }
  if (n == 0) {
    lists_set_error(err, line, "пустое значение списка");
    return -1;
  }
  // Other kinds are parsed as addresses, so a new domain kind must be added here, in
  // lists_add_domain and in domain_exists.
  const bool domains = kind == LIST_ZONE || kind == LIST_BYPASS_DOMAIN || kind == LIST_VPN_DOMAIN;
  for (std::size_t i = 0; i < n; ++i) {
    const int r = domains ? lists_add_domain(lists, kind, items[i], line, err)
                          : add_address(lists, kind, items[i], line, err);
    if (r != 0) return -1;
  }
  return 0;
}

namespace {

// Lives for one lists_parse_text call. Lines are numbered from 1, which leaves 0 free to mean "not
// seen".
struct ParseState {
  bool seen_mode = false;
  bool seen_enabled = false;
  int first_bypass = 0;  // line of the first bypass_domain/bypass_ip, 0 if none
  int first_vpn = 0;
};

// Brings the store to its defaults: blacklist mode, enabled, not loaded, with the built-in zones
// as its first entries. They are there before the first line is read, so a file that names them
// again adds no duplicates. False means an entry could not be made.
bool reset_store(RoutingLists *l) {
  lists_index_free(l);
  l->count = 0;
  l->mode = LISTS_MODE_BLACKLIST;
  l->loaded = 0;
  l->enabled = 1;
  static const char *const builtin[] = {"ru", "su", "xn--p1ai"};
  for (const char *z : builtin) {
    ListEntry *e = lists_new_entry(l, 0, nullptr);
    if (e == nullptr) return false;
    e->kind = LIST_ZONE;
    std::memcpy(e->domain, z, std::strlen(z) + 1);
  }
  return true;
}

// Applies one key; 0, or -1 after reporting.
int apply_key(RoutingLists *l, ParseState &st, const char *key, char *value, int line, ListsError *err) {
  if (std::strcmp(key, "mode") == 0) {
    if (st.seen_mode) {
      lists_set_error(err, line, "ключ 'mode' задан повторно");
      return -1;
    }
    st.seen_mode = true;
    if (std::strlen(value) > MAX_WORD) {
      lists_set_error(err, line, "некорректный режим '%s'", Echo(value).shown);
      return -1;
    }
    if (equal_word(value, "blacklist")) l->mode = LISTS_MODE_BLACKLIST;
    else if (equal_word(value, "whitelist")) l->mode = LISTS_MODE_WHITELIST;
    else {
      lists_set_error(err, line, "неизвестный режим '%s' (blacklist|whitelist)", Echo(value).shown);
      return -1;
    }
    return 0;
  }
  if (std::strcmp(key, "enabled") == 0) {
    if (st.seen_enabled) {
      lists_set_error(err, line, "ключ 'enabled' задан повторно");
      return -1;
    }
    st.seen_enabled = true;
    static const char *const on[] = {"1", "true", "yes", "on"};
    static const char *const off[] = {"0", "false", "no", "off"};
    if (std::strlen(value) <= MAX_WORD) {
      for (const char *w : on)
        if (equal_word(value, w)) {
          l->enabled = 1;
          return 0;
        }
      for (const char *w : off)
        if (equal_word(value, w)) {
          l->enabled = 0;
          return 0;
        }
    }
    lists_set_error(err, line, "некорректное значение enabled='%s' (0|1)", Echo(value).shown);
    return -1;
  }
  static const struct {
    const char *key;
    std::uint32_t kind;
  } lists_keys[] = {{"bypass_zone", LIST_ZONE},
                    {"bypass_domain", LIST_BYPASS_DOMAIN},
                    {"bypass_ip", LIST_BYPASS_IP},
                    {"vpn_domain", LIST_VPN_DOMAIN},
                    {"vpn_ip", LIST_VPN_IP}};
  for (const auto &k : lists_keys) {
    if (std::strcmp(key, k.key) != 0) continue;
    // bypass_zone sets neither of these lines, which is why check_combination lets it stand in
    // both modes.
    if ((k.kind == LIST_BYPASS_DOMAIN || k.kind == LIST_BYPASS_IP) && st.first_bypass == 0) st.first_bypass = line;
    if ((k.kind == LIST_VPN_DOMAIN || k.kind == LIST_VPN_IP) && st.first_vpn == 0) st.first_vpn = line;
    return lists_add_values(l, k.kind, value, line, err);
  }
  lists_set_error(err, line, "неизвестный ключ '%s'", Echo(key).shown);
  return -1;
}

// Applies the line rules to one line (NUL-terminated, writable); 0 skip or done, -1 error.
int parse_line(RoutingLists *l, ParseState &st, char *raw, std::size_t len, int line, ListsError *err) {
  // A UTF-8 byte order mark would otherwise become part of the first key. It is skipped before the
  // length check, so it does not count towards the limit; blanks and comments do.
  if (line == 1 && len >= 3 && static_cast<unsigned char>(raw[0]) == 0xEF &&
      static_cast<unsigned char>(raw[1]) == 0xBB && static_cast<unsigned char>(raw[2]) == 0xBF) {
    raw += 3;
    len -= 3;
  }
  if (len > LISTS_MAX_LINE) {
    lists_set_error(err, line, "строка длиннее %u символов", static_cast<unsigned>(LISTS_MAX_LINE));
    return -1;
  }
  char *s = lists_trim(raw);
  // The first '#' or ';' starts a comment wherever it stands, even inside a value. The second trim
  // removes the blanks left in front of it.
  char *comment = std::strpbrk(s, "#;");
  if (comment != nullptr) *comment = '\0';
  s = lists_trim(s);
  if (*s == '\0') return 0;
  char *eq = std::strchr(s, '=');
  if (eq == nullptr) {
    lists_set_error(err, line, "ожидается строка 'ключ=значение'");
    return -1;
  }
  *eq = '\0';
  char *key = lists_trim(s);
  char *value = lists_trim(eq + 1);
  for (char *p = key; *p != '\0'; ++p) *p = detail::ascii_lower(*p);
  if (*key == '\0') {
    lists_set_error(err, line, "пустой ключ");
    return -1;
  }
  if (*value == '\0') {
    lists_set_error(err, line, "пустое значение у ключа '%s'", Echo(key).shown);
    return -1;
  }
  return apply_key(l, st, key, value, line, err);
}

// Runs after the last line, so 'mode' may stand below the lists it governs. A file with no keys
// passes, since the default mode is blacklist.
int check_combination(const RoutingLists *l, const ParseState &st, ListsError *err) {
  if (st.first_bypass != 0 && st.first_vpn != 0) {
    // The later line is where the conflict arose: bypass at 3 and vpn at 7 reports 7.
    const int at = st.first_bypass > st.first_vpn ? st.first_bypass : st.first_vpn;
    lists_set_error(err, at, "нельзя одновременно задавать bypass_* (строка %d) и vpn_* (строка %d)",
                    st.first_bypass, st.first_vpn);
    return -1;
  }
  if (l->mode == LISTS_MODE_BLACKLIST && st.first_vpn != 0) {
    lists_set_error(err, st.first_vpn, "для vpn_* требуется mode=whitelist (строка %d)", st.first_vpn);
    return -1;
  }
  if (l->mode == LISTS_MODE_WHITELIST && st.first_bypass != 0) {
    lists_set_error(err, st.first_bypass, "mode=whitelist несовместим с bypass_* (строка %d)", st.first_bypass);
    return -1;
  }
  if (l->mode == LISTS_MODE_WHITELIST && st.first_vpn == 0) {
    lists_set_error(err, 0, "mode=whitelist требует хотя бы один vpn_domain или vpn_ip");
    return -1;
  }
  return 0;
}

}  // namespace

// Returns 0, 2 for bad arguments or content, 4 when memory runs out, 5 when the text is too long.
// The checks before reset_store leave the old contents in place; after it, a failure can leave a
// partly filled store with loaded at 0. Empty text is valid and gives the built-in zones in
// blacklist mode.
int lists_parse_text(RoutingLists *lists, const char *text, std::size_t len, ListsError *err) {
  if (lists == nullptr || (text == nullptr && len != 0)) {
    lists_set_error(err, 0, "%s", MSG_BAD_ARGS);
    return 2;
  }
  if (len > LISTS_MAX_TEXT) {
    lists_set_error(err, 0, "файл больше %u байт", static_cast<unsigned>(LISTS_MAX_TEXT));
    return 5;
  }
  // Lines are handled as C strings, so an embedded NUL would silently hide the rest of its line.
  if (len != 0 && std::memchr(text, '\0', len) != nullptr) {
    lists_set_error(err, 0, "файл содержит NUL-байт");
    return 2;
  }
  if (!reset_store(lists)) {
    lists_set_error(err, 0, "%s", MSG_NO_MEMORY);
    return 4;
  }
  // The line rules write NULs into the text, so they work on a copy; the extra byte ends a last
  // line that has no newline.
  char *copy = static_cast<char *>(std::malloc(len + 1));
  if (copy == nullptr) {
    lists_set_error(err, 0, "%s", MSG_NO_MEMORY);
    return 4;
  }
  if (len != 0) std::memcpy(copy, text, len);
  copy[len] = '\0';
  ParseState st;
  int rc = 0;
  int line = 1;
  for (std::size_t pos = 0; pos < len; ++line) {
    char *start = copy + pos;
    char *nl = static_cast<char *>(std::memchr(start, '\n', len - pos));
    const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - start) : len - pos;
    start[n] = '\0';
    // Steps over the newline too. For 'a', newline, 'b' (len 3) pos goes 0, 2, 4 and the loop
    // ends; a final newline starts no extra line.
    pos += n + 1;
    if (parse_line(lists, st, start, n, line, err) != 0) {
      rc = 2;
      break;
    }
  }
  std::free(copy);
  if (rc == 0 && check_combination(lists, st, err) != 0) rc = 2;
  if (rc != 0) return rc;
  lists->loaded = 1;
  // Without an index every decision scans; same answers, only slower.
  (void)lists_index_build(lists);
  return 0;
}

// Adds two codes to those of lists_parse_text: 1 when the path does not exist, with no message and
// the store untouched, and 3 when it cannot be opened or read.
int lists_load_file(RoutingLists *lists, const char *path, ListsError *err) {
  if (lists == nullptr || path == nullptr || path[0] == '\0') {
    lists_set_error(err, 0, "%s", MSG_BAD_ARGS);
    return 2;
  }
  // Checked on the descriptor we read from. O_NONBLOCK keeps a FIFO at the path from
  // hanging the open; anything but a regular file is then refused as unreadable.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return 1;
    lists_set_error(err, 0, "не удалось открыть '%s': %s", path, std::strerror(errno));
    return 3;
  }
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    lists_set_error(err, 0, "ошибка чтения '%s'", path);
    return 3;
  }
  if (static_cast<std::uint64_t>(sb.st_size) > LISTS_MAX_TEXT) {
    lists_set_error(err, 0, "файл '%s' больше %u байт", path, static_cast<unsigned>(LISTS_MAX_TEXT));
    return 5;
  }
  char *buf = static_cast<char *>(std::malloc(LISTS_MAX_TEXT + 1));
  if (buf == nullptr) {
    lists_set_error(err, 0, "%s", MSG_NO_MEMORY);
    return 4;
  }
  // The size is a hint only (the file may grow): one byte more than the limit tells
  // "too large" apart.
  std::size_t total = 0;
  bool failed = false;
  while (total <= LISTS_MAX_TEXT) {
    // The count asked for is at least 1 while the loop runs, so a result of 0 means end of file. A
    // read interrupted by a signal is simply repeated.
    const ssize_t got = ::read(fd.get(), buf + total, LISTS_MAX_TEXT + 1 - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  int rc;
  if (failed) {
    lists_set_error(err, 0, "ошибка чтения '%s'", path);
    rc = 3;
  } else if (total > LISTS_MAX_TEXT) {
    lists_set_error(err, 0, "файл '%s' больше %u байт", path, static_cast<unsigned>(LISTS_MAX_TEXT));
    rc = 5;
  } else {
    rc = lists_parse_text(lists, buf, total, err);
  }
  std::free(buf);
  return rc;
}

}  // namespace vpn
