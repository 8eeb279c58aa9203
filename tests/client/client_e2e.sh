#!/usr/bin/env bash
# vpn_client against vpn_server, across three throw-away network namespaces:
#
#   ns cli                        ns srv                            ns net (the "internet")
#   vpn_client TUN 198.18.100.x   vpn_server  vpns0 198.18.100.1    web + TCP server, dnsmasq
#   vc 198.18.0.2/24 ==== veth == vs 198.18.0.1/24
#   default via 198.18.0.1        vo 198.18.2.1/24 ===== veth ===== vn 198.18.2.2/24
#                                 forwarding on                     route 198.18.100.0/24 via 198.18.2.1
#
# ns net routes only the tunnel subnet back, so anything cli reaches in net went through
# the tunnel; 198.18.3.0/24 and 198.18.7.0/24 stand for destinations outside it.
#
# Usage: client_e2e.sh CASE VPN_SERVER VPN_CLIENT
#   tunnel     start-up and mode lines, the channel, ping and a 1 MiB TCP transfer checked byte
#              for byte, full-tunnel routes (IPv4 and IPv6) while running, SIGTERM: exit 0, the
#              host exactly as before
#   control    the same stop through the --control FIFO
#   refused    a server whose response cannot be opened: the client stops, exit 0, host clean
#   stale      a SIGKILLed client's TUN is removed at the next start; an interface of that name
#              that is not a TUN is refused (exit 1) and left as it was
#   idle       server keepalive 1,2: a silent server is dropped with the idle message; the next
#              packet reconnects on demand and goes through
#   restart    the server restarted while a ping runs: back-off messages, and the packets queued
#              meanwhile are delivered after the reconnect
#   blacklist  bypass routes around the tunnel (ip route get), DNS snooping of a real dnsmasq
#              answer with its "[lists] dns:" line, a forged answer installs nothing, all gone at exit
#   whitelist  only the listed prefix goes into the tunnel; no full-tunnel routes
#   server6    the server at an IPv6 address behind ns cli's IPv6 default route: the IPv6 host
#              route to it while running, and gone with everything else after SIGTERM
#   (tunnel, blacklist and server6 also watch the teardown with ip monitor: full-tunnel routes, server
#   route, the lists' routes, the TUN link and interface, in that order, each once)
#   stopwait   a stop request ends the client within about a second while it waits for a server
#              that never answers the connect, and while it backs off
# client_e2e_modes.sh adds the cases of profile mode and --debug in this set-up,
# client_e2e_hostile.sh those of a misbehaving server and of stalled handshakes.
# client_fault_e2e.sh the fault cases (run with CLIENT_E2E_PREFIX=f1; its header lists them).
# client_e2e_crash.sh those of a client killed with SIGKILL (its journal, vpn_tool cleanup).
# client_e2e_dns.sh those of DNS through the tunnel (apply_dns) and the DNS answer flood.
# These cases run the client in file mode: vpn_client [--control FIFO] TUN client.conf KEY_FILE,
# with VPN_LISTS naming lists.conf. E2E_SHOW=1 prints the client's output of a passing case.
# Usage: client_e2e.sh CASE VPN_SERVER VPN_CLIENT [VPN_TOOL]; exit 0 pass, 1 fail, 77 skipped
# (not root).
set -u
case_name=${1:?case}
server_bin=${2:?vpn_server}
# Absolute: some cases start the client in another directory.
client_bin=$(realpath -e "${3:?vpn_client}") || exit 1
tool_bin=${4:-}
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
command -v ip >/dev/null || { echo "skip: no ip command"; exit 77; }
PY=/usr/bin/python3
[ -x "$PY" ] || { echo "skip: no /usr/bin/python3"; exit 77; }

# One TUN name per run: the client takes a lock per name in /run, which every namespace
# shares, and cases (also of other checkouts) run side by side. CLIENT_E2E_PREFIX names
# another group of cases (namespaces, TUN, lock and work directory).
pfx=${CLIENT_E2E_PREFIX:-ce}
TUN="${pfx}t$$"
C="${pfx}c_${case_name}_$$"
S="${pfx}s_${case_name}_$$"
N="${pfx}n_${case_name}_$$"
# shellcheck source-path=SCRIPTDIR source=../netns/guard.sh
. "$(dirname "$0")/../netns/guard.sh"
guard_start || exit 1
work=$(mktemp -d -t "vpn_e2e_${pfx}.XXXXXX") || exit 1
# The client's files beside its lock (lock, journal, status, DNS backup, their temporaries):
# a killed client leaves them, and the lock stays after every run.
guard_path "$work" "/run/zq58_$TUN.*" "/tmp/zq58_$TUN.*"
guard_netns "$C" "$S" "$N"
pids=()
# Servers keep their state files in the test's own folder, never in /run.
export VPN_SERVER_STATE_DIR="$work/state"
mkdir -m 700 "$VPN_SERVER_STATE_DIR"

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  # The namespaces with whatever still runs in them, the work folder, the client's files.
  guard_cleanup
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL ($case_name): $*"
  for f in "$work"/server*.log "$work"/client*.log "$work"/client*.err "$work"/proxy.log; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
ns_c() { ip netns exec "$C" "$@"; }
ns_s() { ip netns exec "$S" "$@"; }
ns_n() { ip netns exec "$N" "$@"; }

# Waits up to $2 tenths of a second for the pattern $1 in file $3.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do
    grep -q -- "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Waits up to $2 tenths of a second for process $1 to end; its exit status in $rc.
wait_exit() {
  local i
  for ((i = 0; i < $2; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$1" 2>/dev/null && return 1
  wait "$1"
  rc=$?
  # Gone: the cleanup must not signal whoever gets its PID next.
  local p keep=()
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
  return 0
}

for ns in "$C" "$S" "$N"; do ip netns add "$ns" || exit 1; ip -n "$ns" link set lo up; done
# No duplicate address detection: the host state taken below must not change by itself.
ns_c sysctl -q -w net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
ip -n "$S" link add vs type veth peer name vc netns "$C" || fail "veth cli"
ip -n "$S" link add vo type veth peer name vn netns "$N" || fail "veth net"
ip -n "$C" addr add 198.18.0.2/24 dev vc
ip -n "$S" addr add 198.18.0.1/24 dev vs
ip -n "$S" addr add 198.18.2.1/24 dev vo
ip -n "$N" addr add 198.18.2.2/24 dev vn
# shellcheck disable=SC2086  # split on purpose
for l in "$C vc" "$S vs" "$S vo" "$N vn"; do set -- $l; ip -n "$1" link set "$2" up; done
ip -n "$C" route add default via 198.18.0.1
ip -n "$N" route add 198.18.100.0/24 via 198.18.2.1
ns_s sysctl -q -w net.ipv4.ip_forward=1

head -c 32 /dev/urandom >"$work/key"
head -c 32 /dev/urandom >"$work/other.key"
chmod 600 "$work/key" "$work/other.key"
printf 'server=198.18.0.1:41678\ndesired_ip=198.18.100.2\n' >"$work/client.conf"

# The host as the client found it: every address, route (all tables), rule and link of ns cli.
host_state() {
  { ns_c ip -o addr show; ns_c ip route show table all; ns_c ip -6 route show table all; ns_c ip rule show
    ns_c ip -6 rule show; ns_c ip -o link show; } | sed 's/ state [A-Z]*//'
}
host_state >"$work/host.before"
check_host_clean() {
  host_state >"$work/host.after"
  diff "$work/host.before" "$work/host.after" >"$work/host.diff" || fail "host changed: $(cat "$work/host.diff")"
}
# While the client runs: the host is not as it was (its TUN, addresses and routes are there).
# shellcheck disable=SC2317  # called by the fault cases
check_host_changed() {
  host_state >"$work/host.now"
  cmp -s "$work/host.before" "$work/host.now" && fail "host unchanged while the client runs"
  return 0
}

server_runs=0
start_server() {  # extra options...; each run logs to its own server.N.log
  server_runs=$((server_runs + 1))
  server_log="$work/server.$server_runs.log"
  ip netns exec "$S" "$server_bin" --listen "${server_listen:-198.18.0.1:41678}" --key "$work/key" --tun vpns0 \
    --subnet 198.18.100.0/24 "$@" >"$server_log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_for "listening on" 50 "$server_log" || fail "server did not start"
}

# vpn_client in ns cli with the arguments given. Its output goes to $work/LOG.log, standard
# error to LOG.err instead when split_streams is set; standard input is client_stdin (default
# /dev/null); client_wrap is a command the client runs under (an array, default none).
client_wrap=()
run_client() {  # log name, then the client's arguments
  local log=$1
  shift
  if [ -n "${split_streams:-}" ]; then
    ip netns exec "$C" "${client_wrap[@]}" "$client_bin" "$@" <"${client_stdin:-/dev/null}" \
      >"$work/$log.log" 2>"$work/$log.err" &
  else
    ip netns exec "$C" "${client_wrap[@]}" "$client_bin" "$@" <"${client_stdin:-/dev/null}" \
      >"$work/$log.log" 2>&1 &
  fi
  client_pid=$!
  pids+=("$client_pid")
}

start_client() {  # log name, then extra arguments before TUN (e.g. --control FIFO): file mode
  local log=$1
  shift
  run_client "$log" "$@" "$TUN" "$work/client.conf" "${client_key:-$work/key}"
}

# The channel comes up, the TUN gets its address and routes, and a ping goes through.
expect_tunnel() {  # log
  wait_for "\[client\] channel established\." 100 "$1" || fail "no channel"
  wait_for "\[client\] full-tunnel routes added: 0.0.0.0/1 and 128.0.0.0/1 via $TUN" 50 "$1" ||
    fail "no full-tunnel routes"
  ns_c ping -c 3 -i 0.2 -W 2 198.18.2.2 >"$work/ping" || fail "ping through the tunnel: $(cat "$work/ping")"
}

stop_client() {  # signal; expects exit 0 and the shutdown lines
  kill "-$1" "$client_pid"
  wait_exit "$client_pid" 50 || fail "client still running 5 s after SIG$1"
  [ "$rc" -eq 0 ] || fail "client exit $rc after SIG$1, expected 0"
}

expect_line() {  # pattern, file: a fixed line of the client's output
  grep -qxF -- "$1" "$2" || fail "no line '$1' in $2"
}

# The teardown as the kernel tells it: ip monitor in ns cli, started before the stop request.
monitor_start() {
  # ip netns exec, not ns_c: $! must be ip monitor itself, which never ends on its own.
  ip netns exec "$C" ip monitor route link >"$work/monitor.log" 2>&1 &
  pids+=($!)
  monitor_mark 198.18.99.1 || fail "ip monitor shows nothing"
}
# A blackhole route added and deleted: once its deletion is logged, so is every event before it.
monitor_mark() {  # address
  local i
  for ((i = 0; i < 50; i++)); do
    ns_c ip route add blackhole "$1/32" && ns_c ip route del blackhole "$1/32"
    wait_for "^Deleted blackhole $1 " 2 "$work/monitor.log" && return 0
  done
  return 1
}
# After the client ended: each Perl pattern matches a monitor line after the previous one's.
expect_monitor_order() {
  monitor_mark 198.18.99.2 || fail "ip monitor stopped"
  local prev=0 n p
  for p in "$@"; do
    n=$(tail -n "+$((prev + 1))" "$work/monitor.log" | grep -n -m1 -P -- "$p" | cut -d: -f1)
    [ -n "$n" ] || fail "teardown: no '$p' after line $prev of the monitor log: $(cat "$work/monitor.log")"
    prev=$((prev + n))
  done
}

# A TCP server in ns net: sends the file given to anyone who connects, then closes.
serve_file() {
  ip netns exec "$N" "$PY" - "$1" <<'PY' &
import socket, sys
data = open(sys.argv[1], 'rb').read()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('198.18.2.2', 8080))
s.listen(4)
s.settimeout(60)
for _ in range(4):
    c, _ = s.accept()
    c.sendall(data)
    c.close()
PY
  pids+=($!)
}

fetch_file() {  # from ns cli: the served file into $1
  ns_c "$PY" - "$1" <<'PY'
import socket, sys
s = socket.create_connection(('198.18.2.2', 8080), timeout=20)
with open(sys.argv[1], 'wb') as out:
    while True:
        b = s.recv(65536)
        if not b:
            break
        out.write(b)
PY
}

# Not vpn_server: a listener in ns srv that answers the first request with a packet nobody can open.
refusing_server() {
  ip netns exec "$S" "$PY" - <<'PY' >"$work/server.fake.log" 2>&1 &
import os, socket, struct
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('198.18.0.1', 41678))
s.listen(4)
print('listening on 198.18.0.1:41678', flush=True)
s.settimeout(30)
c, _ = s.accept()
c.recv(65536)
junk = os.urandom(1000)
c.sendall(struct.pack('>IB', len(junk) + 1, 1) + junk)
c.recv(1)
PY
  pids+=($!)
  wait_for "listening on" 50 "$work/server.fake.log" || fail "fake server did not start"
}

# dnsmasq in ns net answering snoop.test and its subdomains with 198.18.7.7.
start_dnsmasq() {
  ip netns exec "$N" dnsmasq --no-resolv --no-hosts --no-daemon --port=53 --listen-address=198.18.2.2 \
    --bind-interfaces --user=root --pid-file="$work/dnsmasq.pid" --address=/snoop.test/198.18.7.7 \
    >"$work/dnsmasq.log" 2>&1 &
  pids+=($!)
}
# A real query through the tunnel; its answer makes a direct host route.
dig_snoop() {  # name
  local i out=
  for ((i = 0; i < 20; i++)); do
    out=$(ns_c dig @198.18.2.2 "$1" +short +tries=1 +time=2 2>/dev/null) && [ -n "$out" ] && break
    sleep 0.2
  done
  [ "$out" = 198.18.7.7 ] || fail "dig $1 through the tunnel: '$out'"
}

# shellcheck source-path=SCRIPTDIR source=client_e2e_modes.sh
. "$(dirname "$0")/client_e2e_modes.sh"
# shellcheck source-path=SCRIPTDIR source=client_e2e_hostile.sh
. "$(dirname "$0")/client_e2e_hostile.sh"
# shellcheck source-path=SCRIPTDIR source=client_e2e_status.sh
. "$(dirname "$0")/client_e2e_status.sh"
# shellcheck source-path=SCRIPTDIR source=client_fault_e2e.sh
. "$(dirname "$0")/client_fault_e2e.sh"
# shellcheck source-path=SCRIPTDIR source=client_e2e_crash.sh
. "$(dirname "$0")/client_e2e_crash.sh"
# shellcheck source-path=SCRIPTDIR source=client_e2e_dns.sh
. "$(dirname "$0")/client_e2e_dns.sh"

case $case_name in
tunnel | control)
  start_server --subnet6 fd00:198:18::/64
  args=()
  if [ "$case_name" = control ]; then
    mkfifo "$work/ctl"
    args=(--control "$work/ctl")
  fi
  # Standard output alone in client.log: every line below is informational.
  split_streams=1 start_client client "${args[@]}"
  wait_for "\[client\] channel established\." 100 "$work/client.log" || fail "no channel"
  wait_for "IPv6 full-tunnel routes added" 50 "$work/client.log" || fail "no IPv6 full-tunnel routes"
  for l in "[client] routing lists: none" "[client] key spec: $work/key" "[client] key file: $work/key" \
    "[client] online date check: disabled (key not in date format)" "[client] debug profiler: disabled" \
    "[client] tun mtu: 1280" \
    "[client] interface '$TUN' does not exist, creating TUN..." \
    "[client] external interface: vc" "[client] default gateway: 198.18.0.1" \
    "[client] no IPv6 default route" "[client] route to VPN server 198.18.0.1 via 198.18.0.1 dev vc" \
    "[client] mode: tun packet forward (full-tunnel)" "[client] tun=$TUN target=198.18.0.1:41678" \
    "[client] handshake: ECDH v2 (forward secrecy)" "[client] assigned_ip=198.18.100.2" \
    "[client] assigned_ip6=fd00:198:18::2" "[client] TUN '$TUN' configured: 198.18.100.2/24" \
    "[client] full-tunnel routes added: 0.0.0.0/1 and 128.0.0.0/1 via $TUN" \
    "[client] TUN '$TUN' IPv6 configured: fd00:198:18::2/64" \
    "[client] IPv6 full-tunnel routes added: ::/1 and 8000::/1 via $TUN"; do
    expect_line "$l" "$work/client.log"
  done
  # Once each, in this order: the mode line, then the target.
  [ "$(grep -c '^\[client\] mode: ' "$work/client.log")" -eq 1 ] || fail "mode line not printed once"
  [ "$(grep -n '^\[client\] mode: ' "$work/client.log" | cut -d: -f1)" -lt \
    "$(grep -n '^\[client\] tun=' "$work/client.log" | cut -d: -f1)" ] || fail "mode line after the target line"
  grep -q "^\[client\] keepalive_interval=25 keepalive_timeout=75$" "$work/client.log" || fail "no keepalive line"
  routes=$(ns_c ip route show)
  for r in "0.0.0.0/1 dev $TUN" "128.0.0.0/1 dev $TUN" "198.18.0.1 via 198.18.0.1 dev vc"; do
    grep -q "^$r" <<<"$routes" || fail "route '$r' missing: $routes"
  done
  routes6=$(ns_c ip -6 route show)
  for r in "::/1 dev $TUN" "8000::/1 dev $TUN"; do
    grep -q "^$r" <<<"$routes6" || fail "IPv6 route '$r' missing: $routes6"
  done
  ns_c ip route get 198.18.2.2 | grep -q "dev $TUN" || fail "198.18.2.2 not routed into the tunnel"
  ns_c ping -c 3 -i 0.2 -W 2 198.18.2.2 >"$work/ping" || fail "ping through the tunnel: $(cat "$work/ping")"
  head -c 1048576 /dev/urandom >"$work/blob"
  serve_file "$work/blob"
  sleep 0.3
  fetch_file "$work/got" || fail "TCP transfer failed"
  cmp -s "$work/blob" "$work/got" || fail "TCP transfer differs ($(stat -c %s "$work/got") bytes)"
  monitor_start
  if [ "$case_name" = control ]; then
    echo stop >"$work/ctl"
    wait_exit "$client_pid" 50 || fail "client still running 5 s after the control FIFO"
    [ "$rc" -eq 0 ] || fail "client exit $rc after the control FIFO"
  else
    stop_client TERM
  fi
  for l in "[client] shutting down..." "[client] removing default-via-TUN routes..." \
    "[client] removing IPv6 default-via-TUN routes..." "[client] removing route to VPN server..." \
    "[client] removing TUN interface '$TUN'" "[client] exited cleanly"; do
    expect_line "$l" "$work/client.log"
  done
  # The teardown ran twice (shutdown, then atexit) but said everything once.
  [ "$(grep -c "^\[client\] removing " "$work/client.log")" -eq 4 ] || fail "teardown lines repeated"
  [ -s "$work/client.err" ] && fail "standard error not empty: $(cat "$work/client.err")"
  expect_monitor_order "^Deleted 0\.0\.0\.0/1 dev $TUN( |\$)" "^Deleted 128\.0\.0\.0/1 dev $TUN( |\$)" \
    "^Deleted ::/1 dev $TUN( |\$)" "^Deleted 8000::/1 dev $TUN( |\$)" \
    "^Deleted 198\.18\.0\.1 via 198\.18\.0\.1 dev vc( |\$)" "^\d+: $TUN: <(?![^>]*\bUP\b)" "^Deleted \d+: $TUN: "
  check_host_clean
  ;;
refused)
  refusing_server
  start_client client
  wait_exit "$client_pid" 100 || fail "client still running after a refused handshake"
  [ "$rc" -eq 0 ] || fail "client exit $rc after a refused handshake, expected 0"
  grep -q '^\[client\] handshake response rejected: {"status":"error"' "$work/client.log" || fail "no rejection line"
  expect_line "[client] exited cleanly" "$work/client.log"
  check_host_clean
  ;;
stale)
  start_server
  start_client client1
  wait_for "\[client\] channel established\." 100 "$work/client1.log" || fail "no channel"
  kill -KILL "$client_pid"
  wait "$client_pid" 2>/dev/null
  ns_c ip link show "$TUN" >/dev/null 2>&1 || fail "SIGKILL left no TUN behind to clean up"
  start_client client2
  expect_tunnel "$work/client2.log"
  expect_line "[client] removing stale TUN '$TUN' from previous run..." "$work/client2.log"
  stop_client TERM
  check_host_clean
  # An interface of that name that is no TUN device is refused and left alone.
  ns_c ip link add "$TUN" type veth peer name "${TUN}p" || fail "veth $TUN"
  ns_c ip addr add 198.18.9.1/24 dev "$TUN"
  ns_c ip link set "$TUN" up
  before=$(ns_c ip -o addr show dev "$TUN"; ns_c ip route show dev "$TUN")
  start_client client3
  wait_exit "$client_pid" 50 || fail "client did not refuse a non-TUN $TUN"
  [ "$rc" -eq 1 ] || fail "client exit $rc for a non-TUN $TUN, expected 1"
  expect_line "[client] interface '$TUN' exists and is not a TUN device; refusing to touch it" "$work/client3.log"
  after=$(ns_c ip -o addr show dev "$TUN"; ns_c ip route show dev "$TUN")
  [ "$before" = "$after" ] || fail "the veth $TUN was changed: $after"
  ns_c ip link show "$TUN" | grep -q "UP" || fail "the veth $TUN was taken down"
  ;;
idle)
  # Nothing but the test's own packets may enter the tunnel (no router solicitations).
  ns_c sysctl -q -w net.ipv6.conf.default.disable_ipv6=1
  start_server --keepalive 1,2
  split_streams=1 start_client client
  wait_for "\[client\] channel established\." 100 "$work/client.log" || fail "no channel"
  expect_line "[client] keepalive_interval=1 keepalive_timeout=2" "$work/client.log"
  # A server that sends nothing: after 1 + 2 s the client drops it and waits.
  kill -STOP "$server_pid"
  wait_for "\[client\] idle timeout: no incoming packets for [0-9]* s, waiting for outgoing packet" 100 \
    "$work/client.log" || fail "no idle timeout"
  kill -CONT "$server_pid"
  sleep 2
  [ "$(grep -c 'channel established' "$work/client.log")" -eq 1 ] || fail "reconnected without traffic"
  grep -q "reconnect failed\|connect/handshake failed" "$work/client.err" && fail "retried without traffic"
  # The next packet brings the connection back and goes through.
  ns_c ping -c 3 -i 0.3 -W 3 198.18.2.2 >"$work/ping" || fail "ping after the idle drop: $(cat "$work/ping")"
  [ "$(grep -c 'channel established' "$work/client.log")" -eq 2 ] || fail "no reconnect on demand"
  stop_client TERM
  check_host_clean
  ;;
restart)
  start_server --keepalive 1,3
  split_streams=1 start_client client
  wait_for "\[client\] channel established\." 100 "$work/client.log" || fail "no channel"
  ip netns exec "$C" ping -c 50 -i 0.2 -W 10 198.18.2.2 >"$work/ping" 2>&1 &
  ping_pid=$!
  pids+=("$ping_pid")
  sleep 1.5
  kill -TERM "$server_pid"
  wait_exit "$server_pid" 50 || fail "server did not stop"
  wait_for "\[client\] reconnect failed, retrying in 2 s" 100 "$work/client.err" || fail "no back-off"
  sleep 1
  start_server --keepalive 1,3
  for ((i = 0; i < 100; i++)); do
    [ "$(grep -c 'channel established' "$work/client.log")" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(grep -c 'channel established' "$work/client.log")" -ge 2 ] || fail "no reconnect after the restart"
  wait_exit "$ping_pid" 300 || fail "ping did not finish"
  grep -q "^\[client\] connection lost$\|^\[client\] connection closed by peer$" "$work/client.log" ||
    fail "no line for the lost connection"
  expect_line "[client] reconnect failed, retrying in 1 s" "$work/client.err"
  # Echo requests sent while the server was away were queued and answered late.
  late=$(sed -n 's/.*icmp_seq=[0-9]* .*time=\([0-9]*\).*/\1/p' "$work/ping" | awk '$1 >= 1000' | wc -l)
  [ "$late" -ge 1 ] || fail "no queued packet delivered after the reconnect: $(cat "$work/ping")"
  stop_client TERM
  check_host_clean
  ;;
blacklist)
  start_server
  start_dnsmasq
  printf 'mode = blacklist\nbypass_ip = 198.18.3.0/24\nbypass_zone = snoop.test\n' >"$work/lists.conf"
  VPN_LISTS="$work/lists.conf" start_client client
  wait_for "\[lists\] static routes:" 100 "$work/client.log" || fail "no static routes line"
  expect_line "[client] mode: blacklist (full-tunnel + bypass routes)" "$work/client.log"
  expect_line "[lists] static routes: added=1 skipped=0 failed=0" "$work/client.log"
  ns_c ip route get 198.18.3.3 | grep -q "via 198.18.0.1 dev vc" || fail "bypass prefix not around the tunnel"
  ns_c ip route get 198.18.2.2 | grep -q "dev $TUN" || fail "198.18.2.2 not into the tunnel"
  ns_c ip route get 198.18.7.7 | grep -q "dev $TUN" || fail "198.18.7.7 around the tunnel before any answer"
  dig_snoop www.snoop.test
  wait_for "\[lists\] dns: www.snoop.test -> 198.18.7.7 direct ttl=60" 30 "$work/client.log" || fail "no dns line"
  ns_c ip route get 198.18.7.7 | grep -q "via 198.18.0.1 dev vc" || fail "snooped address not routed directly"
  # A forged answer matching no query: it reaches the client's port, but installs nothing.
  ip netns exec "$C" "$PY" -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.18.100.2", 5300))
s.settimeout(10)
print("got", len(s.recvfrom(2048)[0]), flush=True)' >"$work/forged.got" 2>&1 &
  listener=$!
  pids+=("$listener")
  sleep 0.3
  ns_s "$PY" - <<'PY' || fail "could not send the forged answer"
import socket, struct
q = b'\x04www2\x05snoop\x04test\x00'
dns = struct.pack('>HHHHHH', 0x4242, 0x8180, 1, 1, 0, 0) + q + struct.pack('>HH', 1, 1)
dns += b'\xc0\x0c' + struct.pack('>HHIH', 1, 1, 300, 4) + bytes([198, 18, 8, 8])
udp = struct.pack('>HHHH', 53, 5300, 8 + len(dns), 0) + dns
ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                 socket.inet_aton('198.18.2.2'), socket.inet_aton('198.18.100.2'))
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.sendto(ip + udp, ('198.18.100.2', 0))
PY
  wait "$listener"
  grep -q "^got " "$work/forged.got" || fail "the forged answer never reached the client: $(cat "$work/forged.got")"
  sleep 0.3
  grep -q "www2.snoop.test" "$work/client.log" && fail "a forged answer was believed"
  ns_c ip route get 198.18.8.8 | grep -q "dev $TUN" || fail "a forged answer changed the routes"
  monitor_start
  stop_client TERM
  # The lists' routes go after the server route and before the TUN: learned, then static.
  expect_monitor_order "^Deleted 0\.0\.0\.0/1 dev $TUN( |\$)" "^Deleted 128\.0\.0\.0/1 dev $TUN( |\$)" \
    "^Deleted 198\.18\.0\.1 via 198\.18\.0\.1 dev vc( |\$)" "^Deleted 198\.18\.7\.7 via 198\.18\.0\.1 dev vc( |\$)" \
    "^Deleted 198\.18\.3\.0/24 via 198\.18\.0\.1 dev vc( |\$)" "^\d+: $TUN: <(?![^>]*\bUP\b)" "^Deleted \d+: $TUN: "
  check_host_clean
  ;;
whitelist)
  start_server
  printf 'mode = whitelist\nvpn_ip = 198.18.2.0/24\n' >"$work/lists.conf"
  VPN_LISTS="$work/lists.conf" start_client client
  wait_for "\[lists\] whitelist: IPv4 full-tunnel disabled" 100 "$work/client.log" || fail "no whitelist line"
  expect_line "[client] mode: whitelist (only listed destinations via TUN)" "$work/client.log"
  expect_line "[lists] static routes: added=1 skipped=0 failed=0" "$work/client.log"
  ns_c ip route show | grep -q "^0.0.0.0/1\|^128.0.0.0/1" && fail "full-tunnel routes in whitelist mode"
  ns_c ip route get 198.18.2.2 | grep -q "dev $TUN" || fail "listed prefix not into the tunnel"
  ns_c ip route get 198.18.3.3 | grep -q "via 198.18.0.1 dev vc" || fail "unlisted address into the tunnel"
  ns_c ping -c 2 -i 0.2 -W 2 198.18.2.2 >"$work/ping" || fail "ping to a listed address: $(cat "$work/ping")"
  stop_client TERM
  check_host_clean
  ;;
server6)
  ip -n "$S" addr add fd00:198:18:1::1/64 dev vs nodad
  ip -n "$C" addr add fd00:198:18:1::2/64 dev vc nodad
  ip -n "$C" -6 route add default via fd00:198:18:1::1 dev vc
  host_state >"$work/host.before"
  server_listen="[fd00:198:18:1::1]:41678" start_server --subnet6 fd00:198:18::/64
  printf 'server=[fd00:198:18:1::1]:41678\ndesired_ip=198.18.100.2\n' >"$work/client.conf"
  split_streams=1 start_client client
  expect_tunnel "$work/client.log"
  wait_for "IPv6 full-tunnel routes added" 50 "$work/client.log" || fail "no IPv6 full-tunnel routes"
  for l in "[client] external IPv6 interface: vc" "[client] IPv6 default gateway: fd00:198:18:1::1" \
    "[client] IPv6 route to VPN server fd00:198:18:1::1 via fd00:198:18:1::1 dev vc" \
    "[client] tun=$TUN target=fd00:198:18:1::1:41678"; do
    expect_line "$l" "$work/client.log"
  done
  grep -q "^\[client\] route to VPN server" "$work/client.log" && fail "an IPv4 route to an IPv6 server"
  ns_c ip -6 route show | grep -q "^fd00:198:18:1::1 via fd00:198:18:1::1 dev vc" ||
    fail "no IPv6 host route to the server: $(ns_c ip -6 route show)"
  monitor_start
  stop_client TERM
  for l in "[client] removing default-via-TUN routes..." "[client] removing IPv6 default-via-TUN routes..." \
    "[client] removing IPv6 route to VPN server..." "[client] removing TUN interface '$TUN'"; do
    expect_line "$l" "$work/client.log"
  done
  [ "$(grep -c "^\[client\] removing " "$work/client.log")" -eq 4 ] || fail "teardown lines repeated or extra"
  expect_monitor_order "^Deleted 0\.0\.0\.0/1 dev $TUN( |\$)" "^Deleted 128\.0\.0\.0/1 dev $TUN( |\$)" \
    "^Deleted ::/1 dev $TUN( |\$)" "^Deleted 8000::/1 dev $TUN( |\$)" \
    "^Deleted fd00:198:18:1::1 via fd00:198:18:1::1 dev vc( |\$)" "^\d+: $TUN: <(?![^>]*\bUP\b)" "^Deleted \d+: $TUN: "
  check_host_clean
  ;;
stopwait)
  # Connects to 198.18.0.1 are dropped unanswered: the connect would wait for minutes.
  ns_s iptables -A INPUT -p tcp --dport 41678 -j DROP || { echo "skip: no iptables"; exit 77; }
  start_client client
  wait_for "\[client\] tun=$TUN" 50 "$work/client.log" || fail "client did not start"
  sleep 1.5
  t0=$(date +%s%N)
  kill -TERM "$client_pid"
  wait_exit "$client_pid" 50 || fail "client still waiting on the connect 5 s after SIGTERM"
  t1=$(date +%s%N)
  [ "$rc" -eq 0 ] || fail "exit $rc after SIGTERM in a pending connect"
  [ $(((t1 - t0) / 1000000)) -lt 2500 ] || fail "stop took $(((t1 - t0) / 1000000)) ms"
  check_host_clean
  # Back-off wait: refused connects, the stop request through the FIFO (no signal).
  ns_s iptables -F INPUT
  mkfifo "$work/ctl"
  start_client client2 --control "$work/ctl"
  wait_for "connect/handshake failed (rc=-1), retrying" 50 "$work/client2.log" || fail "no back-off"
  sleep 0.5
  t0=$(date +%s%N)
  echo stop >"$work/ctl"
  wait_exit "$client_pid" 50 || fail "client still backing off 5 s after the control FIFO"
  t1=$(date +%s%N)
  [ "$rc" -eq 0 ] || fail "exit $rc after the control FIFO in back-off"
  [ $(((t1 - t0) / 1000000)) -lt 2500 ] || fail "stop took $(((t1 - t0) / 1000000)) ms"
  check_host_clean
  ;;
*)
  # A dotted name is a case with arguments: exit.sigterm.full runs case_exit sigterm full.
  if declare -F "case_$case_name" >/dev/null; then
    "case_$case_name"
  elif [[ $case_name == *.* ]] && declare -F "case_${case_name%%.*}" >/dev/null; then
    IFS=. read -r -a case_args <<<"${case_name#*.}"
    "case_${case_name%%.*}" "${case_args[@]}"
  else
    echo "unknown case $case_name"
    exit 1
  fi
  ;;
esac
[ -n "${E2E_SHOW:-}" ] && cat "$work"/client*.log
echo "PASS ($case_name)"
exit 0
