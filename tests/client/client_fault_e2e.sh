# Fault cases of client_e2e.sh (which sources this file and provides the namespaces and
# helpers), run with CLIENT_E2E_PREFIX=f1. fault_net makes the set-up dual-stack and puts ns
# net behind the server's NAT (vpn_server --nat vo, no route back to the tunnel subnet):
#
#   ns cli  vc 198.18.0.2/24 fd00:198:18:1::2/64, both default routes via ns srv
#   ns srv  vs 198.18.0.1/24 fd00:198:18:1::1/64, vo 198.18.2.1/24 fd00:198:18:2::1/64
#   ns net  vn 198.18.2.2/24 fd00:198:18:2::2/64: a sink on port 9090 that stores what
#           each connection sends, one file per connection
#
# Every case checks: the uplink vc carried nothing but the client's connection to the server
# (iptables counters on vc, both ways, from before the start until after the exit; link-scope
# ICMPv6 aside; in blacklist mode the bypass prefixes besides; in whitelist mode nothing to or
# from the listed prefixes); ns cli as it was before the start (addresses, routes of all tables,
# rules, links), different while connected; files uploaded through the tunnel arrive byte for
# byte; no process holds the client's lock after it ended.
#
#   exit.WAY.MODE  WAY: sigterm, sigint, fifo (--control), refused (vpn_server replaced by a
#                  listener whose answer cannot be opened: the reconnect is refused), tunfail
#                  (the TUN interface deleted under the running client), tundown (its link
#                  set down under the running client: the client ends), upfail (the link
#                  cannot be set up), openfail (the TUN cannot be opened, after the server
#                  route was added); MODE: full, black, white
#   cycles         50 start/stop cycles (SIGTERM, SIGINT, FIFO in turn), an upload in each; the
#                  client's descriptors and threads the same in every cycle
#   serverkill.MODE vpn_server SIGKILLed in the middle of an upload and started again after two
#                  back-off steps: the upload's one TCP connection completes; the client holds
#                  the same descriptors and threads as before
#   linkdown.KIND  the link down for 10 s in the middle of an upload (keepalive 1,3: the client
#                  drops the silent server and connects again): drop, every packet on vs dropped
#                  in ns srv; carrier, vs set down, so that vc loses its carrier
#   loss           every 10th packet on vs dropped during an upload: it arrives, on the one
#                  connection to the server
#   v6block.MODE   no IPv6 from the server: unreachable ::/1 and 8000::/1 while connected (full,
#                  black; blacklisted IPv6 prefixes still go around the tunnel), only the listed
#                  IPv6 prefixes unreachable (white); an IPv6 connect fails at once; removed at exit,
#                  and after a SIGKILL by vpn_tool cleanup (the journal lists them)
# shellcheck shell=bash disable=SC2154,SC2034  # the variables and helpers of client_e2e.sh

fault_net() {
  ip -n "$S" addr add fd00:198:18:1::1/64 dev vs nodad
  ip -n "$C" addr add fd00:198:18:1::2/64 dev vc nodad
  ip -n "$S" addr add fd00:198:18:2::1/64 dev vo nodad
  ip -n "$N" addr add fd00:198:18:2::2/64 dev vn nodad
  ip -n "$C" -6 route add default via fd00:198:18:1::1 dev vc
  # Only the server's NAT brings answers back from ns net.
  ip -n "$N" route del 198.18.100.0/24
  ns_s sysctl -q -w net.ipv6.conf.all.forwarding=1
  host_state >"$work/host.before"
}

# The lists of a mode: blacklist bypasses 198.18.3.0/24 and fd00:198:18:3::/64, whitelist
# sends only ns net's prefixes into the tunnel.
fault_lists() {  # mode
  case $1 in
  black) printf 'mode = blacklist\nbypass_ip = 198.18.3.0/24\nbypass_ip = fd00:198:18:3::/64\n' >"$work/lists.conf" ;;
  white) printf 'mode = whitelist\nvpn_ip = 198.18.2.0/24\nvpn_ip = fd00:198:18:2::/64\n' >"$work/lists.conf" ;;
  *) return 0 ;;
  esac
  export VPN_LISTS="$work/lists.conf"
}

# Counters on the uplink. Each chain ends in a rule with the comment f1leak (whitelist: the
# listed prefixes hit it); the test fails when any of them counted a packet.
capture_start() {  # mode
  local t v
  for t in iptables ip6tables; do
    if ! ns_c "$t" -N F1UP_O || ! ns_c "$t" -N F1UP_I; then fail "$t in ns cli"; fi
    ns_c "$t" -A OUTPUT -o vc -j F1UP_O
    ns_c "$t" -A INPUT -i vc -j F1UP_I
  done
  ns_c iptables -A F1UP_O -d 198.18.0.1/32 -p tcp --dport 41678 -j RETURN
  ns_c iptables -A F1UP_I -s 198.18.0.1/32 -p tcp --sport 41678 -j RETURN
  # Neighbour discovery and multicast listener reports never leave the link.
  for v in O I; do
    ns_c ip6tables -A "F1UP_$v" -p ipv6-icmp -m hl --hl-eq 255 -j RETURN
    ns_c ip6tables -A "F1UP_$v" -d ff02::/16 -j RETURN
  done
  case $1 in
  black)
    ns_c iptables -A F1UP_O -d 198.18.3.0/24 -j RETURN
    ns_c iptables -A F1UP_I -s 198.18.3.0/24 -j RETURN
    ns_c ip6tables -A F1UP_O -d fd00:198:18:3::/64 -j RETURN
    ns_c ip6tables -A F1UP_I -s fd00:198:18:3::/64 -j RETURN
    ;;
  white)
    ns_c iptables -A F1UP_O -d 198.18.2.0/24 -m comment --comment f1leak
    ns_c iptables -A F1UP_I -s 198.18.2.0/24 -m comment --comment f1leak
    ns_c ip6tables -A F1UP_O -d fd00:198:18:2::/64 -m comment --comment f1leak
    ns_c ip6tables -A F1UP_I -s fd00:198:18:2::/64 -m comment --comment f1leak
    for t in iptables ip6tables; do ns_c "$t" -A F1UP_O -j RETURN; ns_c "$t" -A F1UP_I -j RETURN; done
    ;;
  esac
  for t in iptables ip6tables; do
    ns_c "$t" -A F1UP_O -m comment --comment f1leak
    ns_c "$t" -A F1UP_I -m comment --comment f1leak
  done
}
capture_check() {
  local t n=0 c
  for t in iptables ip6tables; do
    c=$(ns_c "$t" -L F1UP_O -nvx; ns_c "$t" -L F1UP_I -nvx)
    n=$((n + $(awk '/f1leak/ { s += $1 } END { print s + 0 }' <<<"$c")))
    printf '%s\n%s\n' "$t" "$c" >>"$work/capture.txt"
  done
  [ "$n" -eq 0 ] || fail "the uplink carried $n packets besides the client's connection: $(cat "$work/capture.txt")"
}

# Nobody holds the client's lock.
lock_free() {
  flock -n -x "/run/zq58_$TUN.lock" true || fail "the lock on $TUN is still held"
}

# ns net's sink: stores connection i in $work/sink.i and answers "ok" when its sender is done.
sink_start() {  # connections to take
  ip netns exec "$N" "$PY" - "$work/sink" "$1" <<'PY' >"$work/sink.log" 2>&1 &
import socket, sys
out, n = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('::', 9090))
s.listen(8)
s.settimeout(300)
print('listening', flush=True)
for i in range(1, n + 1):
    c, a = s.accept()
    c.settimeout(120)
    with open('%s.%d' % (out, i), 'wb') as f:
        while True:
            b = c.recv(65536)
            if not b:
                break
            f.write(b)
    c.sendall(b'ok')
    c.close()
    print('got', i, a[0], flush=True)
PY
  pids+=($!)
  wait_for "listening" 50 "$work/sink.log" || fail "sink did not start"
}

# From ns cli, the file ($1) to the sink at the address $2. With a FIFO as third argument the
# uploader sends a quarter, prints "quarter", and sends the rest once a line is written to it.
UPLOAD_PY='
import socket, sys
data = open(sys.argv[1], "rb").read()
fifo = sys.argv[3] if len(sys.argv) > 3 else None
s = socket.create_connection((sys.argv[2], 9090), timeout=120)
first = len(data) // 4 if fifo else len(data)
s.sendall(data[:first])
if fifo:
    print("quarter", flush=True)
    open(fifo).readline()
s.sendall(data[first:])
s.shutdown(socket.SHUT_WR)
print("done", s.recv(16).decode(), flush=True)
'
upload() { ns_c "$PY" -c "$UPLOAD_PY" "$@"; }
sinks=0
# An upload of $1 bytes of random data to $2 that must arrive whole, as the sink's next file.
upload_check() {  # size, address
  sinks=$((sinks + 1))
  head -c "$1" /dev/urandom >"$work/up.$sinks"
  upload "$work/up.$sinks" "$2" >"$work/upload.$sinks.log" 2>&1 || fail "upload to $2: $(cat "$work/upload.$sinks.log")"
  sink_same "$sinks"
}
sink_same() {  # number
  wait_for "^got $1 " 100 "$work/sink.log" || fail "sink did not finish connection $1: $(cat "$work/sink.log")"
  cmp -s "$work/up.$1" "$work/sink.$1" || fail "upload $1 differs ($(stat -c %s "$work/sink.$1") bytes arrived)"
}

# Starts vpn_server with NAT to ns net (and the IPv6 pool unless given "no6").
fault_server() {  # [no6] extra options...
  local six=(--subnet6 fd00:198:18::/64)
  [ "${1:-}" = no6 ] && { six=(); shift; }
  start_server --nat vo "${six[@]}" "$@"
}

# Waits for the channel and the routes of the mode.
expect_connected() {  # mode, log
  wait_for "\[client\] channel established\." 100 "$2" || fail "no channel"
  case $1 in
  white) wait_for "\[lists\] whitelist: IPv4 full-tunnel disabled" 50 "$2" || fail "no whitelist line" ;;
  *) wait_for "\[client\] IPv6 full-tunnel routes added: \|IPv6 blocked" 50 "$2" || fail "no IPv6 full-tunnel line" ;;
  esac
  check_host_changed
}

# An ip command in front of the real one ($real) in the client's PATH: the shell code given
# runs first, with the command's arguments in "$@".
fake_ip() {  # shell code
  mkdir -p "$work/bin"
  # shellcheck disable=SC2016  # expanded by the wrapper
  printf '#!/bin/bash\nreal=%q\n%s\nexec "$real" "$@"\n' "$(command -v ip)" "$1" >"$work/bin/ip"
  chmod +x "$work/bin/ip"
}

case_exit() {  # way, mode
  local way=$1 mode=$2 args=()
  fault_net
  fault_lists "$mode"
  capture_start "$mode"
  case $way in
  upfail | openfail)
    if [ "$way" = upfail ]; then
      fake_ip "[ \"\$*\" = 'link set $TUN up' ] && exit 2"
      msg="[client] failed to bring up TUN"
    else
      # The device node covered in the client's own mount namespace once the server route is
      # there; uncovered again for the teardown's "ip tuntap del", which needs it.
      fake_ip "case \"\$*\" in
'route add 198.18.0.1 via 198.18.0.1 dev vc') \"\$real\" \"\$@\"; rc=\$?; mount --bind /dev/null /dev/net/tun; exit \$rc ;;
'tuntap del dev $TUN mode tun') umount /dev/net/tun ;;
esac"
      client_wrap=(unshare -m --propagation private)
      msg="failed to open TUN '$TUN' for I/O"
    fi
    fault_server
    PATH="$work/bin:$PATH" start_client client
    wait_exit "$client_pid" 100 || fail "client still running after a failed start"
    [ "$rc" -eq 1 ] || fail "client exit $rc after a failed start, expected 1"
    expect_line "$msg" "$work/client.log"
    expect_line "[client] removing TUN interface '$TUN'" "$work/client.log"
    [ "$way" = openfail ] && expect_line "[client] removing route to VPN server..." "$work/client.log"
    ;;
  *)
    fault_server
    sink_start 3
    if [ "$way" = fifo ]; then
      mkfifo "$work/ctl"
      args=(--control "$work/ctl")
    fi
    start_client client "${args[@]}"
    expect_connected "$mode" "$work/client.log"
    upload_check 1048576 198.18.2.2
    upload_check 262144 fd00:198:18:2::2
    case $way in
    sigterm) stop_client TERM ;;
    sigint) stop_client INT ;;
    fifo)
      echo stop >"$work/ctl"
      wait_exit "$client_pid" 50 || fail "client still running 5 s after the control FIFO"
      [ "$rc" -eq 0 ] || fail "client exit $rc after the control FIFO"
      ;;
    refused)
      kill -TERM "$server_pid"
      wait_exit "$server_pid" 100 || fail "server still running 10 s after SIGTERM"
      refusing_server
      # Traffic for the tunnel makes the client connect again, to the refusing listener.
      ns_c ping -c 1 -W 1 198.18.2.2 >/dev/null 2>&1
      wait_exit "$client_pid" 100 || fail "client still running after a refused handshake"
      [ "$rc" -eq 0 ] || fail "client exit $rc after a refused handshake, expected 0"
      grep -q '^\[client\] handshake response rejected: ' "$work/client.log" || fail "no rejection line"
      ;;
    tunfail)
      ns_c ip link del "$TUN" || fail "could not delete $TUN"
      wait_exit "$client_pid" 50 || fail "client still running 5 s after its TUN was deleted"
      [ "$rc" -eq 0 ] || fail "client exit $rc after its TUN was deleted, expected 0"
      grep -q '^\[client\] TUN \(interface\|read\) error$' "$work/client.log" || fail "no TUN error line"
      ;;
    tundown)
      # The kernel drops the tunnel's routes with the link: the client ends rather than
      # let traffic leave beside the tunnel.
      ns_c ip link set "$TUN" down || fail "could not set $TUN down"
      wait_exit "$client_pid" 50 || fail "client still running 5 s after its TUN went down"
      [ "$rc" -eq 0 ] || fail "client exit $rc after its TUN went down, expected 0"
      grep -q '^\[client\] TUN interface error$' "$work/client.log" || fail "no TUN error line"
      ;;
    esac
    expect_line "[client] exited cleanly" "$work/client.log"
    ;;
  esac
  lock_free
  check_host_clean
  capture_check
}

# The client's descriptors (by kind) and thread count.
proc_shape() {  # pid
  local f
  for f in /proc/"$1"/fd/*; do readlink "$f"; done | sed -E 's/:\[[0-9]+\]$//' | sort | tr '\n' ' '
  echo "threads=$(find /proc/"$1"/task -mindepth 1 -maxdepth 1 | wc -l)"
}

# The descriptors a process started like the client (run_client) holds from the start.
inherited_fds() {
  ip netns exec "$C" find /proc/self/fd -mindepth 1 -fprintf "$work/inherited" '%l\n' </dev/null >"$work/find.log" 2>&1
  # find's own: the directory it reads, its output file, its working directory.
  grep -vxF -e "$PWD" "$work/inherited" | grep -v "^/proc/\|/inherited$" | sed -E 's/:\[[0-9]+\]$//; s|/find\.log$|/client.log|'
}

case_cycles() {
  fault_net
  capture_start full
  fault_server
  sink_start 50
  mkfifo "$work/ctl"
  local i shape first=
  for ((i = 1; i <= 50; i++)); do
    start_client client --control "$work/ctl"
    expect_connected full "$work/client.log"
    flock -n -x "/run/zq58_$TUN.lock" true && fail "cycle $i: the running client holds no lock"
    shape=$(proc_shape "$client_pid")
    if [ -z "$first" ]; then
      first=$shape
      # Exactly what a process started the same way inherits, and the lock, the route journal, the TUN, the
      # server connection and the control FIFO; one thread besides the main one (the FIFO's).
      local want
      want=$({ inherited_fds; printf '%s\n' "/run/zq58_$TUN.lock" "/run/zq58_$TUN.journal" /dev/net/tun socket "$work/ctl"; } |
        sort | tr '\n' ' ')
      # ThreadSanitizer's runtime keeps a thread of its own in the process.
      local threads=2
      ldd "$client_bin" 2>/dev/null | grep -q libtsan && threads=3
      [ "$first" = "${want}threads=$threads" ] ||
        fail "cycle 1: descriptors and threads $first, expected ${want}threads=$threads"
    fi
    [ "$shape" = "$first" ] || fail "cycle $i: descriptors and threads $shape, cycle 1 had $first"
    upload_check 65536 198.18.2.2
    case $((i % 3)) in
    0) stop_client TERM ;;
    1) stop_client INT ;;
    2)
      echo stop >"$work/ctl"
      wait_exit "$client_pid" 50 || fail "cycle $i: client still running 5 s after the control FIFO"
      [ "$rc" -eq 0 ] || fail "cycle $i: exit $rc after the control FIFO"
      ;;
    esac
    expect_line "[client] exited cleanly" "$work/client.log"
    lock_free
    check_host_clean
  done
  capture_check
}

# An upload paused after a quarter; $1 is run then, and the rest sent at once.
upload_across() {  # command
  head -c 4194304 /dev/urandom >"$work/up.1"
  mkfifo "$work/go"
  ip netns exec "$C" "$PY" -c "$UPLOAD_PY" "$work/up.1" 198.18.2.2 "$work/go" >"$work/upload.1.log" 2>&1 &
  upload_pid=$!
  pids+=("$upload_pid")
  wait_for "^quarter" 100 "$work/upload.1.log" || fail "upload did not start: $(cat "$work/upload.1.log")"
  "$@"
  echo go >"$work/go"
}

case_serverkill() {  # mode
  local mode=$1
  fault_net
  fault_lists "$mode"
  capture_start "$mode"
  fault_server
  sink_start 1
  split_streams=1 start_client client
  expect_connected "$mode" "$work/client.log"
  local shape
  shape=$(proc_shape "$client_pid")
  # shellcheck disable=SC2317  # run by upload_across
  kill_server() { kill -KILL "$server_pid"; wait_exit "$server_pid" 50 || fail "server survived SIGKILL"; }
  upload_across kill_server
  wait_for "\[client\] reconnect failed, retrying in 2 s" 150 "$work/client.err" || fail "no back-off"
  expect_line "[client] reconnect failed, retrying in 1 s" "$work/client.err"
  fault_server
  wait_exit "$upload_pid" 600 || fail "upload not finished 60 s after the restart"
  [ "$rc" -eq 0 ] || fail "upload failed: $(cat "$work/upload.1.log")"
  sink_same 1
  [ "$(grep -c '^got ' "$work/sink.log")" -eq 1 ] || fail "the upload took more than one connection"
  [ "$(grep -c 'channel established' "$work/client.log")" -eq 2 ] || fail "not exactly one reconnect"
  # Nothing of the lost connection is left in the client.
  [ "$(proc_shape "$client_pid")" = "$shape" ] || fail "after the reconnect $(proc_shape "$client_pid"), before $shape"
  stop_client TERM
  lock_free
  check_host_clean
  capture_check
}

# vs in ns srv: its packets dropped both ways (extra match options select which).
uplink_drop() {  # -I or -D, extra match options...
  local op=$1 t
  shift
  for t in iptables ip6tables; do
    ns_s "$t" -t raw "$op" PREROUTING -i vs "$@" -j DROP
    ns_s "$t" -t raw "$op" OUTPUT -o vs "$@" -j DROP
  done
}

case_linkdown() {  # drop (every packet on vs dropped) or carrier (vs down: vc has no carrier)
  local kind=$1
  fault_net
  capture_start full
  fault_server --keepalive 1,3
  sink_start 1
  split_streams=1 start_client client
  expect_connected full "$work/client.log"
  # shellcheck disable=SC2317  # run by upload_across
  link_down() { if [ "$kind" = drop ]; then uplink_drop -I; else ip -n "$S" link set vs down; fi; }
  upload_across link_down
  wait_for "\[client\] idle timeout: " 100 "$work/client.log" || fail "no idle drop while the link is down"
  sleep 10
  if [ "$kind" = drop ]; then uplink_drop -D; else ip -n "$S" link set vs up; fi
  wait_exit "$upload_pid" 900 || fail "upload not finished 90 s after the link came back"
  [ "$rc" -eq 0 ] || fail "upload failed: $(cat "$work/upload.1.log")"
  sink_same 1
  [ "$(grep -c 'channel established' "$work/client.log")" -ge 2 ] || fail "no reconnect after the outage"
  stop_client TERM
  lock_free
  check_host_clean
  capture_check
}

case_loss() {
  fault_net
  capture_start full
  fault_server
  sink_start 1
  start_client client
  expect_connected full "$work/client.log"
  uplink_drop -I -m statistic --mode nth --every 10 --packet 0
  upload_check 4194304 198.18.2.2
  dropped=$(ns_s iptables -t raw -L PREROUTING -nvx | awk '/statistic/ { s += $1 } END { print s + 0 }')
  uplink_drop -D -m statistic --mode nth --every 10 --packet 0
  [ "$dropped" -gt 0 ] || fail "no packet was dropped"
  # Loss slows the server connection down but never costs it.
  [ "$(grep -c 'channel established' "$work/client.log")" -eq 1 ] || fail "the connection was dropped under loss"
  stop_client TERM
  lock_free
  check_host_clean
  capture_check
}

case_v6block() {  # mode: full, black or white
  local mode=$1 blocked=("unreachable ::/1 " "unreachable 8000::/1 ")
  fault_net
  fault_lists "$mode"
  capture_start "$mode"
  fault_server no6
  sink_start 1
  start_client client
  expect_connected "$mode" "$work/client.log"
  if [ "$mode" = white ]; then
    # The listed IPv6 prefix alone, which would otherwise leave through the uplink.
    blocked=("unreachable fd00:198:18:2::/64 ")
    grep -q "IPv6 blocked" "$work/client.log" && fail "IPv6 blocked in whitelist mode"
  else
    expect_line "[client] no IPv6 from the server: IPv6 blocked with unreachable ::/1 and 8000::/1" "$work/client.log"
  fi
  routes6=$(ns_c ip -6 route show)
  for r in "${blocked[@]}"; do
    grep -q "^$r" <<<"$routes6" || fail "no route '$r': $routes6"
  done
  # Refused at once by the local route, not after a time-out.
  ns_c "$PY" - <<'PY' >"$work/v6connect" 2>&1 || fail "IPv6 connect: $(cat "$work/v6connect")"
import errno, socket, sys, time
t = time.monotonic()
try:
    socket.create_connection(('fd00:198:18:2::2', 9090), timeout=10)
    sys.exit('connected outside the tunnel')
except OSError as e:
    if e.errno not in (errno.EHOSTUNREACH, errno.ENETUNREACH):
        sys.exit('errno %s after %.1f s' % (e.errno, time.monotonic() - t))
PY
  if [ "$mode" = black ]; then
    ns_c ip -6 route get fd00:198:18:3::3 | grep -q "via fd00:198:18:1::1 dev vc" ||
      fail "IPv6 bypass prefix not around the tunnel: $(ns_c ip -6 route get fd00:198:18:3::3)"
  fi
  upload_check 1048576 198.18.2.2
  stop_client TERM
  [ "$mode" = white ] || expect_line "[client] removing IPv6 unreachable routes..." "$work/client.log"
  lock_free
  check_host_clean
  capture_check
  # The unreachable routes have no device, so they outlive a killed client: its journal
  # lists them and vpn_tool cleanup removes them.
  start_client client2
  expect_connected "$mode" "$work/client2.log"
  kill -KILL "$client_pid"
  wait_exit "$client_pid" 50 || fail "client survived SIGKILL"
  grep -q "^${blocked[0]}" <<<"$(ns_c ip -6 route show)" || fail "no '${blocked[0]}' after SIGKILL"
  ns_c "$tool_bin" cleanup "$TUN" >"$work/cleanup.out" 2>&1 || fail "vpn_tool cleanup: $(cat "$work/cleanup.out")"
  check_host_clean
}
