// Host-control operations against recording stand-ins for ip, iptables, ip6tables and
// sysctl: which commands run, with which arguments, what counts as success, what is
// reported, and that refused arguments never reach a shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostnet/args.h"
#include "hostnet/hostnet.h"
#include "hostnet_test_util.h"

namespace {

using hostnet_test::StubTools;
using Lines = std::vector<std::string>;

// ---- argument checkers -------------------------------------------------------------

TEST(HostnetArgs, InterfaceNames) {
  // Names end up in shell command lines, so the rule lists what is allowed: 1 to 15 bytes of ASCII
  // letters and digits, with dot, underscore and dash also accepted. Blanks, quotes, slashes, line
  // ends and shell characters such as ; and $ are refused. The two alphabet rows sit on either
  // side of the length limit.
  struct Case {
    const char *name;
    bool ok;
  } cases[] = {
      {"tun0", true},
      {"a", true},
      {"abcdefghijklmno", true},   // 15 bytes
      {"abcdefghijklmnop", false}, // 16 bytes
      {"eth0.100", true},
      {"my_vpn-1", true},
      {"", false},
      {"tun 0", false},
      {"tun'0", false},
      {"tun\"0", false},
      {"tun0;reboot", false},
      {"$(id)", false},
      {"tun`id`", false},
      {"a/b", false},
      {"t\xc3\xbcn0", false},  // a letter, but not ASCII
      {"tun0\n", false},
      {"tun\t0", false},
  };
  for (const auto &c : cases) EXPECT_EQ(vpn::hostnet::valid_ifname(c.name), c.ok) << c.name;
  EXPECT_FALSE(vpn::hostnet::valid_ifname(nullptr));
}

// Runs each text through both checkers for one family. valid_addr takes a bare address,
// valid_prefixed the same with an optional prefix length, so a text that passes the first passes
// the second as well. The prefix must be plain decimal from 0 to 32 or 128, without sign, blank or
// padding zero.
TEST(HostnetArgs, Addresses) {
  struct Case {
    const char *text;
    int family;
    bool plain;     // valid_addr
    bool prefixed;  // valid_prefixed
  } cases[] = {
      {"198.18.0.1", 4, true, true},
      {"198.18.0.0/24", 4, false, true},
      {"0.0.0.0/0", 4, false, true},
      {"198.18.0.0/32", 4, false, true},
      {"198.18.0.0/33", 4, false, false},
      {"198.18.0.0/024", 4, false, false},  // ip would read it as octal
      {"198.18.0.0/", 4, false, false},
      {"198.18.0.0/-1", 4, false, false},
      {"198.18.0.0/+8", 4, false, false},
      {"198.18.0.0/8/8", 4, false, false},
      {"198.18.0.0 /8", 4, false, false},
      {"/24", 4, false, false},
      {"198.18.1", 4, false, false},
      {"198.18.0.256", 4, false, false},
      {"vpn.example.com", 4, false, false},
      {"localhost", 4, false, false},
      {"198.18.0.1;id", 4, false, false},
      {"198.18.0.1 ", 4, false, false},
      {"fd00:198:18::1", 4, false, false},
      {"fd00:198:18::1", 6, true, true},
      {"fd00:198:18::/64", 6, false, true},
      {"::/0", 6, false, true},
      {"8000::/1", 6, false, true},
      {"fd00::/128", 6, false, true},
      {"fd00::/129", 6, false, false},
      {"::ffff:198.18.0.1", 6, true, true},
      {"fe80::1%eth0", 6, false, false},
      {"198.18.0.1", 6, false, false},
      {"fd00:::1", 6, false, false},
      {"", 4, false, false},
      {"", 6, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vpn::hostnet::valid_addr(c.text, c.family), c.plain) << c.text << " /" << c.family;
    EXPECT_EQ(vpn::hostnet::valid_prefixed(c.text, c.family), c.prefixed)
        << c.text << " /" << c.family;
  }
  // Far longer than any address: refused without reading past the limit.
  const std::string long_text(4096, '1');
  EXPECT_FALSE(vpn::hostnet::valid_addr(long_text.c_str(), 6));
  EXPECT_FALSE(vpn::hostnet::valid_prefixed(long_text.c_str(), 6));
  EXPECT_FALSE(vpn::hostnet::valid_addr(nullptr, 4));
  EXPECT_FALSE(vpn::hostnet::valid_prefixed(nullptr, 6));
}

// ---- refused arguments run nothing --------------------------------------------------

TEST(HostnetRefused, NothingReachesTheShell) {
  StubTools stub;
  ASSERT_TRUE(stub.ok());
  const char *n16 = "abcdefghijklmnop";
  struct Case {
    const char *what;
    std::function<int()> call;
  } cases[] = {
      {"tun_create 16 bytes", [&] { return vpn::tun_create(n16); }},
      {"tun_create blank", [] { return vpn::tun_create("tun 0"); }},
      {"tun_create quote", [] { return vpn::tun_create("tun'0"); }},
      {"tun_create semicolon", [] { return vpn::tun_create("tun0;id"); }},
      {"tun_create null", [] { return vpn::tun_create(nullptr); }},
      {"tun_delete empty", [] { return vpn::tun_delete(""); }},
      {"tun_delete semicolon", [] { return vpn::tun_delete("x;id"); }},
      {"ipv4 prefix 33", [] { return vpn::iface_set_ipv4("tun0", "198.18.0.2", 33); }},
      {"ipv4 prefix -1", [] { return vpn::iface_set_ipv4("tun0", "198.18.0.2", -1); }},
      {"ipv4 host name", [] { return vpn::iface_set_ipv4("tun0", "vpn.example.com", 24); }},
      {"ipv4 given ipv6", [] { return vpn::iface_set_ipv4("tun0", "fd00::2", 24); }},
      {"ipv4 bad name", [] { return vpn::iface_set_ipv4("tun0 x", "198.18.0.2", 24); }},
      {"ipv4 null addr", [] { return vpn::iface_set_ipv4("tun0", nullptr, 24); }},
      {"ipv6 prefix 129", [] { return vpn::iface_set_ipv6("tun0", "fd00::2", 129); }},
      {"ipv6 host name", [] { return vpn::iface_set_ipv6("tun0", "vpn.example.com", 64); }},
      {"ipv6 addr with prefix", [] { return vpn::iface_set_ipv6("tun0", "fd00::2/64", 64); }},
      {"flush ipv6 semicolon", [] { return vpn::iface_flush_ipv6("tun0;id"); }},
      {"flush ipv6 null", [] { return vpn::iface_flush_ipv6(nullptr); }},
      {"mtu 0", [] { return vpn::iface_set_mtu("tun0", 0); }},
      {"mtu -1", [] { return vpn::iface_set_mtu("tun0", -1); }},
      {"mtu 65536", [] { return vpn::iface_set_mtu("tun0", 65536); }},
      {"mtu 16 bytes", [&] { return vpn::iface_set_mtu(n16, 1280); }},
      {"txqueuelen 0", [] { return vpn::iface_set_txqueuelen("tun0", 0); }},
      {"link quote", [] { return vpn::iface_set_link("tun\"0", true); }},
      {"link-local 16 bytes", [&] { return vpn::iface_add_ipv6_link_local(n16); }},
      {"route via host name", [] { return vpn::route_add_via("vpn.example.com", "198.18.0.1", "eth0"); }},
      {"route via gw name", [] { return vpn::route_add_via("198.18.0.9", "gateway", "eth0"); }},
      {"route via gw prefix", [] { return vpn::route_add_via("198.18.0.9", "198.18.0.1/24", "eth0"); }},
      {"route via prefix 33", [] { return vpn::route_add_via("198.18.0.9/33", "198.18.0.1", "eth0"); }},
      {"route via ipv6 dst", [] { return vpn::route_add_via("fd00::9", "198.18.0.1", "eth0"); }},
      {"route dev semicolon", [] { return vpn::route_add_dev("198.18.0.0/24", "eth0;id"); }},
      {"route del dev name", [] { return vpn::route_del_dev("$(id)", "eth0"); }},
      {"route del via null", [] { return vpn::route_del_via("198.18.0.9", nullptr, "eth0"); }},
      {"route6 via prefix 129", [] { return vpn::route6_add_via("fd00::/129", "fd00::1", "eth0"); }},
      {"route6 via ipv4 gw", [] { return vpn::route6_add_via("fd00::9", "198.18.0.1", "eth0"); }},
      {"route6 dev blank", [] { return vpn::route6_add_dev("fd00::9", "eth 0"); }},
      {"route6 del dev name", [] { return vpn::route6_del_dev("vpn.example.com", "eth0"); }},
      {"route6 del via 16", [&] { return vpn::route6_del_via("fd00::9", "fd00::1", n16); }},
      {"nat subnet name", [] { return vpn::nat_setup("tun0", "eth0", "lan"); }},
      {"nat subnet shell", [] { return vpn::nat_setup("tun0", "eth0", "198.18.0.0/24;id"); }},
      {"nat ipv6 subnet", [] { return vpn::nat_setup("tun0", "eth0", "fd00::/64"); }},
      {"nat ext quote", [] { return vpn::nat_setup("tun0", "eth'0", "198.18.0.0/24"); }},
      {"nat teardown null", [] { return vpn::nat_teardown(nullptr, "eth0", "198.18.0.0/24"); }},
      {"nat teardown 16", [&] { return vpn::nat_teardown(n16, "eth0", "198.18.0.0/24"); }},
      {"nat6 ipv4 subnet", [] { return vpn::nat6_setup("tun0", "eth0", "198.18.0.0/24"); }},
      {"nat6 teardown bad", [] { return vpn::nat6_teardown("tun0", "", "fd00::/64"); }},
      {"mss 0", [] { return vpn::mss_clamp_setup("eth0", 0); }},
      {"mss empty name", [] { return vpn::mss_clamp_setup("", 1360); }},
      {"mss 65536", [] { return vpn::mss_clamp_setup("eth0", 65536); }},
      {"mss teardown 0", [] { return vpn::mss_clamp_teardown("eth0", 0); }},
      {"mss teardown empty", [] { return vpn::mss_clamp_teardown("", 1360); }},
      {"mss6 0", [] { return vpn::mss6_clamp_setup("eth0", 0); }},
      {"mss6 teardown -5", [] { return vpn::mss6_clamp_teardown("eth0", -5); }},
      {"run_command null", [] { return vpn::run_command(nullptr); }},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    const int rc = c.call();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1) << c.what;
    // Silence is what separates a refused argument from a failed command, which also gives -1 but
    // prints a line starting with [net].
    EXPECT_EQ(err, "") << c.what;
  }
  EXPECT_EQ(stub.calls(), Lines{});
}

// run_command formats its arguments like printf and hands the text to a shell. A command beyond
// the length limit is refused as a whole, since a cut command could mean something else.
TEST(HostnetRunCommand, LengthLimitAndExitStatus) {
  StubTools stub;
  ASSERT_TRUE(stub.ok());
  // "ip " plus padding: 1023 bytes run, 1024 bytes do not.
  const std::string pad1020(1020, 'x');
  // 3 + 1020 makes 1023 bytes, which with the terminator is 1024. The y added in the next call is
  // the one byte too many.
  EXPECT_EQ(vpn::run_command("ip %s", pad1020.c_str()), 0);
  EXPECT_EQ(vpn::run_command("ip %sy", pad1020.c_str()), -1);
  const std::string pad5000(5000, 'x');
  EXPECT_EQ(vpn::run_command("ip %s", pad5000.c_str()), -1);
  ASSERT_EQ(stub.calls().size(), 1u);
  EXPECT_EQ(stub.calls()[0], "ip " + pad1020);

  EXPECT_EQ(vpn::run_command("exit %d", 7), 7);
  EXPECT_EQ(vpn::run_command("exit 255"), 255);
  // The shell kills itself here, so there is no exit status to return, and death by signal maps to
  // -1. That keeps it apart from the statuses 0 to 255.
  EXPECT_EQ(vpn::run_command("kill -9 $$"), -1);
}

// ---- the commands and their results --------------------------------------------------

struct CommandCase {
  const char *what;
  std::function<int()> call;
  // Each line has an exit code and a piece of text; a command containing that text ends with that
  // code, and others succeed. With 2 route add, ip route add fails with 2 while the ip route show
  // that follows still succeeds. An empty string lets everything succeed.
  const char *rules;  // stand-in exit codes
  int rc;
  Lines calls;
  const char *err;       // exactly what reaches stderr
  const char *out = "";  // what the stand-ins print
};

void run_command_cases(const std::vector<CommandCase> &cases) {
  for (const auto &c : cases) {
    StubTools stub;
    ASSERT_TRUE(stub.ok());
    stub.set_rules(c.rules);
    stub.set_stdout(c.out);
    testing::internal::CaptureStderr();
    const int rc = c.call();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(stub.calls(), c.calls) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
  }
}

// Success is silent. A failing command gives -1 and one line on stderr with the exit status, as
// rc=1 for 1 tuntap. Flushes are the exception: their result is ignored. iface_set_ipv4 flushes
// first and lets the add alone decide, so 1 flush still returns 0, while 2 addr add returns -1
// after the flush has run. iface_set_ipv6 does not flush, and iface_flush_ipv6 limits itself to
// scope global, which spares link-local addresses. tun_delete looks for the interface first and
// runs nothing when it is missing.
TEST(HostnetCommands, InterfaceCommands) {
  // No interface of these names exists here, so tun_create always runs its command.
  run_command_cases({
      {"tun_create", [] { return vpn::tun_create("hn_nosuch0"); }, "", 0,
       {"ip tuntap add dev hn_nosuch0 mode tun"}, ""},
      {"tun_create fails", [] { return vpn::tun_create("hn_nosuch0"); }, "1 tuntap", -1,
       {"ip tuntap add dev hn_nosuch0 mode tun"},
       "[net] failed to create TUN 'hn_nosuch0' (rc=1)\n"},
      {"tun_delete of a missing interface runs nothing", [] { return vpn::tun_delete("hn_nosuch0"); },
       "", 0, {}, ""},
      {"set ipv4", [] { return vpn::iface_set_ipv4("tun0", "198.18.0.2", 24); }, "", 0,
       {"ip -4 addr flush dev tun0", "ip addr add 198.18.0.2/24 dev tun0"}, ""},
      {"set ipv4 flushes even when the add fails",
       [] { return vpn::iface_set_ipv4("tun0", "198.18.0.2", 32); }, "2 addr add", -1,
       {"ip -4 addr flush dev tun0", "ip addr add 198.18.0.2/32 dev tun0"},
       "[net] failed to set IP 198.18.0.2/32 on 'tun0' (rc=2)\n"},
      {"set ipv4 ignores a failing flush", [] { return vpn::iface_set_ipv4("tun0", "198.18.0.2", 0); },
       "1 flush", 0, {"ip -4 addr flush dev tun0", "ip addr add 198.18.0.2/0 dev tun0"}, ""},
      {"set ipv6", [] { return vpn::iface_set_ipv6("tun0", "fd00:198:18::2", 64); }, "", 0,
       {"ip -6 addr add fd00:198:18::2/64 dev tun0"}, ""},
      {"set ipv6 fails", [] { return vpn::iface_set_ipv6("tun0", "fd00:198:18::2", 128); }, "2 ip", -1,
       {"ip -6 addr add fd00:198:18::2/128 dev tun0"},
       "[net] failed to set IPv6 fd00:198:18::2/128 on 'tun0' (rc=2)\n"},
      {"flush ipv6", [] { return vpn::iface_flush_ipv6("tun0"); }, "", 0,
       {"ip -6 addr flush dev tun0 scope global"}, ""},
      {"flush ipv6 ignores a failing flush", [] { return vpn::iface_flush_ipv6("tun0"); }, "1 flush", 0,
       {"ip -6 addr flush dev tun0 scope global"}, ""},
      {"mtu", [] { return vpn::iface_set_mtu("tun0", 1280); }, "", 0, {"ip link set tun0 mtu 1280"}, ""},
      {"mtu fails", [] { return vpn::iface_set_mtu("tun0", 65535); }, "1 mtu", -1,
       {"ip link set tun0 mtu 65535"}, "[net] failed to set MTU 65535 on 'tun0' (rc=1)\n"},
      {"txqueuelen", [] { return vpn::iface_set_txqueuelen("tun0", 4096); }, "", 0,
       {"ip link set tun0 txqueuelen 4096"}, ""},
      {"txqueuelen fails", [] { return vpn::iface_set_txqueuelen("tun0", 1); }, "3 txq", -1,
       {"ip link set tun0 txqueuelen 1"}, "[net] failed to set txqueuelen 1 on 'tun0' (rc=3)\n"},
      {"link up", [] { return vpn::iface_set_link("tun0", true); }, "", 0, {"ip link set tun0 up"}, ""},
      {"link down fails", [] { return vpn::iface_set_link("tun0", false); }, "1 down", -1,
       {"ip link set tun0 down"}, "[net] failed to set down on 'tun0' (rc=1)\n"},
      {"link-local", [] { return vpn::iface_add_ipv6_link_local("tun0"); }, "", 0,
       {"ip -6 addr add fe80::1/64 dev tun0"}, ""},
      {"link-local fails", [] { return vpn::iface_add_ipv6_link_local("tun0"); }, "2 fe80", -1,
       {"ip -6 addr add fe80::1/64 dev tun0"},
       "[net] failed to add IPv6 link-local on 'tun0' (rc=2)\n"},
  });
}

// Adding a route has three outcomes. Exit 0 is success. Exit 2 is what ip returns for a route that
// exists, but also for other kernel refusals, so a second command, ip route show for the same
// destination, decides: output means the route is there and the add returns 0, no output means
// failure. Other statuses, such as 1 or 255, fail at once without the second command. Deletions
// ignore the exit status and print nothing, because the route may already be gone.
TEST(HostnetCommands, RouteCommands) {
  run_command_cases({
      {"add via", [] { return vpn::route_add_via("198.18.7.7", "198.18.0.1", "eth0"); }, "", 0,
       {"ip route add 198.18.7.7 via 198.18.0.1 dev eth0"}, ""},
      {"add via: already exists", [] { return vpn::route_add_via("198.18.7.7", "198.18.0.1", "eth0"); },
       "2 route add", 0, {"ip route add 198.18.7.7 via 198.18.0.1 dev eth0", "ip route show 198.18.7.7"},
       "", "198.18.7.7 via 198.18.0.1 dev eth0\n"},
      // ip exits with 2 for other kernel refusals too: then no such route is there.
      {"add via: exit 2 without the route", [] { return vpn::route_add_via("198.18.7.7", "198.18.0.1", "eth0"); },
       "2 route add", -1, {"ip route add 198.18.7.7 via 198.18.0.1 dev eth0", "ip route show 198.18.7.7"},
       "[net] failed to add route 198.18.7.7 via 198.18.0.1 dev eth0 (rc=2)\n"},
      {"add via fails", [] { return vpn::route_add_via("198.18.7.0/24", "198.18.0.1", "eth0"); },
       "1 route", -1, {"ip route add 198.18.7.0/24 via 198.18.0.1 dev eth0"},
       "[net] failed to add route 198.18.7.0/24 via 198.18.0.1 dev eth0 (rc=1)\n"},
      {"add dev", [] { return vpn::route_add_dev("198.18.7.0/24", "tun0"); }, "", 0,
       {"ip route add 198.18.7.0/24 dev tun0"}, ""},
      {"add dev: already exists", [] { return vpn::route_add_dev("198.18.7.0/24", "tun0"); },
       "2 route add", 0, {"ip route add 198.18.7.0/24 dev tun0", "ip route show 198.18.7.0/24"}, "",
       "198.18.7.0/24 dev tun0 scope link\n"},
      {"add dev fails", [] { return vpn::route_add_dev("198.18.7.0/24", "tun0"); }, "255 route", -1,
       {"ip route add 198.18.7.0/24 dev tun0"},
       "[net] failed to add route 198.18.7.0/24 dev tun0 (rc=255)\n"},
      {"del dev ignores failure", [] { return vpn::route_del_dev("198.18.7.0/24", "tun0"); }, "2 route",
       0, {"ip route del 198.18.7.0/24 dev tun0"}, ""},
      {"del via ignores failure", [] { return vpn::route_del_via("198.18.7.7", "198.18.0.1", "eth0"); },
       "2 route", 0, {"ip route del 198.18.7.7 via 198.18.0.1 dev eth0"}, ""},
      {"add6 via", [] { return vpn::route6_add_via("fd00:198:18:7::7", "fd00:198:18::1", "eth0"); },
       "", 0, {"ip -6 route add fd00:198:18:7::7 via fd00:198:18::1 dev eth0"}, ""},
      {"add6 via: already exists",
       [] { return vpn::route6_add_via("fd00:198:18:7::7", "fd00:198:18::1", "eth0"); }, "2 route add",
       0, {"ip -6 route add fd00:198:18:7::7 via fd00:198:18::1 dev eth0", "ip -6 route show fd00:198:18:7::7"},
       "", "fd00:198:18:7::7 via fd00:198:18::1 dev eth0 metric 1024 pref medium\n"},
      {"add6 dev: exit 2 without the route", [] { return vpn::route6_add_dev("::/1", "tun0"); },
       "2 route add", -1, {"ip -6 route add ::/1 dev tun0", "ip -6 route show ::/1"},
       "[net] failed to add IPv6 route ::/1 dev tun0 (rc=2)\n"},
      {"add6 via fails", [] { return vpn::route6_add_via("8000::/1", "fe80::1", "eth0"); }, "1 route",
       -1, {"ip -6 route add 8000::/1 via fe80::1 dev eth0"},
       "[net] failed to add IPv6 route 8000::/1 via fe80::1 dev eth0 (rc=1)\n"},
      {"add6 dev", [] { return vpn::route6_add_dev("::/1", "tun0"); }, "", 0,
       {"ip -6 route add ::/1 dev tun0"}, ""},
      {"add6 dev fails", [] { return vpn::route6_add_dev("::/1", "tun0"); }, "1 route", -1,
       {"ip -6 route add ::/1 dev tun0"}, "[net] failed to add IPv6 route ::/1 dev tun0 (rc=1)\n"},
      {"del6 dev", [] { return vpn::route6_del_dev("fd00::7", "eth0"); }, "1 route", 0,
       {"ip -6 route del fd00::7 dev eth0"}, ""},
      {"del6 via", [] { return vpn::route6_del_via("fd00::7", "fd00::1", "eth0"); }, "1 route", 0,
       {"ip -6 route del fd00::7 via fd00::1 dev eth0"}, ""},
  });
}

// Each firewall rule is handled in two halves: -C asks whether it exists, and -A appends it only
// if that check fails, so repeated setup adds no duplicates. NAT setup works through POSTROUTING,
// FORWARD input and FORWARD output, and the first append that fails ends it with -1; no -D is
// issued for rules added before that point. Teardown runs all its -D commands whatever the earlier
// ones returned, and gives 0.
TEST(HostnetCommands, ForwardingNatAndMss) {
  // The halves differ in one letter, -C against -A; everything after it must agree, or the check
  // would look for another rule than the append adds.
  const char *mss4 = "iptables -t mangle -C FORWARD -o eth0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss 1360";
  const char *mss4a = "iptables -t mangle -A FORWARD -o eth0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss 1360";
  const char *mss6 = "ip6tables -t mangle -C FORWARD -o eth0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss 1220";
  const char *mss6a = "ip6tables -t mangle -A FORWARD -o eth0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss 1220";
  // The appending halves keep their error output: the stand-in's complaint shows.
  const char *c4 = "iptables: stand-in complaint\n";
  const char *c6 = "ip6tables: stand-in complaint\n";
  // Two rows traced: with 1 -C all three checks fail and all three appends succeed, which makes
  // six commands, three complaints and 0. With 1 -o tun0 the first two checks succeed because
  // neither contains that text (POSTROUTING has -o eth0), then both halves of the last rule fail,
  // which makes four commands, one complaint and -1.
  run_command_cases({
      {"ip_forward", [] { return vpn::enable_ipv4_forwarding(); }, "", 0,
       {"sysctl -q -w net.ipv4.ip_forward=1"}, ""},
      {"ip_forward fails", [] { return vpn::enable_ipv4_forwarding(); }, "1 sysctl", -1,
       {"sysctl -q -w net.ipv4.ip_forward=1"}, "[net] failed to enable ip_forward (rc=1)\n"},
      {"ipv6 forwarding fails", [] { return vpn::enable_ipv6_forwarding(); }, "255 sysctl", -1,
       {"sysctl -q -w net.ipv6.conf.all.forwarding=1"},
       "[net] failed to enable IPv6 forwarding (rc=255)\n"},
      {"nat: rules present, nothing appended",
       [] { return vpn::nat_setup("tun0", "eth0", "198.18.0.0/24"); }, "", 0,
       {"iptables -t nat -C POSTROUTING -s 198.18.0.0/24 -o eth0 -j MASQUERADE",
        "iptables -C FORWARD -i tun0 -j ACCEPT", "iptables -C FORWARD -o tun0 -j ACCEPT"},
       ""},
      {"nat: rules missing, each appended",
       [] { return vpn::nat_setup("tun0", "eth0", "198.18.0.0/24"); }, "1 -C", 0,
       {"iptables -t nat -C POSTROUTING -s 198.18.0.0/24 -o eth0 -j MASQUERADE",
        "iptables -t nat -A POSTROUTING -s 198.18.0.0/24 -o eth0 -j MASQUERADE",
        "iptables -C FORWARD -i tun0 -j ACCEPT", "iptables -A FORWARD -i tun0 -j ACCEPT",
        "iptables -C FORWARD -o tun0 -j ACCEPT", "iptables -A FORWARD -o tun0 -j ACCEPT"},
       "iptables: stand-in complaint\niptables: stand-in complaint\niptables: stand-in complaint\n"},
      {"nat: POSTROUTING fails, FORWARD untouched",
       [] { return vpn::nat_setup("tun0", "eth0", "198.18.0.0/24"); }, "4 -t nat", -1,
       {"iptables -t nat -C POSTROUTING -s 198.18.0.0/24 -o eth0 -j MASQUERADE",
        "iptables -t nat -A POSTROUTING -s 198.18.0.0/24 -o eth0 -j MASQUERADE"},
       "iptables: stand-in complaint\n[net] failed to configure POSTROUTING NAT (rc=4)\n"},
      {"nat: FORWARD output fails", [] { return vpn::nat_setup("tun0", "eth0", "198.18.0.0/24"); },
       "1 -o tun0", -1,
       {"iptables -t nat -C POSTROUTING -s 198.18.0.0/24 -o eth0 -j MASQUERADE",
        "iptables -C FORWARD -i tun0 -j ACCEPT", "iptables -C FORWARD -o tun0 -j ACCEPT",
        "iptables -A FORWARD -o tun0 -j ACCEPT"},
       "iptables: stand-in complaint\n[net] failed to configure FORWARD output (rc=1)\n"},
      {"nat6: FORWARD input fails", [] { return vpn::nat6_setup("tun0", "eth0", "fd00:198:18::/64"); },
       "2 -i tun0", -1,
       {"ip6tables -t nat -C POSTROUTING -s fd00:198:18::/64 -o eth0 -j MASQUERADE",
        "ip6tables -C FORWARD -i tun0 -j ACCEPT", "ip6tables -A FORWARD -i tun0 -j ACCEPT"},
       "ip6tables: stand-in complaint\n[net] failed to configure IPv6 FORWARD input (rc=2)\n"},
      {"nat6: POSTROUTING fails", [] { return vpn::nat6_setup("tun0", "eth0", "fd00:198:18::/64"); },
       "3 nat", -1,
       {"ip6tables -t nat -C POSTROUTING -s fd00:198:18::/64 -o eth0 -j MASQUERADE",
        "ip6tables -t nat -A POSTROUTING -s fd00:198:18::/64 -o eth0 -j MASQUERADE"},
       "ip6tables: stand-in complaint\n[net] failed to configure IPv6 POSTROUTING NAT (rc=3)\n"},
      {"nat6: FORWARD output fails", [] { return vpn::nat6_setup("tun0", "eth0", "fd00:198:18::/64"); },
       "1 -o tun0", -1,
       {"ip6tables -t nat -C POSTROUTING -s fd00:198:18::/64 -o eth0 -j MASQUERADE",
        "ip6tables -C FORWARD -i tun0 -j ACCEPT", "ip6tables -C FORWARD -o tun0 -j ACCEPT",
        "ip6tables -A FORWARD -o tun0 -j ACCEPT"},
       "ip6tables: stand-in complaint\n[net] failed to configure IPv6 FORWARD output (rc=1)\n"},
      {"nat teardown tries every deletion", [] { return vpn::nat_teardown("tun0", "eth0", "198.18.0.0/24"); },
       "1 -D", 0,
       {"iptables -t nat -D POSTROUTING -s 198.18.0.0/24 -o eth0 -j MASQUERADE",
        "iptables -D FORWARD -i tun0 -j ACCEPT", "iptables -D FORWARD -o tun0 -j ACCEPT"},
       ""},
      {"nat6 teardown", [] { return vpn::nat6_teardown("tun0", "eth0", "fd00:198:18::/64"); }, "1 -D",
       0,
       {"ip6tables -t nat -D POSTROUTING -s fd00:198:18::/64 -o eth0 -j MASQUERADE",
        "ip6tables -D FORWARD -i tun0 -j ACCEPT", "ip6tables -D FORWARD -o tun0 -j ACCEPT"},
       ""},
      {"mss present", [] { return vpn::mss_clamp_setup("eth0", 1360); }, "", 0, {mss4}, ""},
      {"mss appended", [] { return vpn::mss_clamp_setup("eth0", 1360); }, "1 -C", 0, {mss4, mss4a}, c4},
      {"mss fails", [] { return vpn::mss_clamp_setup("eth0", 1360); }, "2 mangle", -1, {mss4, mss4a},
       "iptables: stand-in complaint\n[net] failed to configure MSS clamp 1360 on 'eth0' (rc=2)\n"},
      {"mss6 appended", [] { return vpn::mss6_clamp_setup("eth0", 1220); }, "1 -C", 0, {mss6, mss6a}, c6},
      {"mss6 fails", [] { return vpn::mss6_clamp_setup("eth0", 1220); }, "1 mangle", -1, {mss6, mss6a},
       "ip6tables: stand-in complaint\n[net] failed to configure IPv6 MSS clamp 1220 on 'eth0' (rc=1)\n"},
      {"mss teardown", [] { return vpn::mss_clamp_teardown("eth0", 1360); }, "1 -D", 0,
       {"iptables -t mangle -D FORWARD -o eth0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss 1360"},
       ""},
      {"mss6 teardown", [] { return vpn::mss6_clamp_teardown("eth0", 1220); }, "1 -D", 0,
       {"ip6tables -t mangle -D FORWARD -o eth0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss 1220"},
       ""},
  });
}

// ---- one-line queries ---------------------------------------------------------------

TEST(HostnetReadLine, FirstLineTrimmedAndBounded) {
  // The function accepts at most 255 bytes in a line. Both strings are tried with a 1024-byte
  // buffer, so the failure of 256 comes from that limit and not from the caller's size.
  const std::string l255(255, 'a');
  const std::string l256(256, 'a');
  // read_command_line returns the first line of a command's output. Blanks, tabs and carriage
  // returns are trimmed at the end, while the two leading blanks of one row stay. A line that is
  // empty after trimming is a failure, and so is a command that exits with non-zero or dies by a
  // signal, even if it printed a good line first.
  struct Case {
    std::string cmd;
    // The size passed to the call, not that of the array: 15 characters fit in 16, but 16 do not,
    // because the terminator needs a byte.
    std::size_t size;
    int rc;
    // nullptr stands for l255, whose text is too long to write out; for failing rows the value is
    // not looked at.
    const char *out;
  } cases[] = {
      {"printf 'eth0 \\t\\r\\n'", 64, 0, "eth0"},
      {"printf 'eth0'", 64, 0, "eth0"},
      {"printf 'first\\nsecond\\n'", 64, 0, "first"},
      {"printf '  lead\\n'", 64, 0, "  lead"},
      {"true", 64, -1, ""},
      {"printf '\\n'", 64, -1, ""},
      {"printf ' \\t \\n'", 64, -1, ""},
      {"printf 'eth0\\n'; exit 3", 64, -1, ""},
      {"printf 'eth0\\n'; kill -9 $$", 64, -1, ""},
      {"printf abcdefghijklmnop", 16, -1, ""},  // 16 bytes do not fit in 16
      {"printf abcdefghijklmno", 16, 0, "abcdefghijklmno"},
      {"printf " + l255, 1024, 0, nullptr},
      {"printf '" + l255 + "\\n'", 1024, 0, nullptr},
      {"printf " + l256, 1024, -1, ""},  // never returned cut short
      {"printf '" + l256 + "\\nmore\\n'", 1024, -1, ""},
  };
  for (const auto &c : cases) {
    char out[1024];
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(vpn::read_command_line(c.cmd.c_str(), out, c.size), c.rc) << c.cmd;
    if (c.rc == 0) {
      EXPECT_STREQ(out, c.out != nullptr ? c.out : l255.c_str()) << c.cmd;
    }
  }
  char out[8];
  EXPECT_EQ(vpn::read_command_line("printf x", nullptr, 8), -1);
  EXPECT_EQ(vpn::read_command_line("printf x", out, 0), -1);
  EXPECT_EQ(vpn::read_command_line(nullptr, out, sizeof out), -1);
}

TEST(HostnetReadLine, DefaultRouteQueriesReadIpOutput) {
  StubTools stub;
  ASSERT_TRUE(stub.ok());
  char buf[64];
  stub.set_stdout("default via 198.18.0.1 dev eth9 proto static metric 100\n"
                  "default via 198.18.1.1 dev eth8\n");
  ASSERT_EQ(vpn::get_default_dev4(buf, 16), 0);
  EXPECT_STREQ(buf, "eth9");
  ASSERT_EQ(vpn::get_default_gw4(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "198.18.0.1");
  ASSERT_EQ(vpn::get_default_dev6(buf, 16), 0);
  EXPECT_STREQ(buf, "eth9");
  ASSERT_EQ(vpn::get_default_gw6(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "198.18.0.1");
  EXPECT_EQ(stub.calls(), (Lines{"ip route show default", "ip route show default",
                                 "ip -6 route show default", "ip -6 route show default"}));

  // On-link default route: a device but no gateway.
  stub.set_stdout("default dev eth9 scope link\n");
  EXPECT_EQ(vpn::get_default_dev4(buf, 16), 0);
  // A line without via gives no gateway, and that is a failure rather than an empty string.
  EXPECT_EQ(vpn::get_default_gw4(buf, sizeof buf), -1);
  EXPECT_EQ(vpn::get_default_gw6(buf, sizeof buf), -1);
  // No default route at all.
  stub.set_stdout("");
  EXPECT_EQ(vpn::get_default_dev4(buf, 16), -1);
  EXPECT_EQ(vpn::get_default_dev6(buf, 16), -1);
  // A device name the caller's 16 bytes cannot hold.
  stub.set_stdout("default via 198.18.0.1 dev abcdefghijklmnop\n");
  // The name has 16 characters and would need 17 bytes; it is refused rather than cut to a name
  // that could belong to another interface.
  EXPECT_EQ(vpn::get_default_dev4(buf, 16), -1);
}

// ---- TUN descriptor operations on ordinary descriptors --------------------------------

using hostnet_test::Pipe;

// A pipe takes the place of the TUN, so the result codes can be tested without a network device: 0
// for data, -2 for nothing waiting, -1 for errors and end of file. A caller can therefore go back
// to waiting on -2 and treat -1 as the end.
TEST(HostnetTunIo, ReadResults) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  std::array<std::uint8_t, 64> buf{};
  std::size_t len = 0;
  EXPECT_EQ(vpn::tun_read(p.r, buf, &len), -2);  // nothing waiting, at once
  ASSERT_EQ(::write(p.w, "\x45\x00\x00\x14", 4), 4);
  ASSERT_EQ(vpn::tun_read(p.r, buf, &len), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(buf[0], 0x45);
  EXPECT_EQ(vpn::tun_read(-1, buf, &len), -1);
  // A zero-length read would return 0, which cannot be told from end of file, so an empty buffer
  // is refused.
  EXPECT_EQ(vpn::tun_read(p.r, std::span<std::uint8_t>(), &len), -1);
  EXPECT_EQ(vpn::tun_read(p.r, buf, nullptr), -1);
  ::close(p.w);
  // The number no longer belongs to the pipe and may be given to another descriptor, so it must
  // not be used or closed again.
  p.w = -1;
  EXPECT_EQ(vpn::tun_read(p.r, buf, &len), -1);  // end of file
}

// tun_write counts a packet as sent only if the whole of it went out, because the rest of a packet
// cannot be sent later as a packet of its own.
TEST(HostnetTunIo, WriteIsWholeOrFailure) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  const std::vector<std::uint8_t> pkt(1280, 0x45);
  EXPECT_EQ(vpn::tun_write(p.w, pkt), 0);
  // An empty packet never calls write(): here write() on a read end would fail.
  EXPECT_EQ(vpn::tun_write(p.r, std::span<const std::uint8_t>()), 0);
  EXPECT_EQ(vpn::tun_write(p.r, pkt), -1);
  EXPECT_EQ(vpn::tun_write(-1, pkt), -1);
  // A bad descriptor is refused before the shortcut for empty packets, so the same empty packet
  // that gave 0 on p.r gives -1 here.
  EXPECT_EQ(vpn::tun_write(-1, std::span<const std::uint8_t>()), -1);
  // Fill the pipe until a write would go out only in part: that is a failure.
  const int cap = ::fcntl(p.w, F_GETPIPE_SZ);
  ASSERT_GT(cap, 8192);
  // The 1280 bytes already written plus this fill leave 4096 bytes free. With a capacity of 65536
  // the fill is 60160, and 1280 + 60160 = 61440.
  std::vector<std::uint8_t> fill(static_cast<std::size_t>(cap) - 1280 - 4096, 0);
  ASSERT_EQ(::write(p.w, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  // Twice what is left, and above PIPE_BUF, which is 4096 on Linux. That matters because a pipe
  // splits only writes larger than PIPE_BUF; a smaller one would go out whole or not at all, and
  // the partial case would not be reached.
  const std::vector<std::uint8_t> big(8192, 0x60);
  EXPECT_EQ(vpn::tun_write(p.w, big), -1);
}

// iface_exists separates a null or empty name (-1) from one that no interface has (0), and a
// 16-byte name falls into the second group. tun_open makes no such difference and returns -1 for
// all three.
TEST(HostnetTunIo, NamesThatCannotBeAnInterface) {
  EXPECT_EQ(vpn::iface_exists(nullptr), -1);
  EXPECT_EQ(vpn::iface_exists(""), -1);
  EXPECT_EQ(vpn::iface_exists("lo"), 1);
  EXPECT_EQ(vpn::iface_exists("hn_nosuch0"), 0);
  EXPECT_EQ(vpn::iface_exists("abcdefghijklmnop"), 0);
  EXPECT_EQ(vpn::tun_open(nullptr), -1);
  EXPECT_EQ(vpn::tun_open(""), -1);
  EXPECT_EQ(vpn::tun_open("abcdefghijklmnop"), -1);
}

}  // namespace
