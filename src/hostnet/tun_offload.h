// TUN offload: the device opened with a virtio-net header before every packet, so that
// the kernel hands over TCP (and UDP) super-packets of up to 64 KiB and takes them back.
// What it hands over is cut into the IP packets a plain TUN would have given, headers and
// checksums rebuilt exactly as the kernel's own segmentation does; what goes back is
// coalesced, consecutive TCP segments of one flow into one super-packet per write, only
// where the kernel's segmentation of it gives back the very same segments.
//
// Set VPN_TUN_OFFLOAD=0 in the environment to open the plain device instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vpn {

// The longest read from an offload TUN: the 10-byte virtio-net header and an IPv6
// packet with a 65535-byte payload.
inline constexpr std::size_t TUN_OFFLOAD_READ_MAX = 10 + 40 + 65535;

// Opens the TUN as tun_open does, but with a virtio-net header on every packet and
// checksum, TSO (and, where the kernel has it, USO) offload when the kernel grants them;
// the plain device when it refuses or VPN_TUN_OFFLOAD is "0". Descriptor or -1.
[[nodiscard]] int tun_open_offload(const char *ifname);
// 1 when the descriptor carries a virtio-net header on every packet, 0 when it is a
// plain TUN, -1 when it is no TUN descriptor.
[[nodiscard]] int tun_vnet_enabled(int fd);

// One read from an offload TUN (header and packet) being cut into IP packets.
struct TunSplit {
  std::uint8_t *pkt = nullptr;  // the IP packet behind the header
  std::size_t len = 0;
  bool gso = false;  // false: the packet goes out whole (its checksum completed)
  bool v6 = false;
  bool udp = false;
  bool done = false;
  std::size_t l4 = 0;   // offset of the TCP/UDP header
  std::size_t hdr = 0;  // bytes of IP and TCP/UDP headers copied into every segment
  std::size_t seg = 0;  // payload bytes per segment
  std::size_t off = 0;  // payload bytes already cut
  std::uint32_t index = 0;
};

// Reads the virtio-net header and the headers of the packet behind it (frame holds both,
// len bytes). A packet without segmentation gets its pending checksum completed in place.
// 0, or -1 when the frame is malformed or of a kind this cannot cut (it is to be dropped).
[[nodiscard]] int tun_split_begin(TunSplit *s, std::uint8_t *frame, std::size_t len);
// The next IP packet: 1 with *pkt and *len (a segment is written to the start of out; a
// whole packet stays where it is), 0 when there are no more, -1 when out cannot hold the
// next segment.
[[nodiscard]] int tun_split_next(TunSplit *s, std::span<std::uint8_t> out, const std::uint8_t **pkt,
                                 std::size_t *len);

// The IP packets of TUN reads, plain or offload, one by one. The read lands at the start
// of the caller's buffer and the segments cut from it follow it there, so every packet of
// a read stays valid until the next read. An offload read needs TUN_OFFLOAD_READ_MAX
// bytes and room for its segments after them: 256 KiB of room holds every segmentation
// of 64 KiB the kernel's smallest TCP segment size allows; segments beyond the room are
// dropped and counted.
struct TunReader {
  int fd = -1;
  bool vnet = false;
  std::uint8_t *buf = nullptr;
  std::size_t cap = 0;
  TunSplit split;
  std::size_t used = 0;  // end of the read and the segments so far
  bool has_plain = false;
  std::size_t plain_len = 0;
  std::uint64_t dropped = 0;  // reads or segments that could not be cut
};

void tun_reader_init(TunReader *r, int fd, std::span<std::uint8_t> buf);
// The next reads land in buf instead (the packets of earlier reads elsewhere stay valid).
void tun_reader_place(TunReader *r, std::span<std::uint8_t> buf);
// One read: 0 when a packet or super-packet came in (it may still yield no packet), -2
// when nothing is waiting, -1 on error or end of file, as tun_read.
[[nodiscard]] int tun_reader_read(TunReader *r);
// The next IP packet of the last read: 1 with *pkt and *len, 0 when there is none.
[[nodiscard]] int tun_reader_next(TunReader *r, const std::uint8_t **pkt, std::size_t *len);

// IP packets on their way into the TUN. On a plain descriptor each one is written at once
// (tun_write); on an offload descriptor they are held, consecutive TCP segments of one
// flow joined, and written by tun_coalescer_flush (or when the room is full), each flow's
// packets in their order.
inline constexpr std::size_t TUN_COALESCE_PACKETS = 512;
inline constexpr std::size_t TUN_COALESCE_BUCKETS = 256;
inline constexpr std::size_t TUN_COALESCE_ROOM = 512 * 1024;

struct TunCoalescer {
  struct Packet {
    std::uint32_t off;
    std::uint32_t len;
    std::int32_t next;  // next packet of the group, -1
  };
  struct Group {
    std::int32_t first, last;
    std::uint32_t segs;
    std::uint32_t total;     // IP length of the super-packet
    std::uint32_t seg;       // payload of each segment but the last
    std::uint32_t next_seq;  // TCP sequence number the next segment must have
    std::uint16_t next_id;   // IPv4 id it must have
    std::uint8_t hdr;        // IP and TCP header bytes
    bool open;               // may take more segments
    bool v6;
  };
  int fd = -1;
  bool vnet = false;
  std::uint8_t *room = nullptr;  // copies of the packets, held in the clear: wiped at free
  std::size_t cap = 0;
  std::size_t used = 0;
  std::size_t npackets = 0;
  std::size_t ngroups = 0;
  Packet packets[TUN_COALESCE_PACKETS];
  Group groups[TUN_COALESCE_PACKETS];
  std::int32_t buckets[TUN_COALESCE_BUCKETS];  // latest group of the flows with this hash
  std::uint64_t writes = 0;      // write calls made
  std::uint64_t coalesced = 0;   // packets that went out inside a super-packet
  std::uint64_t failed = 0;      // writes the kernel refused
};

// Takes the descriptor and, for an offload one, room bytes of memory; -1 when that
// cannot be had (every packet is then written at once, none joined). vnet -1 asks the
// descriptor which kind it is; 0 or 1 says so (a socket standing in for the TUN). A
// coalescer set up with a negative descriptor writes nothing.
[[nodiscard]] int tun_coalescer_init(TunCoalescer *c, int fd, std::size_t room = TUN_COALESCE_ROOM, int vnet = -1);
// Wipes and frees what it holds, without writing it.
void tun_coalescer_free(TunCoalescer *c);
void tun_coalescer_add(TunCoalescer *c, std::span<const std::uint8_t> pkt);
// Writes everything held; write failures are counted, not reported.
void tun_coalescer_flush(TunCoalescer *c);

}  // namespace vpn
