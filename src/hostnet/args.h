// Checks on every text and number that goes into a host command. Whatever passes is
// made only of characters the shell treats as plain text.
#pragma once

namespace vpn::hostnet {

inline constexpr int IFNAME_MAX = 15;  // IFNAMSIZ less the terminating zero
inline constexpr int MTU_MAX = 65535;  // largest MTU the TUN driver takes
inline constexpr int MSS_MAX = 65535;  // the TCP option is 16 bits

// What vpn_client says of a TUN name valid_ifname refuses (the name, IFNAME_MAX).
inline constexpr const char INVALID_TUN_NAME_MESSAGE[] =
    "Error: invalid TUN interface name '%s': 1 to %d letters, digits, '-', '_' or '.'\n";

// 1 to 15 bytes of ASCII letters, digits, '-', '_' and '.'.
[[nodiscard]] bool valid_ifname(const char *name);
// A numeric address as inet_pton reads it for the family (4 or 6).
[[nodiscard]] bool valid_addr(const char *addr, int family);
// A numeric address, optionally followed by '/' and a decimal prefix length within
// the family's range, written without sign or leading zeros.
[[nodiscard]] bool valid_prefixed(const char *dst, int family);
[[nodiscard]] bool valid_prefix_len(int prefix, int family);
[[nodiscard]] bool valid_mtu(int mtu);
[[nodiscard]] bool valid_mss(int mss);

}  // namespace vpn::hostnet
