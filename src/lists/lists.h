// Routing lists: the split-tunnelling store and its matching, the lists.conf parser,
// kernel routes over rtnetlink, DNS answer snooping with expiring host routes, the
// static list routes and the background resolver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn {

// ---- store and matching -------------------------------------------------------------

inline constexpr std::uint32_t LISTS_MODE_BLACKLIST = 0;
inline constexpr std::uint32_t LISTS_MODE_WHITELIST = 1;

inline constexpr int LISTS_VIA_TUNNEL = 0;
inline constexpr int LISTS_DIRECT = 1;

inline constexpr std::size_t LISTS_MAX_ENTRIES = 16384;
inline constexpr std::size_t LISTS_INITIAL_CAPACITY = 16;
inline constexpr std::size_t LISTS_MAX_TEXT = 1048576;
inline constexpr std::size_t LISTS_MAX_LINE = 1024;
inline constexpr std::size_t LISTS_MAX_ITEMS_PER_LINE = 256;
inline constexpr std::size_t LISTS_MAX_DOMAIN = 253;
inline constexpr std::size_t LISTS_ERROR_MESSAGE_SIZE = 192;

// Where the client looks for lists.conf in file mode, and the name shown in errors for a
// profile member.
inline constexpr const char *LISTS_ENV_PATH = "VPN_LISTS";
inline constexpr const char *LISTS_FILE_NAME = "lists.conf";

enum ListKind : std::uint32_t {
  LIST_ZONE = 0,
  LIST_BYPASS_DOMAIN = 1,
  LIST_BYPASS_IP = 2,
  LIST_VPN_DOMAIN = 3,
  LIST_VPN_IP = 4,
};

struct ListAddress {
  std::uint8_t family;  // 4 or 6
  std::uint8_t prefix;  // 0..32 or 0..128
  std::uint8_t addr[16];  // network order; bits beyond prefix are zero
};

// A 32-bit kind and a 256-byte payload: a domain for the domain kinds, an address
// prefix for the address kinds.
struct ListEntry {
  std::uint32_t kind;
  union {
    char domain[256];
    ListAddress ip;
  };
};
static_assert(sizeof(ListEntry) == 260);

struct ListsIndex;  // lookup structures built from the entries (decision.h)

struct RoutingLists {
  std::uint32_t mode;
  std::uint32_t loaded;
  std::uint32_t enabled;
  ListEntry *entries;
  std::size_t count;
  std::size_t capacity;
  ListsIndex *index;  // null, or matches entries[0..count) exactly
};

struct ListsError {
  std::int32_t line;  // 0 when the error concerns the whole text
  char message[LISTS_ERROR_MESSAGE_SIZE];
};

[[nodiscard]] RoutingLists *lists_create();
void lists_free(RoutingLists *lists);
// Appends a zeroed entry; null after reporting the error.
[[nodiscard]] ListEntry *lists_new_entry(RoutingLists *lists, int line, ListsError *err);
void lists_set_error(ListsError *err, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] int lists_active(const RoutingLists *lists);
[[nodiscard]] int lists_whitelist_active(const RoutingLists *lists);
// LISTS_DIRECT or LISTS_VIA_TUNNEL for one answered address. name may be null or empty,
// address may be null; family is 4 or 6.
[[nodiscard]] int lists_decide(const RoutingLists *lists, const char *name, const std::uint8_t *address,
                               int family);
[[nodiscard]] int lists_domain_match(const char *domain, const char *name);
[[nodiscard]] int lists_ip_match(const ListEntry *entry, const std::uint8_t *address, int family);
[[nodiscard]] std::size_t lists_count_kind(const RoutingLists *lists, std::uint32_t kind);
[[nodiscard]] std::size_t lists_size(const RoutingLists *lists);
[[nodiscard]] const ListEntry *lists_entry_at(const RoutingLists *lists, std::size_t index);
[[nodiscard]] const char *lists_mode_name(std::uint32_t mode);
void lists_summary(const RoutingLists *lists, char *out, std::size_t size);

// ---- lists.conf -------------------------------------------------------------------------

// 0 success; 2 invalid text or arguments; 4 out of memory while setting up; 5 too large.
[[nodiscard]] int lists_parse_text(RoutingLists *lists, const char *text, std::size_t len, ListsError *err);
// 0 success; 1 no such file (store untouched); 2 bad arguments; 3 cannot open or read;
// 4 out of memory; 5 too large; else the parse result.
[[nodiscard]] int lists_load_file(RoutingLists *lists, const char *path, ListsError *err);
// Splits value in place and adds every item; 0, or -1 after reporting.
[[nodiscard]] int lists_add_values(RoutingLists *lists, std::uint32_t kind, char *value, int line,
                                   ListsError *err);
// kind is LIST_ZONE, LIST_BYPASS_DOMAIN or LIST_VPN_DOMAIN; 0 added or duplicate, -1 error.
[[nodiscard]] int lists_add_domain(RoutingLists *lists, std::uint32_t kind, const char *text, int line,
                                   ListsError *err);
// Skips leading blanks and overwrites trailing ones with NUL.
char *lists_trim(char *s);

// Messages the client prints around the lists at start-up.
inline constexpr const char *LISTS_MSG_NO_MEMORY = "[lists] недостаточно памяти\n";
inline constexpr const char *LISTS_MSG_SUMMARY = "[client] routing lists: %s\n";
inline constexpr const char *LISTS_MSG_NONE = "[client] routing lists: none";

// The lists.conf path in file mode: env_value (VPN_LISTS) when set and not empty, else
// lists.conf beside client_conf (or in the current directory). 0 path written; 1 no
// lists file is used (the directory part is too long); -1 out too small.
[[nodiscard]] int lists_config_path(const char *env_value, const char *client_conf, char *out, std::size_t size);
// The error line for a failed parse: "[lists] NAME:LINE: MESSAGE\n", or without the line
// when it is 0; an empty message reads "неизвестная ошибка".
void lists_format_error(const char *name, const ListsError *err, char *out, std::size_t size);

// ---- kernel routes ----------------------------------------------------------------------

// Next-hop information for list routes. The strings belong to the caller and outlive
// every use.
struct route_ctx {
  const char *tun_name;
  const char *ext_if;
  const char *ext_gw;
  const char *ext6_if;
  const char *ext6_gw;
  int ipv4;
  int ipv6;
};

inline constexpr int ROUTE_MSG_NEW = 24;  // RTM_NEWROUTE
inline constexpr int ROUTE_MSG_DEL = 25;  // RTM_DELROUTE

// One route request on its own netlink socket; 0 or a negative errno.
[[nodiscard]] int route_request(int type, int family, const std::uint8_t *dst, unsigned prefix,
                                const char *gateway, const char *dev, int replace);
// An unreachable route in the main table (no device): a connect to what it covers fails at
// once. Deleting one removes only an unreachable route of that prefix.
[[nodiscard]] int route_unreachable(int type, int family, const std::uint8_t *dst, unsigned prefix, int replace);
// The same for a prefix text, added with replace.
[[nodiscard]] int route_unreachable_text(int type, int family, const char *prefix);
[[nodiscard]] int route_add_replace(int family, const std::uint8_t *dst, unsigned prefix,
                                    const char *gateway, const char *dev);
[[nodiscard]] int route_add(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway,
                            const char *dev);
[[nodiscard]] int route_del(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway,
                            const char *dev);
[[nodiscard]] int route_parse_prefix(int family, const char *text, std::uint8_t addr[16], unsigned *prefix);
[[nodiscard]] int route_add_text(int family, const char *prefix, const char *gateway, const char *dev);
[[nodiscard]] int route_del_text(int family, const char *prefix, const char *gateway, const char *dev);
// 0 with *dev set (and *gateway, or null), -19 no usable interface, -22 bad decision.
[[nodiscard]] int route_context_select(const route_ctx *ctx, int family, int decision, const char **gateway,
                                       const char **dev);

// ---- DNS snooping and dynamic routes ----------------------------------------------------

inline constexpr std::size_t DYN_ROUTE_SLOTS = 4096;
inline constexpr std::uint32_t DYN_TTL_MIN_S = 60;
inline constexpr std::uint32_t DYN_TTL_MAX_S = 86400;
inline constexpr std::size_t DNS_NAME_SIZE = 256;

struct DynRoute {
  std::uint8_t in_use;
  std::uint8_t family;
  std::uint8_t decision;
  std::uint8_t installed;  // 1: we added the kernel route and must remove it
  std::uint8_t address[16];
  std::int64_t expiry;  // CLOCK_MONOTONIC nanoseconds
};

// Called for every A/AAAA answer: name (lower case, NUL-terminated, <= 255 chars),
// address bytes (4 or 16), family 4 or 6, the record's time-to-live.
using dns_answer_fn = void (*)(const char *name, const std::uint8_t *address, int family, std::uint32_t ttl,
                               void *ctx);

// Result of dns_parse_answers, or -1 for anything but an unfragmented UDP packet on port 53.
[[nodiscard]] int dns_snoop_packet(const std::uint8_t *packet, std::size_t len, dns_answer_fn cb, void *ctx);
// 0 (a query is ignored) or -1 for a malformed message.
[[nodiscard]] int dns_parse_answers(const std::uint8_t *msg, std::size_t len, dns_answer_fn cb, void *ctx);
[[nodiscard]] int dns_read_name(const std::uint8_t *msg, std::size_t len, std::size_t offset,
                                char name[DNS_NAME_SIZE], std::size_t *next);
void dyn_route_learn(const RoutingLists *lists, const route_ctx *ctx, const char *name,
                     const std::uint8_t *address, int family, std::uint32_t ttl);
void dyn_route_remove(const route_ctx *ctx, const DynRoute *slot);
void dyn_routes_expire(const RoutingLists *lists, const route_ctx *ctx);
void dyn_routes_flush(const route_ctx *ctx);
[[nodiscard]] int ipv4_is_special(const std::uint8_t address[4]);

// ---- DNS queries sent through the tunnel ------------------------------------------------

inline constexpr std::size_t DNS_QUERY_SLOTS = 256;
// How long a query waits for its answer (resolvers give up after about 5 s).
inline constexpr std::uint64_t DNS_QUERY_WINDOW_S = 10;

struct DnsQuery {
  std::uint64_t sent;  // caller's clock, seconds
  std::uint8_t in_use;
  std::uint8_t family;  // 4 or 6
  std::uint16_t port;   // the asking client's UDP port
  std::uint16_t id;
  std::uint8_t resolver[16];  // network order; IPv4 in the first 4 bytes
  char name[DNS_NAME_SIZE];   // first question, lower case
};

// Zero-initialised it is empty. One thread only.
struct DnsQueryTable {
  DnsQuery slots[DNS_QUERY_SLOTS];
  std::size_t next;
};

// Notes a DNS query in an IP packet going into the tunnel (UDP to port 53, QR 0, at least
// one question). 1 noted, 0 not such a query. When full, the oldest query is forgotten.
[[nodiscard]] int dns_query_note(DnsQueryTable *table, const std::uint8_t *packet, std::size_t len,
                                 std::uint64_t now);
// 1 when an IP packet out of the tunnel answers a query noted at most DNS_QUERY_WINDOW_S
// before now: from port 53 of its resolver to its port, with its id and first question
// name. That query is then forgotten (one answer each). 0 otherwise.
[[nodiscard]] int dns_query_answered(DnsQueryTable *table, const std::uint8_t *packet, std::size_t len,
                                     std::uint64_t now);

// ---- static routes and resolver ---------------------------------------------------------

inline constexpr unsigned RESOLVE_PERIOD_S = 300;
// Two periods and a minute: a round always renews its routes before they expire.
inline constexpr unsigned RESOLVE_TTL_S = 2 * RESOLVE_PERIOD_S + 60;

[[nodiscard]] int static_route_apply(const RoutingLists *lists, const route_ctx *ctx, const ListEntry *entry,
                                     int add, int allow4, int allow6, int quiet);
void static_routes_add(const RoutingLists *lists, const route_ctx *ctx, int allow4, int allow6);
void static_routes_remove(const RoutingLists *lists, const route_ctx *ctx);
// 1 started, 0 nothing to resolve or already started, -1 the thread cannot be created.
[[nodiscard]] int resolver_start(const RoutingLists *lists, const route_ctx *ctx);
void resolver_stop();

}  // namespace vpn
