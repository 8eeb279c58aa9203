# Cases of client_e2e.sh (which sources this file and provides the namespaces and helpers)
# for a client killed with SIGKILL while connected: what it added outside its TUN (the host
# route to the server, static and DNS-learned bypass routes, IPv4 and IPv6) is in its
# journal, /run/zq58_TUN.journal, and goes away at the next start or with vpn_tool cleanup.
#   crash_full   full tunnel: vpn_tool cleanup is refused while the client runs; after the
#                kill it removes the server route and the stale TUN, and ns cli is exactly as
#                before (addresses, routes, rules, links); a second cleanup has nothing to do;
#                killed once more, the next start says it removed the server route
#   crash_black  blacklist mode with bypass_ip (IPv4 and IPv6) and a DNS-learned bypass route:
#                after the kill the next start says it removed the four leftover routes, none
#                of them is back while it cannot connect, and after its SIGTERM ns cli is as
#                before; then a connected run killed again and vpn_tool cleanup: as before
# Run with CLIENT_E2E_PREFIX=jr (names jr_crash_*, namespaces jrc_/jrs_/jrn_).
# shellcheck shell=bash disable=SC2154,SC2034  # the variables and helpers of client_e2e.sh

journal_path="/run/zq58_$TUN.journal"

# ns cli dual-stack: an IPv6 default route through ns srv as well; the snapshot again.
crash_dual_stack() {
  ip -n "$S" addr add fd00:198:18:1::1/64 dev vs nodad
  ip -n "$C" addr add fd00:198:18:1::2/64 dev vc nodad
  ip -n "$C" -6 route add default via fd00:198:18:1::1 dev vc
  host_state >"$work/host.before"
}

crash_kill() {  # the client, with SIGKILL: no teardown at all
  kill -KILL "$client_pid"
  wait "$client_pid" 2>/dev/null
  ns_c ip link show "$TUN" >/dev/null 2>&1 || fail "SIGKILL left no TUN behind"
  [ -f "$journal_path" ] || fail "no journal at $journal_path after SIGKILL"
  [ "$(stat -c '%a %u' "$journal_path")" = "600 0" ] || fail "journal mode/owner $(stat -c '%a %u' "$journal_path")"
}

expect_journal() {  # the live lines it must hold, in any order
  sort <"$journal_path" >"$work/journal.got"
  printf '%s\n' "$@" | sort >"$work/journal.want"
  diff "$work/journal.want" "$work/journal.got" >"$work/journal.diff" || fail "journal: $(cat "$work/journal.diff")"
}

run_cleanup() {  # expected exit code; output in $work/cleanup.log
  [ -x "$tool_bin" ] || fail "no vpn_tool given"
  ns_c "$tool_bin" cleanup "$TUN" >"$work/cleanup.log" 2>&1
  local r=$?
  [ "$r" -eq "$1" ] || fail "vpn_tool cleanup exit $r, expected $1: $(cat "$work/cleanup.log")"
}

case_crash_full() {
  crash_dual_stack
  start_server --subnet6 fd00:198:18::/64
  start_client client
  expect_tunnel "$work/client.log"
  wait_for "IPv6 full-tunnel routes added" 50 "$work/client.log" || fail "no IPv6 full-tunnel routes"
  run_cleanup 1
  expect_line "Error: a vpn_client is running on '$TUN'; stop it first" "$work/cleanup.log"
  ns_c ip route show | grep -q "^0.0.0.0/1 dev $TUN" || fail "cleanup touched a running client's routes"
  crash_kill
  # Routes on the TUN go with it; only the server route is written down.
  expect_journal "+route 4 198.18.0.1/32 198.18.0.1 vc"
  ns_c ip route show | grep -q "^198.18.0.1 via 198.18.0.1 dev vc" || fail "no server route left to clean up"
  run_cleanup 0
  expect_line "removed 1 leftover routes listed in $journal_path" "$work/cleanup.log"
  expect_line "removed the TUN interface '$TUN'" "$work/cleanup.log"
  [ -e "$journal_path" ] && fail "cleanup left the journal"
  check_host_clean
  run_cleanup 0
  expect_line "nothing to clean up for '$TUN'" "$work/cleanup.log"
  check_host_clean
  # Killed again, then started again: the start undoes the journal and its SIGTERM the rest.
  start_client client2
  expect_tunnel "$work/client2.log"
  crash_kill
  start_client client3
  expect_tunnel "$work/client3.log"
  expect_line "[client] previous run ended without cleanup: removed 1 leftover routes ($journal_path)" \
    "$work/client3.log"
  stop_client TERM
  [ -e "$journal_path" ] && fail "a clean exit left the journal"
  check_host_clean
}

# One connected blacklist run with its static and DNS-learned bypass routes in place.
crash_black_run() {  # log name
  VPN_LISTS="$work/lists.conf" start_client "$1"
  wait_for "\[lists\] static routes: added=2 skipped=0 failed=0" 100 "$work/$1.log" || fail "no static routes"
  dig_snoop www.snoop.test
  wait_for "\[lists\] dns: www.snoop.test -> 198.18.7.7 direct ttl=60" 30 "$work/$1.log" || fail "no dns line"
  ns_c ip route get 198.18.7.7 | grep -q "via 198.18.0.1 dev vc" || fail "snooped address not routed directly"
}

case_crash_black() {
  crash_dual_stack
  start_server --subnet6 fd00:198:18::/64
  start_dnsmasq
  printf 'mode = blacklist\nbypass_ip = 198.18.3.0/24 fd00:198:18:3::/64\nbypass_zone = snoop.test\n' \
    >"$work/lists.conf"
  crash_black_run client1
  crash_kill
  expect_journal "+route 4 198.18.0.1/32 198.18.0.1 vc" "+route 4 198.18.3.0/24 198.18.0.1 vc" \
    "+route 6 fd00:198:18:3::/64 fd00:198:18:1::1 vc" "+route 4 198.18.7.7/32 198.18.0.1 vc"
  for r in 198.18.3.0/24 198.18.7.7; do
    [ -n "$(ns_c ip route show "$r")" ] || fail "the kill left no route $r to clean up"
  done
  # The next start, with no server to reach: only its own server route may appear.
  kill -TERM "$server_pid"
  wait_exit "$server_pid" 50 || fail "server still running 5 s after SIGTERM"
  VPN_LISTS="$work/lists.conf" start_client client2
  wait_for "\[client\] tun=$TUN" 50 "$work/client2.log" || fail "second client did not start"
  expect_line "[client] previous run ended without cleanup: removed 4 leftover routes ($journal_path)" \
    "$work/client2.log"
  expect_line "[client] removing stale TUN '$TUN' from previous run..." "$work/client2.log"
  for r in 198.18.3.0/24 198.18.7.7; do
    [ -z "$(ns_c ip route show "$r")" ] || fail "route $r of the killed run still there"
  done
  [ -z "$(ns_c ip -6 route show fd00:198:18:3::/64)" ] || fail "IPv6 bypass route of the killed run still there"
  stop_client TERM
  [ -e "$journal_path" ] && fail "a clean exit left the journal"
  check_host_clean
  # Killed once more while connected; this time nobody starts it again.
  start_server --subnet6 fd00:198:18::/64
  crash_black_run client3
  crash_kill
  run_cleanup 0
  expect_line "removed 4 leftover routes listed in $journal_path" "$work/cleanup.log"
  expect_line "removed the TUN interface '$TUN'" "$work/cleanup.log"
  check_host_clean
}
