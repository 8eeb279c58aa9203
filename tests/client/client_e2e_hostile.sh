# Cases of client_e2e.sh (which sources this file and provides the namespaces and helpers) for
# a server that misbehaves and a server under a crowd of stalled handshakes. Each one ends with
# a working tunnel (ping, a TCP transfer checked byte for byte), SIGTERM with exit 0 and the
# host as it was.
#   srv_garbage         vpn_server behind tests' fault_proxy, which sends, right after the
#   srv_oversize        server's first data frame on the first connection: bytes no frame
#   srv_type3           can start with, the header of a frame one byte too long, a frame of
#   srv_type2_1454      type 3, a type-2 frame of 1454 bytes, or closes the connection. The
#   srv_close           client drops it with its message and reconnects through the relay.
#   stalled             1000 connections from another address that send a part of a
#                       handshake frame and stall (replaced when the server drops them): the
#                       real client connects within 10 s and its tunnel carries traffic
# E2E_FAULT_PROXY and E2E_CROWD name the helper programs.
# shellcheck shell=bash disable=SC2154,SC2034  # the variables and helpers of client_e2e.sh

# The tunnel still works: pings and a transfer through it.
expect_working_tunnel() {
  ns_c ping -c 3 -i 0.3 -W 5 198.18.2.2 >"$work/ping.after" || fail "ping after recovery: $(cat "$work/ping.after")"
  head -c 262144 /dev/urandom >"$work/blob"
  serve_file "$work/blob"
  sleep 0.3
  fetch_file "$work/got" || fail "TCP transfer failed"
  cmp -s "$work/blob" "$work/got" || fail "TCP transfer differs ($(stat -c %s "$work/got") bytes)"
}

# The channel is up first; the TUN's address and routes follow it.
wait_routes() {
  wait_for "\[client\] full-tunnel routes added: " 50 "$work/client.log" || fail "no full-tunnel routes"
}

hostile_case() {  # proxy mode, the client's line (a grep pattern), the log it is in (log or err)
  [ -x "${E2E_FAULT_PROXY:-}" ] || fail "no fault_proxy (E2E_FAULT_PROXY)"
  server_listen=198.18.0.1:41679 start_server
  # ip netns exec, not ns_s: $! must be the relay, not a subshell that would leave it running.
  ip netns exec "$S" "$E2E_FAULT_PROXY" 198.18.0.1:41678 198.18.0.1:41679 "$1" --seconds 100 >"$work/proxy.log" 2>&1 &
  pids+=($!)
  wait_for "^listening on" 50 "$work/proxy.log" || fail "fault_proxy did not start: $(cat "$work/proxy.log")"
  split_streams=1 start_client client
  wait_for "\[client\] channel established\." 100 "$work/client.log" || fail "no channel"
  wait_routes
  # The echo reply is the server's first data frame; the fault comes right behind it.
  ns_c ping -c 1 -W 5 198.18.2.2 >"$work/ping" 2>&1 || fail "first ping: $(cat "$work/ping")"
  wait_for "^fault sent: $1" 50 "$work/proxy.log" || fail "the relay sent no fault: $(cat "$work/proxy.log")"
  wait_for "$2" 50 "$work/client.$3" || fail "no line '$2' in client.$3"
  # The next packet brings a new connection, relayed as it is.
  expect_working_tunnel
  [ "$(grep -c 'channel established' "$work/client.log")" -eq 2 ] || fail "not exactly one reconnect"
  stop_client TERM
  expect_line "[client] exited cleanly" "$work/client.log"
  check_host_clean
}

case_srv_garbage() { hostile_case garbage '^\[client\] bad frame stream$' err; }
case_srv_oversize() { hostile_case oversize '^\[client\] bad frame stream$' err; }
case_srv_type3() { hostile_case type3 '^\[client\] bad frame type=3 len=16$' err; }
case_srv_type2_1454() { hostile_case type2_1454 '^\[client\] bad frame type=2 len=1454$' err; }
# Whether the data frame is read before the end of the stream shows depends on the kernel's
# timing; either way the connection is dropped with its line.
case_srv_close() { hostile_case close '^\[client\] connection closed by peer$\|^\[client\] connection lost$' log; }

# Established connections to the server's port from ns net's address.
stalled_count() {
  ns_s ss -Htn state established "( sport = :41678 and src 198.18.2.1 )" | wc -l
}

case_stalled() {
  [ -x "${E2E_CROWD:-}" ] || fail "no crowd program (E2E_CROWD)"
  server_listen=0.0.0.0:41678 start_server
  ns_n ip route add 198.18.0.0/24 via 198.18.2.1
  ip netns exec "$N" "$E2E_CROWD" flood --server 198.18.2.1:41678 --mode stall --seconds 60 --open 1000 >"$work/crowd.log" 2>&1 &
  local crowd=$!
  pids+=("$crowd")
  local i n=0
  for ((i = 0; i < 150; i++)); do
    n=$(stalled_count)
    [ "$n" -ge 500 ] && break
    sleep 0.1
  done
  [ "$n" -ge 500 ] || fail "only $n stalled connections held by the server"
  split_streams=1 start_client client
  wait_for "\[client\] channel established\." 100 "$work/client.log" || fail "no channel within 10 s among $n stalled"
  wait_routes
  expect_working_tunnel
  # Still under the crowd: the server drops stalled connections in batches and the crowd
  # opens them again, so one look may fall into a gap; a few looks within 3 s may not.
  for ((i = 0; i < 30; i++)); do
    n=$(stalled_count)
    [ "$n" -ge 500 ] && break
    sleep 0.1
  done
  [ "$n" -ge 500 ] || fail "the stall ended before the client was through ($n left)"
  kill "$crowd"
  wait "$crowd" 2>/dev/null
  stop_client TERM
  check_host_clean
}
