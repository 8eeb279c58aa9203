# The status file of client_e2e.sh's set-up (which sources this file and provides the
# namespaces and helpers):
#   st_status  while connected the client keeps $dir/zq58_TUN.status (mode 0644, one JSON line)
#              naming its pid, server, address and mode; a ping makes the packet and byte counters
#              of both ways grow; vpn_tool status shows it (and --json the file itself); after
#              SIGTERM the file is gone and vpn_tool status says no client runs (exit 3); the file
#              a SIGKILLed client leaves is reported stale
# shellcheck shell=bash disable=SC2154,SC2034  # the variables and helpers of client_e2e.sh

# One field of the status file (a dotted path for the list counts), or nothing.
status_field() {  # file, field
  "$PY" - "$1" "$2" <<'PY'
import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split('.'):
    v = v[k]
print(json.dumps(v) if isinstance(v, (bool, str)) else v)
PY
}

# Waits up to $3 tenths of a second until field $2 of file $1 is at least $4.
wait_field_at_least() {
  local i v
  for ((i = 0; i < $3; i++)); do
    v=$(status_field "$1" "$2" 2>/dev/null)
    [ -n "$v" ] && [ "$v" -ge "$4" ] && return 0
    sleep 0.1
  done
  return 1
}

case_st_status() {
  [ -x "$tool_bin" ] || fail "no vpn_tool given"
  local dir=/tmp f i before
  [ -w /run ] && dir=/run
  f="$dir/zq58_$TUN.status"
  rm -f "$f"
  start_server
  split_streams=1 start_client client
  expect_tunnel "$work/client.log"
  for ((i = 0; i < 50; i++)); do [ -e "$f" ] && break; sleep 0.1; done
  [ -f "$f" ] || fail "no status file $f while connected"
  [ "$(stat -c '%a %U' "$f")" = "644 root" ] || fail "status file mode/owner: $(stat -c '%a %U' "$f")"
  [ "$(wc -l <"$f")" -eq 1 ] || fail "status file is not one line: $(cat "$f")"
  for kv in "pid=$client_pid" "tun=\"$TUN\"" 'server="198.18.0.1"' port=41678 'assigned_ip="198.18.100.2"' \
    connected=true mode='"full"' reconnects=0 lists.zones=0; do
    [ "$(status_field "$f" "${kv%%=*}")" = "${kv#*=}" ] || fail "status ${kv%%=*} is not ${kv#*=}: $(cat "$f")"
  done
  # The three pings of expect_tunnel, then five more: each way at least five more packets
  # and 5 x 84 more bytes.
  wait_field_at_least "$f" rx_packets 30 3 || fail "the first pings are not counted: $(cat "$f")"
  for k in tx_packets rx_packets tx_bytes rx_bytes; do eval "before_$k=$(status_field "$f" $k)"; done
  ns_c ping -c 5 -i 0.2 -W 2 198.18.2.2 >"$work/ping" || fail "ping: $(cat "$work/ping")"
  wait_field_at_least "$f" tx_packets 30 $((before_tx_packets + 5)) || fail "tx_packets did not grow: $(cat "$f")"
  wait_field_at_least "$f" rx_packets 30 $((before_rx_packets + 5)) || fail "rx_packets did not grow: $(cat "$f")"
  wait_field_at_least "$f" tx_bytes 30 $((before_tx_bytes + 420)) || fail "tx_bytes did not grow: $(cat "$f")"
  wait_field_at_least "$f" rx_bytes 30 $((before_rx_bytes + 420)) || fail "rx_bytes did not grow: $(cat "$f")"
  since=$(status_field "$f" connected_since)
  now=$(date +%s)
  [ "$since" -le "$now" ] && [ "$since" -gt $((now - 60)) ] || fail "connected_since $since, now $now"

  "$tool_bin" status "$TUN" >"$work/status.out" 2>"$work/status.err" || fail "vpn_tool status: exit $?"
  for l in "vpn_client on $TUN (pid $client_pid)" "  server:         198.18.0.1:41678" \
    "  addresses:      198.18.100.2" "  reconnects:     0" "  mode:           full"; do
    grep -qxF -- "$l" "$work/status.out" || fail "no line '$l' in: $(cat "$work/status.out")"
  done
  grep -qE '^  state:          connected since [0-9-]+ [0-9:]+ UTC \(' "$work/status.out" ||
    fail "no state line: $(cat "$work/status.out")"
  grep -qE '^  sent:           [0-9]+ packets, [0-9]+ bytes$' "$work/status.out" || fail "no sent line"
  [ -s "$work/status.err" ] && fail "vpn_tool status wrote to standard error: $(cat "$work/status.err")"
  # --json is the file itself (which may have been replaced once meanwhile).
  cp "$f" "$work/status.a"
  "$tool_bin" status "$TUN" --json >"$work/status.json" || fail "vpn_tool status --json: exit $?"
  cp "$f" "$work/status.b"
  cmp -s "$work/status.json" "$work/status.a" || cmp -s "$work/status.json" "$work/status.b" ||
    fail "--json differs from the file: $(cat "$work/status.json") vs $(cat "$work/status.b")"
  "$tool_bin" status >"$work/all.out" || fail "vpn_tool status without TUN: exit $?"
  grep -qxF "vpn_client on $TUN (pid $client_pid)" "$work/all.out" || fail "not listed: $(cat "$work/all.out")"

  stop_client TERM
  [ -e "$f" ] && fail "status file left after SIGTERM"
  "$tool_bin" status "$TUN" >"$work/status.out"
  rc=$?
  [ "$rc" -eq 3 ] || fail "vpn_tool status after exit: $rc, expected 3"
  expect_line "no vpn_client is running on '$TUN'" "$work/status.out"
  check_host_clean

  # A client killed outright leaves its file: never shown as running.
  split_streams=1 start_client client2
  wait_for "\[client\] channel established\." 100 "$work/client2.log" || fail "no channel the second time"
  for ((i = 0; i < 50; i++)); do [ -e "$f" ] && break; sleep 0.1; done
  [ -f "$f" ] || fail "no status file the second time"
  kill -KILL "$client_pid"
  wait_exit "$client_pid" 50 || fail "client survived SIGKILL"
  "$tool_bin" status "$TUN" >"$work/status.out" 2>"$work/status.err"
  rc=$?
  rm -f "$f"
  [ "$rc" -eq 3 ] || fail "vpn_tool status with a dead client's file: $rc, expected 3"
  grep -qF "[tool] skipping $f: stale: pid $client_pid no longer runs" "$work/status.err" ||
    fail "stale file not reported: $(cat "$work/status.err")"
}
