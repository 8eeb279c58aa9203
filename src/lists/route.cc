// Kernel routes over rtnetlink: one request per route on its own short-lived socket,
// confirmed by the kernel's acknowledgement.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "lists/journal.h"
#include "lists/lists.h"
#include "lists/match.h"

namespace vpn {

namespace {

// Turns route additions and removals, given as raw or text addresses, into rtnetlink messages and
// returns 0 or a negative errno. Text goes through route_parse_prefix first; requests are then
// checked by valid_request, built by send_route and carried by exchange, which waits for the reply
// that read_answer picks out by sequence number. Nothing is remembered between calls here;
// route_unreachable alone also writes to the journal around its request. Inside send_route an
// interface index of 0 means an unreachable route, so device names must be resolved before it is
// called.
constexpr std::size_t REQUEST_MAX = 284;
constexpr std::size_t REPLY_BUF = 1024;
constexpr std::size_t HEADER_LEN = 16;   // struct nlmsghdr
constexpr std::size_t RTMSG_LEN = 12;    // struct rtmsg
constexpr int RECV_TIMEOUT_S = 2;
// Replies that are not ours (another sequence number) are skipped; this many datagrams
// without our answer are treated like the time-out.
constexpr int MAX_RECEIVES = 64;

// Netlink headers use host byte order, so values are copied as they lie in memory; memcpy keeps
// this valid at a position without matching alignment.
void put16(std::uint8_t *p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void put32(std::uint8_t *p, std::uint32_t v) { std::memcpy(p, &v, 4); }
std::uint16_t get16(const std::uint8_t *p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint32_t get32(const std::uint8_t *p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Rounds up to netlink's 4-byte boundary: 5 gives 8, 8 stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// Appends one attribute; false when it would not fit.
bool put_attr(std::uint8_t *msg, std::size_t *len, std::uint16_t type, const void *data, std::size_t n) {
  const std::size_t at = align4(*len);
  const std::size_t alen = 4 + n;
  // The largest request built here, IPv6 with gateway and device, takes 28 + 20 + 20 + 8 = 76
  // bytes.
  if (at + align4(alen) > REQUEST_MAX) return false;
  std::memset(msg + *len, 0, at + align4(alen) - *len);
  // The stored length leaves out the padding while *len advances past it: 5 data bytes are stated
  // as 9 and take up 12.
  put16(msg + at, static_cast<std::uint16_t>(alen));
  put16(msg + at + 2, type);
  std::memcpy(msg + at + 4, data, n);
  *len = at + align4(alen);
  return true;
}

// Walks one received datagram; 1 with *result set when it held our answer, else 0.
int read_answer(const std::uint8_t *buf, std::size_t got, std::uint32_t seq, bool del, int *result) {
  std::size_t off = 0;
  // off never exceeds got here, because the loop's last line breaks first, so the unsigned
  // subtraction cannot wrap.
  while (got - off >= HEADER_LEN) {
    const std::uint32_t mlen = get32(buf + off);
    // A length of 0 would keep the walk in place for good, and one past the datagram would lead it
    // beyond the received bytes.
    if (mlen < HEADER_LEN || mlen > got - off) break;
    const std::uint16_t type = get16(buf + off + 4);
    const std::uint32_t mseq = get32(buf + off + 8);
    if (mseq == seq) {
      if (type == NLMSG_ERROR) {
        // Too short to hold its error field: malformed, not an answer.
        if (mlen >= HEADER_LEN + 4) {
          int e;
          std::memcpy(&e, buf + off + HEADER_LEN, 4);
          // Error 0 is the kernel's acknowledgement. A delete that finds nothing to remove counts
          // as done, so repeating one still returns 0.
          if (del && (e == -ESRCH || e == -ENOENT)) e = 0;
          *result = e;
          return 1;
        }
      } else if (type == NLMSG_DONE) {
        *result = 0;
        return 1;
      }
    }
    off += align4(mlen);
    if (off > got) break;
  }
  return 0;
}

// Sends one finished message and returns 0, the kernel's negative errno or a local one. The
// sequence number is the process id and repeats between calls; a fresh socket each time keeps a
// late answer to an earlier request from being taken for this one.
int exchange(const std::uint8_t *msg, std::size_t len, std::uint32_t seq, bool del) {
  UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return -errno;
  timeval tv{RECV_TIMEOUT_S, 0};
  // Without it a lost answer would block forever. On expiry recvfrom fails with EAGAIN, the same
  // code that the receive cap returns.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return -errno;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd.get(), msg, len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return -errno;
  if (static_cast<std::size_t>(sent) != len) return -EIO;
  alignas(4) std::uint8_t buf[REPLY_BUF];
  for (int i = 0; i < MAX_RECEIVES; ++i) {
    sockaddr_nl from{};
    socklen_t flen = sizeof(from);
    ssize_t got;
    do {
      got = recvfrom(fd.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -errno;
    // Only the kernel (port id 0) answers our requests.
    if (flen < sizeof(from) || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    int result = 0;
    if (read_answer(buf, static_cast<std::size_t>(got), seq, del, &result) != 0) return result;
  }
  return -EAGAIN;
}

int af_of(int family) { return family == 4 ? AF_INET : AF_INET6; }

}  // namespace

namespace {

// One route request: a unicast route (with its device, and gateway when gw is not null) or,
// with ifindex 0, an unreachable one.
int send_route(int type, int family, const std::uint8_t *dst, unsigned prefix, const std::uint8_t *gw,
               unsigned ifindex, int replace) {
  const std::size_t alen = family == 4 ? 4 : 16;
  const bool add = type == RTM_NEWROUTE;
  const bool unreachable = ifindex == 0;
  alignas(4) std::uint8_t msg[REQUEST_MAX] = {};
  std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
  // NLM_F_REPLACE overwrites an existing route, whereas NLM_F_EXCL makes the kernel answer -EEXIST
  // and leave it alone.
  if (add) flags = static_cast<std::uint16_t>(flags | NLM_F_CREATE | (replace != 0 ? NLM_F_REPLACE : NLM_F_EXCL));
  const auto seq = static_cast<std::uint32_t>(getpid());
  put16(msg + 4, static_cast<std::uint16_t>(type));
  put16(msg + 6, flags);
  put32(msg + 8, seq);
  put32(msg + 12, 0);
  std::uint8_t *rt = msg + HEADER_LEN;
  rt[0] = static_cast<std::uint8_t>(af_of(family));
  rt[1] = static_cast<std::uint8_t>(prefix);
  rt[2] = 0;
  rt[3] = 0;
  rt[4] = RT_TABLE_MAIN;
  // 0 is RTPROT_UNSPEC, so a delete does not narrow the match to one protocol.
  rt[5] = add ? RTPROT_STATIC : 0;
  // Add and delete must arrive at the same scope, since the kernel compares it when it looks for
  // the IPv4 route to delete.
  rt[6] = gw != nullptr || unreachable ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt[7] = unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
  put32(rt + 8, 0);
  std::size_t len = HEADER_LEN + RTMSG_LEN;
  const std::uint32_t oif = ifindex;
  // Prefix 0 is the default route and carries no destination attribute.
  if ((prefix > 0 && !put_attr(msg, &len, RTA_DST, dst, alen)) ||
      (gw != nullptr && !put_attr(msg, &len, RTA_GATEWAY, gw, alen)) ||
      (!unreachable && !put_attr(msg, &len, RTA_OIF, &oif, 4)))
    return -EMSGSIZE;
  // The total length is known only once the last attribute is in.
  put32(msg, static_cast<std::uint32_t>(len));
  return exchange(msg, len, seq, !add);
}

// Must pass before send_route, which reads 4 or 16 bytes from dst on the strength of family alone
// and narrows prefix to one byte.
bool valid_request(int type, int family, const std::uint8_t *dst, unsigned prefix) {
  return (family == 4 || family == 6) && dst != nullptr && prefix <= (family == 4 ? 32u : 128u) &&
         (type == RTM_NEWROUTE || type == RTM_DELROUTE);
}

}  // namespace

// A null or empty gateway means an on-link route. The gateway must be a numeric address of the
// same family; a host name gives -EINVAL.
int route_request(int type, int family, const std::uint8_t *dst, unsigned prefix, const char *gateway,
                  const char *dev, int replace) {
  if (!valid_request(type, family, dst, prefix) || dev == nullptr || dev[0] == '\0') return -EINVAL;
  const unsigned ifindex = if_nametoindex(dev);
  // 0 must stop here, as send_route would build an unreachable route from it.
  if (ifindex == 0) return -ENODEV;
  const bool has_gw = gateway != nullptr && gateway[0] != '\0';
  std::uint8_t gw[16] = {};
  if (has_gw && inet_pton(af_of(family), gateway, gw) != 1) return -EINVAL;
  return send_route(type, family, dst, prefix, has_gw ? gw : nullptr, ifindex, replace);
}

int route_unreachable(int type, int family, const std::uint8_t *dst, unsigned prefix, int replace) {
  if (!valid_request(type, family, dst, prefix)) return -EINVAL;
  // Not on the TUN, so it outlives a killed client: journaled before it is added, taken
  // back once it is gone or was never added (no journal open: nothing is written).
  const bool add = type == ROUTE_MSG_NEW;
  if (add) (void)journal_unreachable('+', family, dst, prefix);
  const int rc = send_route(type, family, dst, prefix, nullptr, 0, replace);
  // A failed add and a successful delete both retract the entry; after a failed delete it stays,
  // since the route may still exist.
  if (add ? rc != 0 : rc == 0) (void)journal_unreachable('-', family, dst, prefix);
  return rc;
}

// Passes replace as 1, so adding the same prefix again does not end in -EEXIST.
int route_unreachable_text(int type, int family, const char *prefix) {
  std::uint8_t addr[16];
  unsigned len = 0;
  const int r = route_parse_prefix(family, prefix, addr, &len);
  if (r != 0) return r;
  return route_unreachable(type, family, addr, len, 1);
}

int route_add_replace(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway, const char *dev) {
  return route_request(RTM_NEWROUTE, family, dst, prefix, gateway, dev, 1);
}

// Returns -EEXIST for a route that is already there; static_routes_add relies on this to mark only
// routes it added itself.
int route_add(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway, const char *dev) {
  return route_request(RTM_NEWROUTE, family, dst, prefix, gateway, dev, 0);
}

int route_del(int family, const std::uint8_t *dst, unsigned prefix, const char *gateway, const char *dev) {
  return route_request(RTM_DELROUTE, family, dst, prefix, gateway, dev, 0);
}

int route_parse_prefix(int family, const char *text, std::uint8_t addr[16], unsigned *prefix) {
  if (text == nullptr || text[0] == '\0' || addr == nullptr || prefix == nullptr) return -EINVAL;
  const char *slash = std::strchr(text, '/');
  const std::size_t n = slash != nullptr ? static_cast<std::size_t>(slash - text) : std::strlen(text);
  // 63 characters and the NUL fill buf exactly.
  if (n == 0 || n > 63) return -EINVAL;
  char buf[64];
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  // inet_pton writes only 4 bytes for IPv4; this defines the other 12.
  std::memset(addr, 0, 16);
  if ((family != 4 && family != 6) || inet_pton(af_of(family), buf, addr) != 1) return -EINVAL;
  const unsigned bits = family == 4 ? 32 : 128;
  unsigned p = bits;
  if (slash != nullptr) {
    const char *d = slash + 1;
    if (*d == '\0') return -EINVAL;
    unsigned long v = 0;
    for (; *d != '\0'; ++d) {
      if (*d < '0' || *d > '9') return -EINVAL;
      v = v * 10 + static_cast<unsigned long>(*d - '0');
      // Tested at each digit, so v never passes 128 * 10 + 9 and cannot overflow. Leading zeros
      // are accepted: /024 is 24.
      if (v > bits) return -EINVAL;
    }
    p = static_cast<unsigned>(v);
  }
  detail::clear_host_bits(addr, p, bits);
  *prefix = p;
  return 0;
}

int route_add_text(int family, const char *prefix, const char *gateway, const char *dev) {
  std::uint8_t addr[16];
  unsigned len = 0;
  int r = route_parse_prefix(family, prefix, addr, &len);
  if (r != 0) return r;
  return route_add_replace(family, addr, len, gateway, dev);
}

int route_del_text(int family, const char *prefix, const char *gateway, const char *dev) {
  std::uint8_t addr[16];
  unsigned len = 0;
  int r = route_parse_prefix(family, prefix, addr, &len);
  if (r != 0) return r;
  return route_del(family, addr, len, gateway, dev);
}

// Both outputs are cleared first, so an error never leaves an old value behind. On success they
// point into ctx's strings, which must outlive their use; a null gateway means on-link.
int route_context_select(const route_ctx *ctx, int family, int decision, const char **gateway, const char **dev) {
  if (gateway != nullptr) *gateway = nullptr;
  if (dev != nullptr) *dev = nullptr;
  if (ctx == nullptr || gateway == nullptr || dev == nullptr) return -EINVAL;
  if (decision == LISTS_VIA_TUNNEL) {
    // A family other than 4 or 6 yields flag 0 and so -ENODEV.
    const int flag = family == 4 ? ctx->ipv4 : family == 6 ? ctx->ipv6 : 0;
    if (ctx->tun_name == nullptr || ctx->tun_name[0] == '\0' || flag == 0) return -ENODEV;
    *dev = ctx->tun_name;
    return 0;
  }
  if (decision == LISTS_DIRECT) {
    const char *ifn = family == 4 ? ctx->ext_if : ctx->ext6_if;
    const char *gw = family == 4 ? ctx->ext_gw : ctx->ext6_gw;
    if (ifn == nullptr || ifn[0] == '\0') return -ENODEV;
    *dev = ifn;
    *gateway = (gw != nullptr && gw[0] != '\0') ? gw : nullptr;
    return 0;
  }
  return -EINVAL;
}

}  // namespace vpn
