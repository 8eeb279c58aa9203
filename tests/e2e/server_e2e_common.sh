# Sourced by the server's end-to-end scripts, after `set -u`, with the script's own
# arguments CASE VPN_SERVER MINI_CLIENT: the two namespaces and their veth pair of the
# drawing in server_e2e.sh, keys, a client.conf, and helpers to start and stop the server
# and the test client; e2e_common.sh adds the work folder, the EXIT trap and wait_for.
case_name=${1:?case}
server_bin=${2:?vpn_server}
mini_bin=${3:?mini_client}
. "$(dirname "$0")/e2e_common.sh"

ns_prefix=${SERVER_E2E_NS_PREFIX:-e2}  # a suite of one's own names its namespaces apart
S="${ns_prefix}s_${case_name}_$$"
C="${ns_prefix}c_${case_name}_$$"
C2="${ns_prefix}d_${case_name}_$$"
guard_netns "$S" "$C" "$C2"
server_log="$work/server.log"  # where start_server sends the next server's output

fail() {
  echo "FAIL ($case_name): $*"
  echo "--- server log"; cat "$work"/server*.log 2>/dev/null
  echo "--- client log"; cat "$work"/mini*.log 2>/dev/null
  exit 1
}
ns_s() { ip netns exec "$S" "$@"; }
ns_c() { ip netns exec "$C" "$@"; }

# A veth from ns srv (end $2, 198.18.$1.1/24) to client namespace $4 (end $3, 198.18.$1.2/24).
link_client() {
  ip -n "$S" link add "$2" type veth peer name "$3" netns "$4" || fail "veth"
  ip -n "$S" addr add "198.18.$1.1/24" dev "$2"
  ip -n "$4" addr add "198.18.$1.2/24" dev "$3"
  ip -n "$S" link set "$2" up
  ip -n "$4" link set "$3" up
}

ip netns add "$S" || exit 1
ip netns add "$C" || exit 1
ip -n "$S" link set lo up
ip -n "$C" link set lo up
link_client 0 vs vc "$C"

head -c 32 /dev/urandom >"$work/key"
head -c 32 /dev/urandom >"$work/other.key"
chmod 600 "$work/key" "$work/other.key"
printf 'server=198.18.0.1:41678\ndesired_ip=auto\n' >"$work/client.conf"

start_server() {  # extra options...
  # ip netns exec replaces itself with the program, so $! is the server's own PID.
  ip netns exec "$S" "$server_bin" --listen 198.18.0.1:41678 --key "$work/key" --tun vpns0 \
    --subnet 198.18.100.0/24 --keepalive 1,3 "$@" >"$server_log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_for "listening on" 50 "$server_log" || fail "server did not start"
}

stop_server() {  # [signal name, default TERM]
  local sig=${1:-TERM} i
  kill -"$sig" "$server_pid"
  for ((i = 0; i < 100; i++)); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$server_pid" 2>/dev/null && fail "server still running 10 s after SIG$sig"
  wait "$server_pid"
  server_rc=$?
}

run_mini() {  # log name, key, seconds: runs in the background, sets mini_pid
  ip netns exec "$C" "$mini_bin" --conf "$work/client.conf" --key "$2" --tun vpnc0 --seconds "$3" >"$work/$1.log" 2>&1 &
  mini_pid=$!
  pids+=("$mini_pid")
}

# A second client namespace on a second veth, 198.18.1.1 <-> 198.18.1.2, and its
# client2.conf asking for desired_ip $1.
second_client_ns() {
  ip netns add "$C2" || fail "netns"
  ip -n "$C2" link set lo up
  link_client 1 vs2 vc2 "$C2"
  printf 'server=198.18.1.1:41678\ndesired_ip=%s\n' "$1" >"$work/client2.conf"
}

assigned_of() { sed -n 's/.*assigned_ip=\([0-9.]*\).*/\1/p' "$1" | head -1; }
