#!/usr/bin/env bash
# vpn_server against the test client, across two throw-away network namespaces:
#
#   ns srv                                        ns cli
#   vpn_server  listen 198.18.0.1:41678           mini_client
#   vpns0 198.18.100.1/24 ----- tunnel ---------- vpnc0 198.18.100.x/24
#   vs 198.18.0.1/24 ========== veth ============ vc 198.18.0.2/24
#
# Usage: server_e2e.sh CASE VPN_SERVER MINI_CLIENT
#   tunnel     handshake, ping both ways through the tunnel, keep-alives, a silent client
#              kept, the same address after a reconnect, clean stop on SIGTERM
#   wrong_key  a client with another static key is refused
#   silent     a connection that sends nothing is closed at the handshake deadline
#   stalled    64 stalled handshakes do not keep a real client out
#   multi      two clients from two namespaces, each reached at its own address (one
#              asked for it); a client cannot send as the other
#   nat        --nat adds forwarding, masquerading and MSS rules and removes them at exit
#   replay     a recorded handshake packet sent again on a new connection is refused
#   burst      more frames in one segment than the server reads per wake-up: the last
#              one still reaches the TUN although the socket has nothing more to read
# Cases of other scripts run in this set-up too: SERVER_E2E_CASES names a file that
# defines a function case_NAME for each (server_session_e2e.sh).
# Exit 0 pass, 1 fail, 77 skipped (not root).
set -u
. "$(dirname "$0")/server_e2e_common.sh"

case $case_name in
tunnel)
  start_server --subnet6 fd00:198:18::/64
  run_mini mini1 "$work/key" 10
  wait_for "tunnel up" 50 "$work/mini1.log" || fail "no tunnel"
  addr=$(assigned_of "$work/mini1.log")
  [ "$addr" = 198.18.100.2 ] || fail "first client got '$addr', expected 198.18.100.2"
  grep -q "assigned_ip6=fd00:198:18::2 " "$work/mini1.log" || fail "no IPv6 address from the /64 pool"
  ns_c ping -c 3 -i 0.2 -W 2 198.18.100.1 >"$work/ping1" || fail "ping client -> server TUN: $(cat "$work/ping1")"
  ns_s ping -c 3 -i 0.2 -W 2 "$addr" >"$work/ping2" || fail "ping server -> client: $(cat "$work/ping2")"
  # IPv6 addresses may still be tentative for a moment (duplicate address detection).
  for ((i = 0; i < 10; i++)); do ns_c ping -6 -c 1 -W 1 fd00:198:18::1 >/dev/null 2>&1 && break; sleep 0.3; done
  ns_c ping -6 -c 2 -i 0.2 -W 2 fd00:198:18::1 >/dev/null || fail "IPv6 ping client -> server"
  ns_s ping -6 -c 2 -i 0.2 -W 2 fd00:198:18::2 >/dev/null || fail "IPv6 ping server -> client"
  grep -q "handshake accepted from 198.18.0.2:" "$work/server.log" || fail "no accept line"
  grep -q "client 198.18.0.2:[0-9]* assigned_ip=198.18.100.2" "$work/server.log" || fail "no assignment line"
  wait_for "keepalive received" 50 "$work/mini1.log" || fail "no keep-alive at interval 1"
  # The client sends nothing more for longer than 1 + 3 s and stays until it leaves.
  wait "$mini_pid"; rc=$?
  [ "$rc" -eq 0 ] || fail "mini client exit $rc, expected 0 (kept while silent)"
  wait_for "dropped client 198.18.0.2:[0-9]* (198.18.100.2): connection closed" 30 "$work/server.log" ||
    fail "no drop line when the client left"
  # A new connection from the same host gets the same address back.
  run_mini mini2 "$work/key" 1
  wait "$mini_pid" || fail "second client failed"
  addr2=$(assigned_of "$work/mini2.log")
  [ "$addr2" = "$addr" ] || fail "reconnect got '$addr2', expected '$addr'"
  stop_server
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc after SIGTERM"
  grep -q "stopped" "$work/server.log" || fail "no stop line"
  ns_s ip link show vpns0 >/dev/null 2>&1 && fail "vpns0 left behind"
  ;;
wrong_key)
  start_server
  run_mini mini1 "$work/other.key" 2
  wait "$mini_pid"; rc=$?
  [ "$rc" -eq 2 ] || fail "client with another key: exit $rc, expected 2 (refused)"
  wait_for "handshake refused from 198.18.0.2:[0-9]*: packet rejected" 30 "$work/server.log" ||
    fail "no refusal line"
  grep -q "handshake accepted" "$work/server.log" && fail "accepted a wrong key"
  # The right key still works afterwards.
  run_mini mini2 "$work/key" 1
  wait "$mini_pid" || fail "client with the right key failed"
  ;;
silent)
  start_server
  # Open a connection and say nothing; the server must close it (EOF) by itself.
  ip netns exec "$C" timeout 20 bash -c 'exec 3<>/dev/tcp/198.18.0.1/41678 && cat <&3 >/dev/null' &
  reader=$!
  pids+=("$reader")
  wait "$reader"; rc=$?
  [ "$rc" -eq 0 ] || fail "silent connection not closed by the server (rc=$rc)"
  # The server's lines leave through a writer thread: a moment after the event.
  wait_for "handshake refused from 198.18.0.2:[0-9]*: no handshake within 5 s" 30 "$work/server.log" ||
    fail "no deadline line"
  ;;
stalled)
  start_server
  # 64 connections that never finish a handshake (one sends half a frame header).
  ip netns exec "$C" timeout 30 bash -c '
    for i in $(seq 3 66); do eval "exec $i<>/dev/tcp/198.18.0.1/41678" || exit 1; done
    printf "\0\0" >&3
    sleep 25' &
  staller=$!
  pids+=("$staller")
  for ((i = 0; i < 50; i++)); do
    n=$(ns_s ss -Htn state established '( sport = :41678 )' | wc -l)
    [ "$n" -ge 64 ] && break
    sleep 0.1
  done
  [ "$n" -ge 64 ] || fail "only $n stalled connections open"
  run_mini mini1 "$work/key" 3
  wait_for "tunnel up" 50 "$work/mini1.log" || fail "real client kept out by stalled handshakes"
  ns_c ping -c 2 -i 0.2 -W 2 198.18.100.1 >"$work/ping1" || fail "ping through the tunnel: $(cat "$work/ping1")"
  wait "$mini_pid" || fail "mini client failed"
  ;;
replay)
  start_server
  ip netns exec "$C" "$mini_bin" --replay --conf "$work/client.conf" --key "$work/key" --tun vpnc0 --seconds 2 \
    >"$work/mini1.log" 2>&1 &
  mini_pid=$!
  pids+=("$mini_pid")
  wait "$mini_pid" || fail "mini client failed (exit $?)"
  grep -q "replayed handshake refused" "$work/mini1.log" || fail "replay not refused"
  wait_for "seen before" 30 "$work/server.log" || fail "server gave no reason for the refusal"
  ;;
multi)
  second_client_ns 198.18.100.50
  start_server --listen 0.0.0.0:41678 --keepalive 5,25
  run_mini mini1 "$work/key" 8
  pid1=$mini_pid
  ip netns exec "$C2" "$mini_bin" --conf "$work/client2.conf" --key "$work/key" --tun vpnc0 --seconds 8 \
    >"$work/mini2.log" 2>&1 &
  pid2=$!
  pids+=("$pid2")
  wait_for "tunnel up" 50 "$work/mini1.log" || fail "no tunnel for client 1"
  wait_for "tunnel up" 50 "$work/mini2.log" || fail "no tunnel for client 2"
  [ "$(assigned_of "$work/mini1.log")" = 198.18.100.2 ] || fail "client 1 address"
  [ "$(assigned_of "$work/mini2.log")" = 198.18.100.50 ] || fail "client 2 did not get its desired address"
  ns_c ping -c 2 -i 0.2 -W 2 198.18.100.1 >/dev/null || fail "client 1 -> server"
  ip netns exec "$C2" ping -c 2 -i 0.2 -W 2 198.18.100.1 >/dev/null || fail "client 2 -> server"
  ns_s ping -c 2 -i 0.2 -W 2 198.18.100.2 >/dev/null || fail "server -> client 1"
  ns_s ping -c 2 -i 0.2 -W 2 198.18.100.50 >/dev/null || fail "server -> client 2"
  # Client 1 poses as client 2: nothing of it may reach the server's TUN.
  ns_c ip addr add 198.18.100.50/32 dev vpnc0
  rx_before=$(ns_s cat /sys/class/net/vpns0/statistics/rx_packets)
  ns_c ping -c 2 -i 0.2 -W 1 -I 198.18.100.50 198.18.100.1 >/dev/null 2>&1 && fail "spoofed source answered"
  rx_after=$(ns_s cat /sys/class/net/vpns0/statistics/rx_packets)
  [ "$rx_after" = "$rx_before" ] || fail "spoofed packets reached the server's TUN ($rx_before -> $rx_after)"
  ns_c ping -c 1 -W 2 198.18.100.1 >/dev/null || fail "client 1 lost its tunnel after the spoofed packets"
  [ "$(ns_s cat /sys/class/net/vpns0/statistics/rx_packets)" -gt "$rx_after" ] || fail "TUN counter does not count"
  wait "$pid1" || fail "client 1 exit"
  wait "$pid2" || fail "client 2 exit"
  ;;
nat)
  command -v iptables >/dev/null || { echo "skip: no iptables"; exit 77; }
  ns_s sysctl -q -w net.ipv4.ip_forward=0
  start_server --nat vs
  ns_s iptables -t nat -S POSTROUTING | grep -q -- "-s 198.18.100.0/24 -o vs -j MASQUERADE" || fail "no MASQUERADE rule"
  ns_s iptables -S FORWARD | grep -q -- "-i vpns0 -j ACCEPT" || fail "no FORWARD rule"
  ns_s iptables -t mangle -S FORWARD | grep -q -- "TCPMSS" || fail "no MSS clamp"
  [ "$(ns_s cat /proc/sys/net/ipv4/ip_forward)" = 1 ] || fail "forwarding not enabled"
  stop_server
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc"
  ns_s iptables -t nat -S POSTROUTING | grep -q MASQUERADE && fail "MASQUERADE left behind"
  ns_s iptables -S FORWARD | grep -q -- "-j ACCEPT" && fail "FORWARD rule left behind"
  ns_s iptables -t mangle -S FORWARD | grep -q TCPMSS && fail "MSS clamp left behind"
  [ "$(ns_s cat /proc/sys/net/ipv4/ip_forward)" = 0 ] || fail "forwarding left on"
  ;;
burst)
  # No IPv6 on the client side, so its TUN sends nothing that could push the stream on.
  ns_c sysctl -q -w net.ipv6.conf.all.disable_ipv6=1
  ns_c sysctl -q -w net.ipv6.conf.default.disable_ipv6=1
  start_server --keepalive 1,30
  rx_before=$(ns_s cat /sys/class/net/vpns0/statistics/rx_packets)
  # 270 five-byte frames and the data frame fit one TCP segment (1428 bytes).
  ip netns exec "$C" "$mini_bin" --conf "$work/client.conf" --key "$work/key" --tun vpnc0 --seconds 6 \
    --burst 270 --burst-to 198.18.100.1 >"$work/mini1.log" 2>&1 &
  mini_pid=$!
  pids+=("$mini_pid")
  wait_for "burst sent" 50 "$work/mini1.log" || fail "no burst"
  for ((i = 0; i < 30; i++)); do
    rx=$(ns_s cat /sys/class/net/vpns0/statistics/rx_packets)
    [ "$rx" -gt "$rx_before" ] && break
    sleep 0.1
  done
  [ "$rx" -gt "$rx_before" ] || fail "the packet after the burst never reached the server's TUN"
  wait "$mini_pid" || fail "mini client failed"
  ;;
*)
  if [ -n "${SERVER_E2E_CASES:-}" ] && . "$SERVER_E2E_CASES" && declare -F "case_$case_name" >/dev/null; then
    "case_$case_name"
  else
    echo "unknown case $case_name"
    exit 1
  fi
  ;;
esac
echo "PASS ($case_name)"
exit 0
