#!/usr/bin/env bash
# vpn_server under crowds and floods, across three throw-away network namespaces:
#
#   ns att                        ns srv                              ns cli
#   crowd flood                   vpn_server 0.0.0.0:41678            crowd clients, mini_client
#   va 198.18.0.2/24 == veth == vs 198.18.0.1   vs2 198.18.1.1 == veth == vc 198.18.1.2/24
#                                 vpns0 198.18.96.1/20 ---- tunnel ---- vpnc0
#
# Usage: server_flood_e2e.sh CASE VPN_SERVER MINI_CLIENT CROWD
#   crowd           250 clients connecting at once are all answered; the server starts with
#                   a soft descriptor limit too low for them and raises it to the hard one
#   flood_silent    while one address floods the listening socket with silent connections
#                   as fast as the machine lets it, at least 19 of 20 real clients from
#                   another address (half of them on a slow link) are answered within 5 s;
#                   refusals take a few lines
#   flood_random    the same with flood connections that send random bytes
#   flood_sessions  flood_silent with 3000 clients up
#   slow_log        standard output and error on a full pipe nobody reads: a tunnel still
#                   comes up and answers pings during a flood, and SIGTERM ends the server
#   fdlimit         with 40 descriptors, clients holding every one left make the server
#                   pause accepting and say so; it takes a client again once they leave
# Exit 0 pass, 1 fail, 77 skipped (not root, or descriptor limits too low to run the case).
set -u
case_name=${1:?case}
server_bin=${2:?vpn_server}
mini_bin=${3:?mini_client}
crowd_bin=${4:?crowd}
. "$(dirname "$0")/e2e_common.sh"

A="e2fa_${case_name}_$$"
S="e2fs_${case_name}_$$"
C="e2fc_${case_name}_$$"
guard_netns "$A" "$S" "$C"
server_pid=

fail() {
  echo "FAIL ($case_name): $*"
  echo "--- server log (first 60 lines)"; head -60 "$work/server.log" 2>/dev/null
  echo "--- other logs"; tail -n 5 "$work"/*.out 2>/dev/null
  exit 1
}
# Not for what runs in the background: $! would be a subshell, not the program.
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# A namespace joined to ns srv by a veth: name, its interface, its address, the server's
# interface, the server's address (each a /24).
join_srv() {
  ip netns add "$1" || fail "netns $1"
  ip -n "$1" link set lo up
  ip -n "$S" link add "$4" type veth peer name "$2" netns "$1" || fail "veth $4"
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$S" addr add "$5/24" dev "$4"
  ip -n "$1" link set "$2" up
  ip -n "$S" link set "$4" up
}

ip netns add "$S" || exit 1
ip -n "$S" link set lo up
join_srv "$A" va 198.18.0.2 vs 198.18.0.1
join_srv "$C" vc 198.18.1.2 vs2 198.18.1.1
# Room for a restart's burst of clients in the backlog (older kernels default to 128).
in_ns "$S" sysctl -q -w net.core.somaxconn=4096

head -c 32 /dev/urandom >"$work/key"
chmod 600 "$work/key"
printf 'server=198.18.1.1:41678\ndesired_ip=auto\n' >"$work/client.conf"
server_args=(--listen 0.0.0.0:41678 --key "$work/key" --tun vpns0 --subnet 198.18.96.0/20)

# Runs the server with the descriptor limits given as "ulimit" options (e.g. "-Sn 200"),
# the rest of the arguments appended; its output goes to server.log unless LOG_TO says where.
start_server() {  # ulimit options, extra server options...
  local limits=$1
  shift
  # ip netns exec and bash -c both exec, so $! is the server's own PID.
  ip netns exec "$S" bash -c "ulimit $limits && exec \"\$0\" \"\$@\"" "$server_bin" "${server_args[@]}" "$@" \
    >"${LOG_TO:-$work/server.log}" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
}

wait_listening() {
  local i
  for ((i = 0; i < 50; i++)); do
    in_ns "$S" ss -Htln 'sport = :41678' | grep -q . && return 0
    sleep 0.1
  done
  fail "server not listening"
}

crowd() {  # namespace, output name, crowd arguments...: runs in the background, sets crowd_pid
  local ns=$1 out=$2
  shift 2
  ip netns exec "$ns" "$crowd_bin" "$@" >"$work/$out.out" 2>&1 &
  crowd_pid=$!
  pids+=("$crowd_pid")
}

run_mini() {  # seconds: a tunnel from ns cli in the background, sets mini_pid
  ip netns exec "$C" "$mini_bin" --conf "$work/client.conf" --key "$work/key" --tun vpnc0 --seconds "$1" \
    >"$work/mini.out" 2>&1 &
  mini_pid=$!
  pids+=("$mini_pid")
}

real_clients() {  # output name, count, every ms, wait ms, more crowd options...: from ns cli
  local out=$1 count=$2 every=$3 wait_ms=$4
  shift 4
  crowd "$C" "$out" clients --server 198.18.1.1:41678 --key "$work/key" --count "$count" --every-ms "$every" \
    --wait-ms "$wait_ms" --within-ms 5000 "$@"
}

# "crowd: answered A of N, B within W ms, slowest S ms" -> the field asked for.
answered_of() { sed -n 's/^crowd: answered \([0-9]*\) of.*/\1/p' "$1"; }
within_of() { sed -n 's/^crowd: answered [0-9]* of [0-9]*, \([0-9]*\) within.*/\1/p' "$1"; }

need_fds() {  # descriptors the case needs in one process
  local hard
  hard=$(ulimit -Hn)
  [ "$hard" = unlimited ] && return 0
  [ "$hard" -ge "$1" ] && return 0
  ulimit -n "$1" 2>/dev/null && return 0
  echo "skip: hard descriptor limit $hard, the case needs $1"
  exit 77
}

# The flood from ns att for $2 s in mode $1; 20 real clients from ns cli start 1 s into it,
# two every 300 ms: one sends its request at once, as clients do, the other 500 ms after
# connecting, as over a slow link, so it waits among the flood's connections. Passes with
# 19 of them answered within 5 s, and the refusals of the whole flood in a few lines.
flood_and_clients() {  # mode, seconds
  crowd "$A" flood flood --server 198.18.0.1:41678 --mode "$1" --seconds "$2" --open 2000
  local flood_pid=$crowd_pid
  sleep 1
  real_clients prompt 10 300 6000
  local prompt_pid=$crowd_pid
  real_clients slow 10 300 6000 --request-after-ms 500
  wait "$prompt_pid" || fail "real clients failed"
  wait "$crowd_pid" || fail "real clients failed"
  wait "$flood_pid" || fail "flood failed"
  echo "$(cat "$work/flood.out"); prompt $(cat "$work/prompt.out"); slow $(cat "$work/slow.out")"
  kill -0 "$server_pid" 2>/dev/null || fail "server died"
  local within=$(($(within_of "$work/prompt.out") + $(within_of "$work/slow.out")))
  [ "$within" -ge 19 ] || fail "only $within of 20 real clients answered within 5 s during the flood"
  stop_server
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc"
  grep -q "more refused in the last" "$work/server.log" || fail "no summary of the refusals"
  # At most 10 lines a 10-second window and one summing up the rest.
  local lines
  lines=$(grep -c "refused" "$work/server.log")
  [ "$lines" -le 40 ] || fail "the flood took $lines lines of log"
}

case $case_name in
crowd)
  need_fds 1024
  start_server "-Sn 200"
  wait_for "listening on" 50 "$work/server.log" || fail "server did not start"
  real_clients burst 250 0 15000
  wait "$crowd_pid" || fail "crowd failed"
  cat "$work/burst.out"
  [ "$(answered_of "$work/burst.out")" = 250 ] || fail "not every client of the burst was answered"
  grep -q "handshake refused" "$work/server.log" && fail "a client of the burst was refused"
  ;;
flood_silent | flood_random)
  need_fds 4096
  start_server "-n $(ulimit -Hn)"
  wait_for "listening on" 50 "$work/server.log" || fail "server did not start"
  flood_and_clients "${case_name#flood_}" 10
  ;;
flood_sessions)
  need_fds 8192
  start_server "-n 8192" --max_clients 3100 --keepalive 60,240
  wait_for "listening on" 50 "$work/server.log" || fail "server did not start"
  # Never more than 64 under way, so they never outnumber what one address may have waiting,
  # however slowly this machine runs them.
  crowd "$C" sessions clients --server 198.18.1.1:41678 --key "$work/key" --count 3000 --in-flight 64 \
    --wait-ms 50000 --hold-ms 60000
  sessions_pid=$crowd_pid
  wait_for "^crowd: answered" 600 "$work/sessions.out" || fail "3000 clients not through in 60 s"
  cat "$work/sessions.out"
  [ "$(answered_of "$work/sessions.out")" = 3000 ] || fail "not all 3000 clients are up"
  flood_and_clients silent 10
  kill "$sessions_pid"
  ;;
slow_log)
  # A reader that never reads, and its pipe filled up before the server starts.
  mkfifo "$work/log.fifo"
  sleep 120 <"$work/log.fifo" &
  pids+=("$!")
  exec 3>"$work/log.fifo"
  dd if=/dev/zero of="$work/log.fifo" bs=4096 count=4096 oflag=nonblock 2>/dev/null
  LOG_TO=/dev/fd/3 start_server "-n $(ulimit -Hn)"
  exec 3>&-
  wait_listening
  run_mini 15
  wait_for "tunnel up" 50 "$work/mini.out" || fail "no tunnel with the server's output stuck"
  crowd "$A" flood flood --server 198.18.0.1:41678 --mode random --seconds 6
  sleep 1
  in_ns "$C" ping -c 10 -i 0.2 -w 10 -W 2 198.18.96.1 >"$work/ping.out" 2>&1 ||
    fail "pings through the tunnel lost during the flood: $(tail -2 "$work/ping.out")"
  tail -1 "$work/ping.out"
  wait "$crowd_pid"
  cat "$work/flood.out"
  stop_server
  [ "$server_rc" -eq 0 ] || fail "server exit $server_rc with its output stuck"
  ;;
fdlimit)
  # 40 descriptors in all: what is left after the server's own and its reserve.
  start_server "-n 40"
  wait_for "listening on" 50 "$work/server.log" || fail "server did not start"
  grep -q "descriptor limit 40 leaves room for" "$work/server.log" || fail "no word of the small limit"
  # Four at a time, so they never outnumber what one address may have waiting.
  crowd "$C" holders clients --server 198.18.1.1:41678 --key "$work/key" --count 30 --in-flight 4 \
    --wait-ms 3000 --hold-ms 3000
  wait_for "not accepting" 50 "$work/server.log" || fail "no word of the descriptor shortage"
  wait "$crowd_pid" || fail "crowd failed"
  cat "$work/holders.out"
  held=$(answered_of "$work/holders.out")
  [ "${held:-0}" -ge 1 ] && [ "$held" -lt 30 ] || fail "$held of 30 clients answered with 40 descriptors"
  # They have left; the server drops them and then takes a new client, after what is left
  # of its pause (each try waits 2 s for the answer).
  for ((i = 0; i < 100; i++)); do
    [ "$(grep -c "dropped client 198.18.1.2" "$work/server.log")" -ge "$held" ] && break
    sleep 0.1
  done
  [ "$(grep -c "dropped client 198.18.1.2" "$work/server.log")" -ge "$held" ] || fail "clients not dropped"
  taken=0
  for try in 1 2 3; do
    run_mini 2
    wait "$mini_pid" && { taken=1; break; }
  done
  [ "$taken" = 1 ] || fail "no client taken after the others left"
  kill -0 "$server_pid" 2>/dev/null || fail "server died"
  ;;
*)
  echo "unknown case $case_name"
  exit 1
  ;;
esac
echo "PASS ($case_name)"
exit 0
