#!/usr/bin/env bash
# vpn_server and clients that are idle, that never show their keys, or whose link is cut.
# The cases run inside server_e2e.sh, in its namespaces and with its helpers (its header
# draws the topology); this file hands itself over to it and is sourced there.
#
# Usage: server_session_e2e.sh CASE VPN_SERVER MINI_CLIENT
#   idle_kept  keepalive 1,2: a client with nothing to send (no IPv6 on its side, so its
#              kernel sends nothing either) stays 8 s, far past 1 + 2: its kernel answers
#              the server's echo probe through the tunnel
#   unproven   the same client, its kernel ignoring echo requests: dropped 3 s after the
#              handshake without an authenticated packet; back, it gets its address again
#   link_cut   keepalive 2,4: the client's link goes down without a word, and the
#              transport drops it within 2 + 4 s
# Exit 0 pass, 1 fail, 77 skipped (not root).
if [ -z "${SERVER_E2E_CASES:-}" ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  SERVER_E2E_CASES="$here/$(basename "$0")" exec "$here/server_e2e.sh" "$@"
fi

quiet_client_side() {
  ns_c sysctl -q -w net.ipv6.conf.all.disable_ipv6=1
  ns_c sysctl -q -w net.ipv6.conf.default.disable_ipv6=1
}

case_idle_kept() {
  quiet_client_side
  start_server --keepalive 1,2
  run_mini mini1 "$work/key" 8
  wait_for "tunnel up" 50 "$work/mini1.log" || fail "no tunnel"
  wait "$mini_pid"; rc=$?
  [ "$rc" -eq 0 ] || fail "idle client: exit $rc, expected 0 (kept for its 8 s)"
  grep -q "packets_in=[1-9].*packets_out=[1-9]" "$work/mini1.log" || fail "no probe answered"
  wait_for "dropped client 198.18.0.2:[0-9]* (198.18.100.2): connection closed" 30 "$work/server.log" ||
    fail "no drop line when the client left"
  [ "$(grep -c "dropped client" "$work/server.log")" -eq 1 ] || fail "dropped before it left"
}

case_unproven() {
  quiet_client_side
  ns_c sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
  start_server --keepalive 1,2
  run_mini mini1 "$work/key" 8
  wait_for "tunnel up" 50 "$work/mini1.log" || fail "no tunnel"
  wait_for "dropped client 198.18.0.2:[0-9]* (198.18.100.2): no authenticated packet within 3 s" 60 \
    "$work/server.log" || fail "session without an authenticated packet not dropped"
  wait "$mini_pid"; rc=$?
  [ "$rc" -eq 3 ] || fail "mini client exit $rc, expected 3 (dropped by the server)"
  # The next free address would be .3: the host's own comes back.
  run_mini mini2 "$work/key" 1
  wait "$mini_pid" || fail "second client failed"
  addr2=$(assigned_of "$work/mini2.log")
  [ "$addr2" = 198.18.100.2 ] || fail "back, the client got '$addr2', expected 198.18.100.2"
}

case_link_cut() {
  start_server --keepalive 2,4
  run_mini mini1 "$work/key" 60
  wait_for "tunnel up" 50 "$work/mini1.log" || fail "no tunnel"
  ns_c ping -c 1 -W 2 198.18.100.1 >/dev/null || fail "no ping through the tunnel"
  local t0 t1
  t0=$(date +%s%N)
  ns_c ip link set vc down
  # Dead within 2 + 4 s of the cut; 2 s more leave room for a slow machine.
  wait_for "dropped client 198.18.0.2:[0-9]* (198.18.100.2)" 80 "$work/server.log" ||
    fail "a client behind a cut link still connected 8 s later"
  t1=$(date +%s%N)
  local line
  line=$(grep "dropped client" "$work/server.log")
  case $line in
  *"connection closed"* | *"send failed"*) ;;
  *) fail "dropped, but not by the transport: $line" ;;
  esac
  echo "dropped $(((t1 - t0) / 1000000)) ms after the cut: $line"
}
