// Opening the TUN with offloads, and reading IP packets out of what it gives.
#include "hostnet/tun_offload.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "hostnet/hostnet.h"
#include "hostnet/ip_wire.h"

namespace vpn {

namespace {

// Newer than the headers this may be built with (Linux 6.2).
constexpr unsigned OFFLOAD_USO4 = 0x20;
constexpr unsigned OFFLOAD_USO6 = 0x40;
constexpr unsigned OFFLOAD_TCP = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;

bool offload_wanted() {
  const char *v = std::getenv("VPN_TUN_OFFLOAD");
  // Only the exact string "0" turns offloads off; an unset variable, an empty one or "00" leaves
  // them on.
  return v == nullptr || std::strcmp(v, "0") != 0;
}

// A persistent device keeps the offloads of its last holder: a plain reader must not
// inherit super-packets it cannot take apart.
int open_plain(const char *ifname) {
  const int fd = tun_open(ifname);
  if (fd >= 0) (void)::ioctl(fd, TUNSETOFFLOAD, 0u);
  return fd;
}

}  // namespace

int tun_open_offload(const char *ifname) {
  // A name of IFNAMSIZ - 1 bytes at most leaves the zeroed last byte of ifr_name as its
  // terminator.
  if (ifname == nullptr || ifname[0] == '\0' || std::strlen(ifname) >= IFNAMSIZ) return -1;
  if (!offload_wanted()) return open_plain(ifname);
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return -1;
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, ifname, std::strlen(ifname));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  int hdr_len = static_cast<int>(hostnet::VNET_HDR_LEN);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0 || ::ioctl(fd.get(), TUNSETVNETHDRSZ, &hdr_len) < 0) {
    // The descriptor may already be attached to the interface, and a single-queue TUN refuses a
    // second attachment as busy, so it is closed before the plain open.
    fd.close();
    return open_plain(ifname);
  }
  // The kernel rejects the whole set when it does not know one bit, so a refusal with USO is
  // followed by a try with TCP offloads alone.
  if (::ioctl(fd.get(), TUNSETOFFLOAD, OFFLOAD_TCP | OFFLOAD_USO4 | OFFLOAD_USO6) == 0 ||
      ::ioctl(fd.get(), TUNSETOFFLOAD, OFFLOAD_TCP) == 0)
    return fd.release();
  fd.close();
  return open_plain(ifname);
}

int tun_vnet_enabled(int fd) {
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  if (fd < 0 || ::ioctl(fd, TUNGETIFF, &ifr) < 0) return -1;
  return (ifr.ifr_flags & IFF_VNET_HDR) != 0 ? 1 : 0;
}

void tun_reader_init(TunReader *r, int fd, std::span<std::uint8_t> buf) {
  *r = TunReader{};
  r->fd = fd;
  r->vnet = tun_vnet_enabled(fd) == 1;
  r->buf = buf.data();
  r->cap = buf.size();
}

// Call this between reads, once tun_reader_next has returned 0: used and split are left as they
// were, and a pending plain packet would be looked for in the new buffer.
void tun_reader_place(TunReader *r, std::span<std::uint8_t> buf) {
  r->buf = buf.data();
  r->cap = buf.size();
}

int tun_reader_read(TunReader *r) {
  r->split = TunSplit{};
  r->has_plain = false;
  r->used = 0;
  std::size_t n = 0;
  if (!r->vnet) {
    const int rc = tun_read(r->fd, std::span<std::uint8_t>(r->buf, r->cap), &n);
    if (rc == 0) {
      r->has_plain = true;
      r->plain_len = n;
    }
    return rc;
  }
  if (r->cap < TUN_OFFLOAD_READ_MAX) return -1;
  const int rc = tun_read(r->fd, std::span<std::uint8_t>(r->buf, TUN_OFFLOAD_READ_MAX), &n);
  if (rc != 0) return rc;
  // A frame that cannot be cut still returns 0, since the read itself worked and the caller may go
  // on reading.
  if (tun_split_begin(&r->split, r->buf, n) != 0) {
    r->split = TunSplit{};
    ++r->dropped;
  }
  // Segments start at the fixed offset 65585, however short the read was. With two segments of
  // 1500 bytes, the first lies at 65585 and the second at 67085.
  r->used = TUN_OFFLOAD_READ_MAX;
  return 0;
}

int tun_reader_next(TunReader *r, const std::uint8_t **pkt, std::size_t *len) {
  if (!r->vnet) {
    if (!r->has_plain) return 0;
    r->has_plain = false;
    *pkt = r->buf;
    *len = r->plain_len;
    return 1;
  }
  const int rc = tun_split_next(&r->split, std::span<std::uint8_t>(r->buf + r->used, r->cap - r->used), pkt, len);
  if (rc == 1) {
    if (r->split.gso) r->used += *len;  // a segment, written behind the read
    return 1;
  }
  if (rc < 0) {
    ++r->dropped;
    // The rest of the super-packet is given up at once, adding one to dropped however many
    // segments remained.
    r->split.done = true;
  }
  return 0;
}

}  // namespace vpn
