# Sourced by the end-to-end scripts once they have set case_name: skips (exit 77) without
# root or the ip command, makes the work directory $work, and at exit stops the processes
# listed in pids (by PID), deletes the namespaces listed in namespaces, then $work. The
# script defines fail MESSAGE (exits 1).

[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
command -v ip >/dev/null || { echo "skip: no ip command"; exit 77; }

work=$(mktemp -d)
pids=()
namespaces=()
# Servers keep their state files in the test's own folder, never in /run.
export VPN_SERVER_STATE_DIR="$work/state"
mkdir -m 700 "$VPN_SERVER_STATE_DIR"

e2e_cleanup() {
  local p n
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for n in "${namespaces[@]}"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work"
}
trap e2e_cleanup EXIT
trap 'exit 1' INT TERM

# Waits up to $2 tenths of a second for the pattern $1 in file $3.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do
    grep -q -- "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# SIGTERM to $server_pid; fails when it still runs 10 s later. Sets server_rc.
stop_server() {
  kill -TERM "$server_pid"
  local i
  for ((i = 0; i < 100; i++)); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$server_pid" 2>/dev/null && fail "server still running 10 s after SIGTERM"
  wait "$server_pid"
  server_rc=$?
}
