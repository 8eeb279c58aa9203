#!/usr/bin/env bash
# vpn_server killed, restarted and stopped again, in the namespaces of server_e2e.sh:
#
#   ns srv                                        ns cli
#   vpn_server  listen 198.18.0.1:41678           mini_client
#   vpns0 198.18.100.1/24 fd00:198:18::1/64 ----- vpnc0 (the tunnel)
#   vs 198.18.0.1/24 ========== veth ============ vc 198.18.0.2/24
#
# Each case compares what the server may change in ns srv (links, addresses, routes,
# iptables and ip6tables rules, forwarding sysctls) before the first start and after
# the last stop.
#
# Usage: server_crash_e2e.sh CASE VPN_SERVER MINI_CLIENT
#   crash    SIGKILL a server with subnet6 and --nat: the next one undoes what the dead one
#            left, starts, carries a client, and its SIGTERM leaves ns srv as it was
#   adopted  an interface an administrator made stays, and a restart after SIGKILL
#            replaces its IPv6 address instead of failing on it
#   sighup   SIGHUP stops the server as cleanly as SIGTERM: exit 0, nothing left
#   live     a second server on the same TUN is refused and leaves the first one's
#            interface, rules and state file alone
#   reused   the PID in a dead server's state file now belongs to another program: the
#            file counts as stale, not as a live server
#   damaged  a state file that does not parse stops the start before anything changes
#   foreign  a dead server's file from another network namespace (one that has gone, its
#            inode taken by ours) is replaced, and nothing it lists is undone here
#   workers_traffic  --workers 4 with --nat: two clients (ns cli, and ns cli2 on a second
#            veth) on different loops ping and move TCP both ways between them, every
#            packet crossing from one loop to the other; SIGTERM stops every loop once and
#            leaves ns srv as it was
#   workers_crash    SIGKILL a --workers 4 server: its state file lists what it did, and the
#            next --workers 4 server undoes it, carries a client and leaves ns srv as it was
# Exit 0 pass, 1 fail, 77 skipped (not root).
set -u
# shellcheck source-path=SCRIPTDIR source=server_e2e_common.sh
. "$(dirname "$0")/server_e2e_common.sh"
for tool in iptables ip6tables; do
  command -v "$tool" >/dev/null || { echo "skip: no $tool"; exit 77; }
done

SIX=fd00:198:18::/64
ns_s sysctl -q -w net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0 || fail "sysctl"
# The state file of TUN vpns0 in ns srv; its name carries the namespace's inode.
state="$VPN_SERVER_STATE_DIR/vpn_server_vpns0.$(ns_s stat -L -c %i /proc/self/ns/net).state"

# What the server may change in ns srv, in a stable text form.
snapshot() {
  local t
  {
    ns_s ip -br link show
    ns_s ip -br addr show
    ns_s ip -4 route show table all
    ns_s ip -6 route show table all
    for t in filter nat mangle; do
      ns_s iptables -t "$t" -S
      ns_s ip6tables -t "$t" -S
    done
    ns_s sysctl -a 2>/dev/null | grep forward
  } >"$1" 2>&1
}

# Link-local addresses still being checked would change routes between the snapshots.
settle() {
  local i
  for ((i = 0; i < 50; i++)); do
    [ -z "$(ns_s ip -6 addr show tentative)" ] && return 0
    sleep 0.1
  done
  fail "IPv6 addresses still tentative after 5 s"
}

same_as_before() {  # what for
  snapshot "$work/after"
  diff -u "$work/before" "$work/after" >"$work/diff" || fail "$1 changed ns srv: $(cat "$work/diff")"
}

killed_server() {  # SIGKILL, then the leftovers a crash leaves
  stop_server KILL
  [ "$server_rc" -eq 137 ] || fail "server exit $server_rc after SIGKILL"
  [ -f "$state" ] || fail "no state file $state after the crash"
  ns_s ip link show vpns0 >/dev/null 2>&1 || fail "the crash left no vpns0 (nothing to test)"
}

# The loop the server's accept line names for a client from host $1 (the latest one).
loop_of() { sed -n "s/.*handshake accepted from $1:[0-9]* (loop \([0-9]*\),.*/\1/p" "$server_log" | tail -1; }

[ "$case_name" = workers_traffic ] && second_client_ns auto
settle
snapshot "$work/before"
case $case_name in
workers_traffic)
  command -v iperf3 >/dev/null || { echo "skip: no iperf3"; exit 77; }
  start_server --listen 0.0.0.0:41678 --nat vs --workers 4
  grep -q "listening on .*, workers 4)" "$server_log" || fail "no word of the workers"
  flags=$(ns_s cat /sys/class/net/vpns0/tun_flags)
  [ $((flags & 0x100)) -ne 0 ] || fail "vpns0 is not multi-queue (tun_flags $flags)"
  run_mini mini1 "$work/key" 120
  wait_for "tunnel up" 50 "$work/mini1.log" || fail "no tunnel for client 1"
  wait_for "handshake accepted from 198.18.0.2:" 50 "$server_log" || fail "no accept line for client 1"
  loop1=$(loop_of 198.18.0.2)
  # The kernel picks the loop: a second client until one lands on another loop than the first.
  for ((try = 0; try < 30; try++)); do
    ip netns exec "$C2" "$mini_bin" --conf "$work/client2.conf" --key "$work/key" --tun vpnc0 --seconds 120 \
      >"$work/mini2.log" 2>&1 &
    pid2=$!
    pids+=("$pid2")
    wait_for "tunnel up" 50 "$work/mini2.log" || fail "no tunnel for client 2"
    # This try's accept line: the log holds one per try so far.
    for ((i = 0; i < 50; i++)); do
      [ "$(grep -c "handshake accepted from 198.18.1.2:" "$server_log")" -gt "$try" ] && break
      sleep 0.1
    done
    loop2=$(loop_of 198.18.1.2)
    [ -n "$loop1" ] && [ -n "$loop2" ] && [ "$loop2" != "$loop1" ] && break
    kill "$pid2"
    wait "$pid2" 2>/dev/null
    for ((i = 0; i < 50; i++)); do
      [ "$(grep -c "dropped client 198.18.1.2:" "$server_log")" -gt "$try" ] && break
      sleep 0.1
    done
  done
  [ "$loop2" != "$loop1" ] || fail "30 second clients all on loop $loop1"
  a=$(assigned_of "$work/mini1.log")
  b=$(assigned_of "$work/mini2.log")
  ns_c ping -c 20 -i 0.05 -W 2 "$b" >"$work/ping" || fail "client 1 -> client 2: $(cat "$work/ping")"
  ip netns exec "$C2" ping -c 20 -i 0.05 -W 2 "$a" >"$work/ping" || fail "client 2 -> client 1: $(cat "$work/ping")"
  ip netns exec "$C2" iperf3 -s -B "$b" -p 5201 >"$work/iperf_s.log" 2>&1 &
  pids+=("$!")
  for ((i = 0; i < 50; i++)); do ip netns exec "$C2" ss -ltn | grep -q "$b:5201" && break; sleep 0.1; done
  ns_c timeout 60 iperf3 -c "$b" -p 5201 -n 20M >"$work/iperf1.log" 2>&1 || fail "TCP 1 -> 2: $(cat "$work/iperf1.log")"
  ns_c timeout 60 iperf3 -c "$b" -p 5201 -n 20M -R >"$work/iperf2.log" 2>&1 || fail "TCP 2 -> 1: $(cat "$work/iperf2.log")"
  [ -n "${VPN_E2E_SHOW:-}" ] && { grep -h "handshake accepted" "$server_log"; grep -h receiver "$work"/iperf?.log; }
  stop_server
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc after SIGTERM"
  [ "$(grep -c "stopping: 2 client(s) connected" "$server_log")" -eq 1 ] || fail "not one stop line for two clients"
  wait "$mini_pid"
  wait "$pid2"
  same_as_before "a server of four loops"
  [ -e "$state" ] && fail "state file left behind"
  ;;
workers_crash)
  start_server --subnet6 "$SIX" --nat vs --workers 4
  run_mini mini1 "$work/key" 30
  wait_for "tunnel up" 50 "$work/mini1.log" || fail "no tunnel"
  dead=$server_pid
  killed_server
  grep -qx "pid=$dead" "$state" || fail "state file does not name the dead server: $(cat "$state")"
  grep -qx "done=tun,forward4,nat4,mss4,forward6,nat6,mss6" "$state" || fail "state file: $(cat "$state")"
  server_log="$work/server2.log"
  start_server --subnet6 "$SIX" --nat vs --workers 4
  grep -q "undoing what vpn_server (PID $dead) left on the host: TUN created, IPv4 forwarding" "$server_log" ||
    fail "no word of the dead server's leftovers"
  run_mini mini2 "$work/key" 3
  wait_for "tunnel up" 50 "$work/mini2.log" || fail "no tunnel through the restarted server"
  ns_c ping -c 3 -i 0.2 -W 2 198.18.100.1 >/dev/null || fail "ping through the restarted server"
  wait "$mini_pid" || fail "mini client failed"
  stop_server
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc after SIGTERM"
  same_as_before "the crash and the restart of four loops"
  [ -e "$state" ] && fail "state file left behind"
  ;;
crash)
  start_server --subnet6 "$SIX" --nat vs
  [ "$(sed -n 's/^pid=//p' "$state")" = "$server_pid" ] || fail "state file does not name the server: $(cat "$state")"
  [ "$(stat -c %a "$state")" = 600 ] || fail "state file mode $(stat -c %a "$state")"
  dead=$server_pid
  killed_server
  [ "$(ns_s cat /proc/sys/net/ipv4/ip_forward)" = 1 ] || fail "the crash left forwarding off (nothing to test)"
  server_log="$work/server2.log"
  start_server --subnet6 "$SIX" --nat vs
  grep -q "undoing what vpn_server (PID $dead) left" "$server_log" || fail "no word of the dead server's leftovers"
  run_mini mini1 "$work/key" 5
  wait_for "tunnel up" 50 "$work/mini1.log" || fail "no tunnel through the restarted server"
  grep -q "assigned_ip6=fd00:198:18::2 " "$work/mini1.log" || fail "no IPv6 address after the restart"
  ns_c ping -c 1 -W 2 198.18.100.1 >/dev/null || fail "ping through the restarted server"
  wait "$mini_pid" || fail "mini client failed"
  stop_server
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc after SIGTERM"
  same_as_before "the crash and the restart"
  [ -e "$state" ] && fail "state file left behind"
  ;;
adopted)
  ns_s ip tuntap add dev vpns0 mode tun || fail "tuntap"
  settle
  snapshot "$work/before"
  start_server --subnet6 "$SIX"
  killed_server
  server_log="$work/server2.log"
  start_server --subnet6 "$SIX"
  n=$(ns_s ip -6 -o addr show dev vpns0 scope global | grep -c "inet6 fd00:198:18::1/64")
  [ "$n" -eq 1 ] || fail "$n copies of the server's IPv6 address"
  stop_server
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc after SIGTERM"
  ns_s ip link show vpns0 >/dev/null 2>&1 || fail "the administrator's vpns0 was deleted"
  [ -e "$state" ] && fail "state file left behind"
  ;;
sighup)
  start_server --subnet6 "$SIX" --nat vs
  stop_server HUP
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc after SIGHUP"
  grep -q "stopped" "$server_log" || fail "no stop line"
  same_as_before "a server stopped by SIGHUP"
  [ -e "$state" ] && fail "state file left behind"
  ;;
live)
  start_server --nat vs
  cp "$state" "$work/state.copy"
  ns_s iptables -S >"$work/rules1"
  ip netns exec "$S" timeout 20 "$server_bin" --listen 198.18.0.1:41679 --key "$work/key" --tun vpns0 \
    --subnet 198.18.100.0/24 --nat vs >"$work/server2.log" 2>&1
  rc=$?
  [ "$rc" -eq 1 ] || fail "second server on vpns0: exit $rc, expected 1"
  grep -q "another vpn_server (PID $server_pid) is using TUN 'vpns0'" "$work/server2.log" ||
    fail "second server did not say why it stopped"
  kill -0 "$server_pid" 2>/dev/null || fail "first server died"
  cmp -s "$state" "$work/state.copy" || fail "the first server's state file changed"
  ns_s iptables -S >"$work/rules2"
  cmp -s "$work/rules1" "$work/rules2" || fail "the first server's rules changed: $(diff "$work/rules1" "$work/rules2")"
  run_mini mini1 "$work/key" 1
  wait "$mini_pid" || fail "the first server lost its tunnel"
  stop_server
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc after SIGTERM"
  same_as_before "two servers on one TUN"
  ;;
reused)
  start_server --nat vs
  killed_server
  # A program that is not the dead server now runs under the PID the file names.
  sleep 60 &
  other=$!
  pids+=("$other")
  sed -i "s/^pid=.*/pid=$other/" "$state"
  server_log="$work/server2.log"
  start_server --nat vs
  grep -q "undoing what vpn_server (PID $other) left" "$server_log" || fail "stale file not undone"
  stop_server
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc after SIGTERM"
  same_as_before "a stale file whose PID was reused"
  ;;
damaged)
  printf 'vpn_server state 1\npid=12\nstart=x\n' >"$state"
  chmod 600 "$state"
  ip netns exec "$S" timeout 20 "$server_bin" --listen 198.18.0.1:41678 --key "$work/key" --tun vpns0 \
    --subnet 198.18.100.0/24 --nat vs >"$server_log" 2>&1
  rc=$?
  [ "$rc" -eq 1 ] || fail "server with a damaged state file: exit $rc, expected 1"
  grep -q "state file $state is unusable: bad start" "$server_log" || fail "no word of the damaged file"
  same_as_before "a start refused for a damaged state file"
  [ -f "$state" ] || fail "the damaged file was removed (it is the only record of what to undo)"
  ;;
foreign)
  start_server
  killed_server
  cookie=$(sed -n 's/^netns=//p' "$state")
  sed -i "s/^netns=.*/netns=$((cookie + 1))/" "$state"
  server_log="$work/server2.log"
  start_server
  grep -q "is from a network namespace that no longer exists" "$server_log" || fail "foreign file not recognised"
  grep -q "undoing" "$server_log" && fail "undid another namespace's changes here"
  stop_server
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc after SIGTERM"
  # The interface the file spoke of was adopted, not made, by this run: it stays.
  ns_s ip link show vpns0 >/dev/null 2>&1 || fail "vpns0 deleted on the word of another namespace's file"
  [ -e "$state" ] && fail "state file left behind"
  ;;
*)
  echo "unknown case $case_name"
  exit 1
  ;;
esac
echo "PASS ($case_name)"
exit 0
