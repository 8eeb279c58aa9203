// server.conf and the command line. The file uses the client.conf line rules, read with
// the same lookup the client uses; each value is then checked with explicit bounds.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "handshake/handshake.h"
#include "profile/profile.h"
#include "server/server.h"

namespace vpn {

// The limits in this text are copies. The checks below use SERVER_SUBNET_PREFIX_MIN and MAX,
// SERVER_WORKERS_MAX, SERVER_DNS_MAX and SERVER_KEEPALIVE_MAX, and several error texts spell the
// numbers out again, so a changed constant means changing the words too.
const char SERVER_USAGE[] =
    "Usage: vpn_server [--config server.conf] [options]\n"
    "\n"
    "Options (each also a key of server.conf: listen=, key=, ...):\n"
    "  --listen HOST:PORT     address to listen on (default 0.0.0.0:41678; IPv6 as [::]:41678)\n"
    "  --key FILE             static key file (make one with: vpn_tool keygen FILE)\n"
    "  --tun NAME             TUN interface (default vpns0)\n"
    "  --subnet A.B.C.D/N     IPv4 pool, N 16..30 (default 10.8.0.0/24); the server takes .1\n"
    "  --subnet6 PREFIX/64    optional IPv6 pool; the server takes ::1\n"
    "  --keepalive I,T        keep-alive interval and time-out in seconds (default 25,75)\n"
    "  --nat IFACE            forward, masquerade and clamp MSS through this outgoing interface\n"
    "  --max-clients N        most clients at once (default 256)\n"
    "  --dns A[,B[,C]]        DNS servers for the clients (IPv4 or IPv6, at most three)\n"
    "  --workers N            event loops, each on a thread of its own, 1..64 (default 1)\n"
    "  --version              show the version and the library versions\n"
    "  -h, --help             show this help\n";

namespace {

// Digits only, at most max.
bool parse_decimal(const char *s, std::uint64_t max, std::uint64_t *out) {
  if (s == nullptr || *s == '\0') return false;
  std::uint64_t v = 0;
  for (const char *p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    // Tested after each digit, so v stays at or below max * 10 + 9 and a long run of digits cannot
    // wrap round to a small number. With max 65535, "65536" passes as 6553 and is refused at its
    // last digit.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// Used for both the TUN and the NAT interface. Fifteen characters plus the terminator fill the
// kernel's IFNAMSIZ of 16. The TUN name is also pasted into command lines such as "ip tuntap add
// dev %s" in host.cc, so widening the accepted characters changes what those commands may contain.
bool iface_name_ok(const char *s) {
  std::size_t n = std::strlen(s);
  if (n == 0 || n > 15) return false;
  for (const char *p = s; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Splits "ADDR/PREFIX" into its two parts (addr at most 63 characters).
bool split_prefix(const char *value, char *addr, std::size_t cap, std::uint64_t max_prefix,
                  std::uint64_t *prefix) {
  const char *slash = std::strchr(value, '/');
  if (slash == nullptr) return false;
  auto n = static_cast<std::size_t>(slash - value);
  // Refusing n == cap as well keeps one byte of addr for the terminator written below.
  if (n == 0 || n >= cap) return false;
  std::memcpy(addr, value, n);
  addr[n] = '\0';
  return parse_decimal(slash + 1, max_prefix, prefix);
}

int fail(std::string *err, const char *key, const char *value, const char *why) {
  if (err != nullptr) {
    *err = "invalid ";
    *err += key;
    *err += " '";
    *err += value;
    *err += "': ";
    *err += why;
  }
  return -1;
}

int set_listen(ServerConfig *cfg, const char *value, std::string *err) {
  // The client's own server-address rules: a numeric host, an optional port, IPv6 in
  // brackets. The value becomes one line of a message text, so nothing in it may start
  // another line or a comment.
  for (const char *p = value; *p != '\0'; ++p) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
    // count as control characters.
    if (static_cast<unsigned char>(*p) < 0x20 || *p == '#' || *p == ';' || *p == 0x7f)
      return fail(err, "listen", value, "unexpected character");
  }
  // The value is wrapped as a "server=" line because hs_message_server_target reads its address
  // out of a message text, not from a bare string.
  std::string text = "server=";
  text += value;
  text += "\n";
  char host[HS_SERVER_HOST_MAX];
  std::uint16_t port = 0;
  if (*value == '\0' || hs_message_server_target(text.c_str(), host, sizeof host, &port) != 0)
    return fail(err, "listen", value, "expected HOST:PORT with a numeric host");
  cfg->listen_host = host;
  // Port 0 stands for "none given" here, so the configuration never ends up with 0 as its
  // listening port.
  cfg->listen_port = port == 0 ? SERVER_DEFAULT_PORT : port;
  return 0;
}

int set_subnet(ServerConfig *cfg, const char *value, std::string *err) {
  char addr[64];
  std::uint64_t prefix = 0;
  struct in_addr a;
  // The split allows up to 32 so that a well-formed but unsupported length such as /31 gets the
  // range message below, while /33 is reported as a malformed value.
  if (!split_prefix(value, addr, sizeof addr, 32, &prefix) || inet_pton(AF_INET, addr, &a) != 1)
    return fail(err, "subnet", value, "expected A.B.C.D/N");
  if (prefix < SERVER_SUBNET_PREFIX_MIN || prefix > SERVER_SUBNET_PREFIX_MAX)
    return fail(err, "subnet", value, "prefix length must be 16..30");
  std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  cfg->subnet = ntohl(a.s_addr) & mask;
  cfg->subnet_prefix = static_cast<int>(prefix);
  return 0;
}

int set_subnet6(ServerConfig *cfg, const char *value, std::string *err) {
  char addr[64];
  std::uint64_t prefix = 0;
  std::uint8_t a[16];
  if (!split_prefix(value, addr, sizeof addr, 128, &prefix) || inet_pton(AF_INET6, addr, a) != 1)
    return fail(err, "subnet6", value, "expected PREFIX/64");
  if (prefix != 64) return fail(err, "subnet6", value, "prefix length must be 64");
  // Only the /64 network half is kept. The zeroed lower half lets host.cc form the server's
  // address by setting just the last byte to 1.
  std::memcpy(cfg->subnet6, a, 8);
  std::memset(cfg->subnet6 + 8, 0, 8);
  cfg->has_subnet6 = true;
  return 0;
}

int set_keepalive(ServerConfig *cfg, const char *value, std::string *err) {
  const char *comma = std::strchr(value, ',');
  // At most 16 characters may stand before the comma, which with the terminator exactly fills
  // first[17].
  if (comma == nullptr || static_cast<std::size_t>(comma - value) > 16)
    return fail(err, "keepalive", value, "expected INTERVAL,TIMEOUT");
  char first[17];
  auto n = static_cast<std::size_t>(comma - value);
  std::memcpy(first, value, n);
  first[n] = '\0';
  std::uint64_t interval = 0;
  std::uint64_t timeout = 0;
  if (!parse_decimal(first, SERVER_KEEPALIVE_MAX, &interval) ||
      !parse_decimal(comma + 1, SERVER_KEEPALIVE_MAX, &timeout) || interval == 0 || timeout == 0)
    return fail(err, "keepalive", value, "each value must be 1..1000000 seconds");
  cfg->keepalive_interval = static_cast<std::uint32_t>(interval);
  cfg->keepalive_timeout = static_cast<std::uint32_t>(timeout);
  return 0;
}

// Up to three numeric addresses, comma separated, each written back in its canonical form
// (that text goes into the response). An empty value means none.
int set_dns(ServerConfig *cfg, const char *value, std::string *err) {
  std::vector<std::string> out;
  const char *p = value;
  // value itself never moves, so this condition only lets an empty setting skip the loop;
  // otherwise the loop ends at the break after the last item or at an error.
  while (*value != '\0') {
    const char *comma = std::strchr(p, ',');
    const char *end = comma != nullptr ? comma : p + std::strlen(p);
    std::string item(p, end);
    const std::size_t b = item.find_first_not_of(" \t");
    const std::size_t e = item.find_last_not_of(" \t");
    item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
    if (item.empty()) return fail(err, "dns", value, "empty item");
    if (out.size() == SERVER_DNS_MAX) return fail(err, "dns", value, "at most three addresses");
    std::uint8_t a[16];
    char text[INET6_ADDRSTRLEN];
    const int family = inet_pton(AF_INET, item.c_str(), a) == 1 ? AF_INET
                       : inet_pton(AF_INET6, item.c_str(), a) == 1 ? AF_INET6
                                                                  : 0;
    if (family == 0) return fail(err, "dns", value, "expected numeric IPv4 or IPv6 addresses");
    static const std::uint8_t zero[16] = {};
    // The family picks the length because inet_pton fills just 4 bytes of a for IPv4; comparing
    // all 16 would read bytes that were not set.
    if (std::memcmp(a, zero, family == AF_INET ? 4 : 16) == 0)
      return fail(err, "dns", value, "0.0.0.0 and :: name no server");
    if (inet_ntop(family, a, text, sizeof text) == nullptr) return fail(err, "dns", value, "unprintable address");
    out.emplace_back(text);
    if (comma == nullptr) break;
    p = comma + 1;
  }
  // The list is replaced as a whole and only once every item has passed. A bad item therefore
  // leaves the previous list, and --dns replaces the file's servers instead of adding to them.
  cfg->dns = std::move(out);
  return 0;
}

// The keys looked up in server.conf. A new setting needs an entry here, a branch in
// server_conf_set and a row in OPTIONS; without this entry the file's value would go unnoticed.
const char *const CONF_KEYS[] = {"listen",  "key", "tun",         "subnet", "subnet6",
                                 "keepalive", "nat", "max_clients", "dns", "workers"};

}  // namespace

std::string server_ipv4_text(std::uint32_t host_order) {
  struct in_addr a;
  a.s_addr = htonl(host_order);
  char buf[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string server_ipv6_text(const std::uint8_t addr[16]) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, addr, buf, sizeof buf) == nullptr) return {};
  return buf;
}

// The single point where both the file and the command line store a setting, so both get the same
// checks. Each branch validates before it stores, so a refused value leaves cfg as it was. Null
// arguments return -1 without touching err.
int server_conf_set(ServerConfig *cfg, const char *key, const char *value, std::string *err) {
  if (cfg == nullptr || key == nullptr || value == nullptr) return -1;
  if (std::strcmp(key, "listen") == 0) return set_listen(cfg, value, err);
  if (std::strcmp(key, "subnet") == 0) return set_subnet(cfg, value, err);
  if (std::strcmp(key, "subnet6") == 0) return set_subnet6(cfg, value, err);
  if (std::strcmp(key, "keepalive") == 0) return set_keepalive(cfg, value, err);
  if (std::strcmp(key, "dns") == 0) return set_dns(cfg, value, err);
  if (std::strcmp(key, "key") == 0) {
    if (*value == '\0') return fail(err, "key", value, "empty path");
    cfg->key_path = value;
    return 0;
  }
  if (std::strcmp(key, "tun") == 0) {
    if (!iface_name_ok(value)) return fail(err, "tun", value, "1..15 letters, digits, '-', '_' or '.'");
    cfg->tun = value;
    return 0;
  }
  if (std::strcmp(key, "nat") == 0) {
    if (!iface_name_ok(value)) return fail(err, "nat", value, "1..15 letters, digits, '-', '_' or '.'");
    cfg->nat_if = value;
    return 0;
  }
  if (std::strcmp(key, "max_clients") == 0) {
    std::uint64_t n = 0;
    // parse_decimal enforces only the upper bound, so zero needs its own test here and for
    // workers.
    if (!parse_decimal(value, 65535, &n) || n == 0) return fail(err, "max_clients", value, "must be 1..65535");
    cfg->max_clients = static_cast<std::uint32_t>(n);
    return 0;
  }
  if (std::strcmp(key, "workers") == 0) {
    std::uint64_t n = 0;
    if (!parse_decimal(value, SERVER_WORKERS_MAX, &n) || n == 0) return fail(err, "workers", value, "must be 1..64");
    cfg->workers = static_cast<std::uint32_t>(n);
    return 0;
  }
  if (err != nullptr) *err = std::string("unknown setting '") + key + "'";
  return -1;
}

int server_conf_parse(const char *text, ServerConfig *cfg, std::string *err) {
  if (text == nullptr || cfg == nullptr) return -1;
  // Longest value the file may give; a longer one is not found, like in client.conf.
  char value[4096];
  // Goes by key, not by line, so settings are applied in the order of CONF_KEYS whatever their
  // order in the file. When one is refused, those applied before it stay in cfg.
  for (const char *key : CONF_KEYS) {
    // A key that is absent keeps what cfg already held, normally its default.
    if (conf_get_value(text, key, value, sizeof value) != 0) continue;
    if (server_conf_set(cfg, key, value, err) != 0) return -1;
  }
  return 0;
}

namespace {

int read_conf_file(const char *path, std::string *text, std::string *err) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    *err = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return -1;
  }
  char buf[8192];
  std::size_t n = 0;
  bool too_big = false;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // Checked before appending, so text never exceeds SERVER_CONF_MAX; a file of exactly that size
    // is still accepted.
    if (text->size() + n > SERVER_CONF_MAX) {
      too_big = true;
      break;
    }
    text->append(buf, n);
  }
  // The error flag has to be read before fclose, after which the stream may no longer be used.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (too_big) {
    *err = std::string(path) + ": larger than 1 MiB";
    return -1;
  }
  if (failed) {
    *err = std::string("cannot read ") + path;
    return -1;
  }
  return 0;
}

struct Option {
  const char *flag;
  const char *key;
};

// Table order does not matter, even though "--subnet" is a prefix of "--subnet6", because
// option_value also looks at the character after the flag.
const Option OPTIONS[] = {{"--listen", "listen"},     {"--key", "key"},
                          {"--tun", "tun"},           {"--subnet", "subnet"},
                          {"--subnet6", "subnet6"},   {"--keepalive", "keepalive"},
                          {"--nat", "nat"},           {"--max-clients", "max_clients"},
                          {"--max_clients", "max_clients"}, {"--dns", "dns"},
                          {"--workers", "workers"}};

// "--flag VALUE" or "--flag=VALUE": the value, or null when arg is not this flag.
const char *option_value(const char *flag, int argc, char **argv, int *i, bool *missing) {
  const char *arg = argv[*i];
  std::size_t n = std::strlen(flag);
  if (std::strncmp(arg, flag, n) != 0) return nullptr;
  // "--dns=" yields an empty string, not null, so it counts as given and clears a list set by the
  // file.
  if (arg[n] == '=') return arg + n + 1;
  // Something else follows the flag's text, as when "--subnet" is tried against "--subnet6".
  if (arg[n] != '\0') return nullptr;
  if (*i + 1 >= argc) {
    *missing = true;
    return nullptr;
  }
  // Steps the caller's index onto the value, so its loop does not take that value for the next
  // option.
  ++*i;
  return argv[*i];
}

}  // namespace

int server_parse_args(int argc, char **argv, ServerConfig *cfg, std::string *err) {
  if (cfg == nullptr || err == nullptr) return SERVER_ARGS_ERROR;
  // The file first, so that options given beside it win wherever they stand.
  const char *conf_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    // Help and version return during this first pass, before a file is opened or a key is
    // required.
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return SERVER_ARGS_HELP;
    if (std::strcmp(argv[i], "--version") == 0) return SERVER_ARGS_VERSION;
    bool missing = false;
    const char *v = option_value("--config", argc, argv, &i, &missing);
    if (missing) {
      *err = "--config needs a value";
      return SERVER_ARGS_ERROR;
    }
    // With several --config options the last one wins, and only that file is read.
    if (v != nullptr) conf_path = v;
  }
  if (conf_path != nullptr) {
    std::string text;
    if (read_conf_file(conf_path, &text, err) != 0) return SERVER_ARGS_ERROR;
    // A separate string, so that the path can be put in front of the reason.
    std::string why;
    if (server_conf_parse(text.c_str(), cfg, &why) != 0) {
      *err = std::string(conf_path) + ": " + why;
      return SERVER_ARGS_ERROR;
    }
  }
  for (int i = 1; i < argc; ++i) {
    bool missing = false;
    // Already handled by the first pass; the call is repeated to step over the option and its
    // value.
    if (option_value("--config", argc, argv, &i, &missing) != nullptr) continue;
    bool matched = false;
    for (const Option &o : OPTIONS) {
      const char *v = option_value(o.flag, argc, argv, &i, &missing);
      if (missing) {
        *err = std::string(o.flag) + " needs a value";
        return SERVER_ARGS_ERROR;
      }
      if (v == nullptr) continue;
      if (server_conf_set(cfg, o.key, v, err) != 0) return SERVER_ARGS_ERROR;
      matched = true;
      break;
    }
    // No flag matched, so i has not moved and argv[i] is still the argument to name.
    if (!matched) {
      *err = std::string("unknown argument '") + argv[i] + "'";
      return SERVER_ARGS_ERROR;
    }
  }
  // Tested last because the key may come from either source. It is the one setting required here;
  // the file itself is not opened at this point.
  if (cfg->key_path.empty()) {
    *err = "no static key given (--key FILE or key= in server.conf)";
    return SERVER_ARGS_ERROR;
  }
  return SERVER_ARGS_RUN;
}

}  // namespace vpn
