// Host network control: the shell commands that shape the TUN interface, its addresses
// and the server routes, the TUN device itself, default-route discovery, and the
// forwarding, NAT and MSS-clamp rules a server host needs.
//
// Every operation returns 0 on success and -1 on failure unless noted. Text arguments
// are checked before any command is formed (interface names, numeric addresses and
// prefix lengths, MTU and MSS ranges); an argument that fails, or a null pointer, gives
// -1 and runs nothing. Failed commands are reported on stderr with a "[net] " line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vpn {

// A formatted command of this many bytes or more is never run.
inline constexpr std::size_t HOSTNET_CMD_MAX = 1024;
// read_command_line keeps at most this many bytes of the first output line.
inline constexpr std::size_t HOSTNET_LINE_MAX = 255;

// Formats the command into a 1024-byte buffer and runs it through the system shell.
// Returns the shell's exit code (0..255), or -1 when the command was too long, the
// shell could not start or it was ended by a signal. Prints nothing.
[[nodiscard]] int run_command(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Runs argv[0], found on PATH, with the arguments exactly as given: no shell. Standard
// input and output are /dev/null, standard error is inherited. The exit code (0..255), or
// -1 when it cannot be started, ends by a signal, or is still running after timeout_ms
// (it is then killed). Prints nothing.
[[nodiscard]] int run_argv(const char *const *argv, int timeout_ms);

// 1 when the interface exists, 0 when not, -1 for an empty name or no socket.
[[nodiscard]] int iface_exists(const char *ifname);

// 1 when the interface exists and is up, 0 when it is down or gone, -1 for an empty name
// or no socket.
[[nodiscard]] int iface_is_up(const char *ifname);

// 1 when the interface is a TUN device (tun driver in tun mode), 0 when it is anything
// else, -1 when it does not exist (or for an empty name or no socket).
[[nodiscard]] int iface_is_tun(const char *ifname);

[[nodiscard]] int tun_create(const char *ifname);
// Deletes the interface if it exists; 0 for any valid name.
[[nodiscard]] int tun_delete(const char *ifname);
// A leftover interface of an earlier run: link down, deleted. 0 when it is gone after
// that, -1 when it is still there. Whether it is a TUN device is the caller's check.
[[nodiscard]] int tun_remove_stale(const char *ifname);

// Flushes the interface's IPv4 addresses, then adds address/prefix (0..32).
[[nodiscard]] int iface_set_ipv4(const char *ifname, const char *addr, int prefix);
[[nodiscard]] int iface_set_ipv6(const char *ifname, const char *addr, int prefix);
// Removes the interface's global IPv6 addresses; link-local ones stay. The command's
// result is ignored: 0 for any valid name.
[[nodiscard]] int iface_flush_ipv6(const char *ifname);
[[nodiscard]] int iface_set_mtu(const char *ifname, int mtu);
[[nodiscard]] int iface_set_txqueuelen(const char *ifname, int len);
[[nodiscard]] int iface_set_link(const char *ifname, bool up);
// Adds fe80::1/64.
[[nodiscard]] int iface_add_ipv6_link_local(const char *ifname);

// Route additions count "already exists" (ip exits with 2) as success. Destinations are
// numeric addresses with an optional "/prefix"; gateways are plain numeric addresses.
// The deletions ignore the command's result: 0 for any valid arguments.
[[nodiscard]] int route_add_via(const char *dst, const char *gw, const char *ifname);
[[nodiscard]] int route_add_dev(const char *dst, const char *ifname);
[[nodiscard]] int route_del_dev(const char *dst, const char *ifname);
[[nodiscard]] int route_del_via(const char *dst, const char *gw, const char *ifname);
[[nodiscard]] int route6_add_via(const char *dst, const char *gw, const char *ifname);
[[nodiscard]] int route6_add_dev(const char *dst, const char *ifname);
[[nodiscard]] int route6_del_dev(const char *dst, const char *ifname);
[[nodiscard]] int route6_del_via(const char *dst, const char *gw, const char *ifname);

// Opens /dev/net/tun non-blocking and close-on-exec and attaches it to the interface
// (bare IP packets, no packet-information prefix). Returns the descriptor or -1.
[[nodiscard]] int tun_open(const char *ifname);
// Reads one packet: 0 with *out_len set; -2 when none is waiting; -1 on error or EOF.
[[nodiscard]] int tun_read(int fd, std::span<std::uint8_t> buf, std::size_t *out_len);
// Writes one packet in a single write: 0 only when all of it went out (or it is empty).
[[nodiscard]] int tun_write(int fd, std::span<const std::uint8_t> pkt);

// Runs the command and copies the first line of its output, trailing blanks removed,
// into out. -1 when the command fails, prints nothing, or the line does not fit.
[[nodiscard]] int read_command_line(const char *cmd, char *out, std::size_t out_size);

// Device and gateway of the current default routes ("ip route show default").
[[nodiscard]] int get_default_dev4(char *out, std::size_t out_size);
[[nodiscard]] int get_default_gw4(char *out, std::size_t out_size);
[[nodiscard]] int get_default_dev6(char *out, std::size_t out_size);
[[nodiscard]] int get_default_gw6(char *out, std::size_t out_size);

// Device and gateway of the first default route, both read from that one route: 0 with
// dev set and gw set, or empty when the route has no gateway of the family; -1 when
// there is no default route with a valid device name that fits dev.
[[nodiscard]] int get_default_route4(char *dev, std::size_t dev_size, char *gw, std::size_t gw_size);
[[nodiscard]] int get_default_route6(char *dev, std::size_t dev_size, char *gw, std::size_t gw_size);

[[nodiscard]] int enable_ipv4_forwarding();
[[nodiscard]] int enable_ipv6_forwarding();

// Masquerades the tunnel subnet behind ext_if and accepts forwarding to and from tun_if.
// Setup adds each rule only once and stops at the first failing step; teardown tries
// every deletion and returns 0 for valid arguments.
[[nodiscard]] int nat_setup(const char *tun_if, const char *ext_if, const char *subnet);
[[nodiscard]] int nat_teardown(const char *tun_if, const char *ext_if, const char *subnet);
[[nodiscard]] int nat6_setup(const char *tun_if, const char *ext_if, const char *subnet);
[[nodiscard]] int nat6_teardown(const char *tun_if, const char *ext_if, const char *subnet);

// Rewrites the MSS of forwarded TCP SYNs leaving through ifname (MSS 1..65535).
[[nodiscard]] int mss_clamp_setup(const char *ifname, int mss);
[[nodiscard]] int mss_clamp_teardown(const char *ifname, int mss);
[[nodiscard]] int mss6_clamp_setup(const char *ifname, int mss);
[[nodiscard]] int mss6_clamp_teardown(const char *ifname, int mss);

}  // namespace vpn
