# shellcheck shell=bash
# The clean-up of a test that does not depend on the test's own exit. ctest ends a test at
# its time-out with SIGKILL to the whole process tree, so no EXIT trap runs then and the
# test's namespaces (with whatever still runs in them), its files in /run and /tmp and its
# work folder would stay. So what a test makes outside itself is written to a registry
# first, and a watcher outside the test's process tree (its own session, its parent gone,
# no descriptor of the test's) removes whatever the registry still lists once the test's
# process has gone, however it went.
#
# Sourced by tests/netns/in_netns and the e2e scripts:
#   guard_start          the registry, exported as VPN_TEST_GUARD (the test's own programs
#                        append to it: tests/netns/netns_test.h), and its watcher
#   guard_netns NAME...  namespaces: every process in them is stopped, then they are deleted
#   guard_path PATH...   files and folders (removed whole); a glob is expanded at clean-up
#   guard_cleanup        all of it now (the test's EXIT trap), then the registry itself
# Register before making: a kill in between leaves nothing. A registry line is
# "netns NAME" or "path PATH", appended in one write.

GUARD_SH=$(realpath -e "${BASH_SOURCE[0]}")
# The watcher gives up after this long without cleaning: a test still running then is in
# no ctest run, and its own EXIT trap stays in charge.
GUARD_WATCH_SECONDS=${GUARD_WATCH_SECONDS:-21600}

# The start time of process $1 (clock ticks since boot, field 22 of its stat) into
# guard_t: with the PID it names one process, never the next one to get the PID.
guard_start_time() {
  local line f
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -r -a f <<<"${line##*) }"
  guard_t=${f[19]}
}

guard_start() {
  VPN_TEST_GUARD=$(mktemp "${TMPDIR:-/tmp}/vpn_guard.XXXXXX") || { echo "guard: no registry" >&2; return 1; }
  export VPN_TEST_GUARD
  guard_start_time $$ || return 1
  # setsid -f forks, so the watcher's parent is gone at once: ctest's kill, which follows
  # parents, does not reach it; nor does it keep ctest's output pipe.
  setsid -f bash "$GUARD_SH" watch $$ "$guard_t" "$VPN_TEST_GUARD" </dev/null >/dev/null 2>&1
}

guard_netns() {
  local n
  for n in "$@"; do printf 'netns %s\n' "$n" >>"$VPN_TEST_GUARD"; done
}

guard_path() {
  local p
  for p in "$@"; do printf 'path %s\n' "$p" >>"$VPN_TEST_GUARD"; done
}

guard_cleanup() {
  if [ -n "${VPN_TEST_GUARD:-}" ]; then guard_clean "$VPN_TEST_GUARD"; fi
}

# The PIDs of every process in the namespaces given, into guard_pids.
guard_ns_pids() {
  local n
  guard_pids=()
  for n in "$@"; do
    # shellcheck disable=SC2207  # one PID per line
    guard_pids+=($(ip netns pids "$n" 2>/dev/null))
  done
}

# Stops what runs in the namespaces: SIGTERM first (a client takes its routes and files
# with it), SIGKILL to what is left after 2 s. Only PIDs the kernel lists in them right now.
guard_stop_ns() {
  local sig i
  for sig in TERM KILL; do
    guard_ns_pids "$@"
    [ ${#guard_pids[@]} -eq 0 ] && return 0
    kill -"$sig" "${guard_pids[@]}" 2>/dev/null
    kill -CONT "${guard_pids[@]}" 2>/dev/null  # a stopped process would never see the TERM
    for ((i = 0; i < 20; i++)); do
      sleep 0.1
      guard_ns_pids "$@"
      [ ${#guard_pids[@]} -eq 0 ] && return 0
    done
  done
}

# Removes the file or folder $1, or what the glob $1 matches (expanded as a glob only).
guard_remove() {
  local IFS= found had_nullglob=0
  if [[ $1 == *[*?[]* ]]; then
    shopt -q nullglob && had_nullglob=1
    shopt -s nullglob
    # shellcheck disable=SC2206  # the glob is meant
    found=($1)
    [ "$had_nullglob" -eq 1 ] || shopt -u nullglob
  else
    found=("$1")
  fi
  [ ${#found[@]} -eq 0 ] || rm -rf -- "${found[@]}"
}

# Removes what the registry $1 lists, then the registry.
guard_clean() {
  local reg=$1 kind name
  local -a nss=() paths=()
  [ -f "$reg" ] || return 0
  while read -r kind name; do
    case $kind in
      netns) [[ $name =~ ^[A-Za-z0-9_.-]+$ ]] && nss+=("$name") ;;
      # Absolute, below a folder, never climbing out of it.
      path) [[ $name == /?*/?* && $name != *..* ]] && paths+=("$name") ;;
    esac
  done <"$reg"
  if [ ${#nss[@]} -gt 0 ]; then
    guard_stop_ns "${nss[@]}"
    for name in "${nss[@]}"; do ip netns del "$name" 2>/dev/null; done
  fi
  for name in "${paths[@]}"; do guard_remove "$name"; done
  rm -f -- "$reg"
}

# The watcher: waits for process $1 (started at $2) to end, then cleans up registry $3.
guard_watch() {
  local pid=$1 start=$2 reg=$3 fd nap i
  # None of the test's descriptors: an output pipe held here would keep ctest waiting.
  for fd in "/proc/$$/fd/"*; do
    fd=${fd##*/}
    [ "$fd" -gt 2 ] && [ "$fd" -lt 255 ] && eval "exec $fd>&-"
  done
  cd / || return 1
  # read -t on a pipe nobody writes sleeps without a process per turn.
  exec {nap}<> <(:)
  for ((i = 0; i < GUARD_WATCH_SECONDS * 4; i++)); do
    if ! guard_start_time "$pid" || [ "$guard_t" != "$start" ]; then
      guard_clean "$reg"
      return 0
    fi
    read -r -t 0.25 -u "$nap" _
  done
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = watch ] && [ $# -eq 4 ]; then
  guard_watch "$2" "$3" "$4"
fi
