# Sourced by the end-to-end scripts once they have set case_name: skips (exit 77) without
# root or the ip command, makes the work directory $work, and at exit stops the processes
# listed in pids (by PID), then deletes the namespaces the script named with guard_netns
# (before making them) with whatever still runs in them, then $work; the same when ctest
# kills the script (tests/netns/guard.sh). The script defines fail MESSAGE (exits 1).

[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
command -v ip >/dev/null || { echo "skip: no ip command"; exit 77; }

# shellcheck source-path=SCRIPTDIR source=../netns/guard.sh
. "$(dirname "$0")/../netns/guard.sh"
guard_start || exit 1
work=$(mktemp -d -t vpn_e2e.XXXXXX) || exit 1
guard_path "$work"
pids=()
# Servers keep their state files in the test's own folder, never in /run.
export VPN_SERVER_STATE_DIR="$work/state"
mkdir -m 700 "$VPN_SERVER_STATE_DIR"

e2e_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  guard_cleanup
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
