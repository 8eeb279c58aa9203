# Cases of client_e2e.sh (which sources this file and provides the namespaces and helpers) for
# the client's other ways to run. Each one brings the channel up against vpn_server, passes
# traffic, stops on SIGTERM with exit 0 and leaves the host as it was.
#   profile_path   --profile ARCHIVE TUN: client.conf's key=key.key picks keys/key.key although
#                  another key member comes first
#   profile_name   --profile NAME from the profile store under a temporary HOME; the TUN name is
#                  client.conf's tun_if; the archive's lists.conf makes blacklist mode
#   profile_stdin  --profile - with the TUN from VPN_TUN: the copy of standard input exists, mode
#                  0600, only while start-up reads it; a 1 MiB TCP transfer checked byte for byte
#   debug          --debug with PROF_CSV: the report on standard error with the run's scopes, the
#                  CSV (mode 0600) and the "[client] profiler csv: PATH" line
# The profiles are made with vpn_tool profile-pack (the fourth argument of client_e2e.sh).
# shellcheck shell=bash disable=SC2154,SC2034  # the variables and helpers of client_e2e.sh

# vpn_tool profile-pack into the archive $1 from the remaining options.
pack_profile() {
  local out=$1
  shift
  [ -x "$tool_bin" ] || fail "no vpn_tool given"
  "$tool_bin" profile-pack "$@" -o "$out" >"$work/pack.log" 2>&1 || fail "profile-pack: $(cat "$work/pack.log")"
}

# The client.conf of a profile: the server, the address, and the extra lines given.
profile_conf() {
  printf 'server=198.18.0.1:41678\ndesired_ip=198.18.100.2\n' >"$work/profile.conf"
  [ $# -gt 0 ] && printf '%s\n' "$@" >>"$work/profile.conf"
}

# The start of a profile run: which archive, which member, which interface.
expect_profile_lines() {  # archive as the client names it
  expect_line "[client] using profile: $1" "$work/client.log"
  expect_line "[client] key from profile: keys/key.key" "$work/client.log"
  expect_line "[client] tun=$TUN target=198.18.0.1:41678" "$work/client.log"
}

case_profile_path() {
  start_server
  profile_conf "key=key.key"
  # other.key first: falling back to the first key member would take the wrong key.
  pack_profile "$work/p.tar.gz" --conf "$work/profile.conf" --key "$work/other.key" --key "$work/key"
  run_client client --profile "$work/p.tar.gz" "$TUN"
  expect_tunnel "$work/client.log"
  expect_profile_lines "$work/p.tar.gz"
  expect_line "[client] routing lists: none" "$work/client.log"
  expect_line "[client] mode: tun packet forward (full-tunnel)" "$work/client.log"
  stop_client TERM
  expect_line "[client] exited cleanly" "$work/client.log"
  check_host_clean
}

case_profile_name() {
  start_server
  profile_conf "tun_if=$TUN"
  printf 'mode = blacklist\nbypass_ip = 198.18.3.0/24\n' >"$work/lists.conf"
  pack_profile "$work/p.tar.gz" --conf "$work/profile.conf" --key "$work/key" --lists "$work/lists.conf"
  local store="$work/home/.config/vexlon"
  (umask 077 && mkdir -p "$store/profiles") || fail "profile store"
  install -m 0600 "$work/p.tar.gz" "$store/profiles/e2e-work.tar.gz"
  echo e2e-work >"$store/active_profile"
  # The client starts in $work, where no file has that name: it is a name of the store.
  [ -e "$work/e2e-work" ] && fail "e2e-work exists in $work"
  client_wrap=(env -C "$work")
  HOME="$work/home" run_client client --profile e2e-work
  expect_tunnel "$work/client.log"
  expect_profile_lines "$store/profiles/e2e-work.tar.gz"
  expect_line "[client] mode: blacklist (full-tunnel + bypass routes)" "$work/client.log"
  expect_line "[lists] static routes: added=1 skipped=0 failed=0" "$work/client.log"
  ns_c ip route get 198.18.3.3 | grep -q "via 198.18.0.1 dev vc" || fail "bypass prefix not around the tunnel"
  ns_c ip route get 198.18.2.2 | grep -q "dev $TUN" || fail "198.18.2.2 not into the tunnel"
  stop_client TERM
  check_host_clean
}

case_profile_stdin() {
  start_server
  profile_conf
  pack_profile "$work/p.tar.gz" --conf "$work/profile.conf" --key "$work/key"
  # The client's /tmp is $work/tmp, so its copy is seen here and nothing else lands there.
  # The bind hides the real /tmp, where the build tree may live: the client is started
  # from the folder it is in, which the shell still holds as its working directory.
  mkdir "$work/tmp"
  # shellcheck disable=SC2016  # expanded by the inner shell
  client_wrap=(unshare -m --propagation private sh -c \
    'cd "${1%/*}" && mount --bind "$0" /tmp && bin="./${1##*/}" && shift && exec "$bin" "$@"' "$work/tmp")
  # Standard input is a FIFO written from here: start-up waits in its copy until the archive
  # comes. Opened after the start, so that no process but this shell holds its writing end.
  mkfifo "$work/stdin"
  client_stdin="$work/stdin" VPN_TUN=$TUN run_client client --profile -
  exec 3>"$work/stdin"
  local i copy=
  for ((i = 0; i < 50; i++)); do
    copy=$(find "$work/tmp" -maxdepth 1 -name 'zq58-profile-??????' | head -1)
    [ -n "$copy" ] && break
    sleep 0.1
  done
  [ -n "$copy" ] || fail "no copy of standard input in the client's /tmp"
  [ "$(stat -c %a "$copy")" = 600 ] || fail "copy of standard input has mode $(stat -c %a "$copy")"
  cat "$work/p.tar.gz" >&3
  exec 3>&-
  expect_tunnel "$work/client.log"
  expect_profile_lines "(stdin)"
  [ -z "$(ls -A "$work/tmp")" ] || fail "left in the client's /tmp: $(ls -A "$work/tmp")"
  head -c 1048576 /dev/urandom >"$work/blob"
  serve_file "$work/blob"
  sleep 0.3
  fetch_file "$work/got" || fail "TCP transfer failed"
  cmp -s "$work/blob" "$work/got" || fail "TCP transfer differs ($(stat -c %s "$work/got") bytes)"
  stop_client TERM
  [ -z "$(ls -A "$work/tmp")" ] || fail "left in the client's /tmp: $(ls -A "$work/tmp")"
  check_host_clean
}

case_debug() {
  start_server
  split_streams=1 PROF_CSV="$work/prof.csv" start_client client --debug
  expect_tunnel "$work/client.log"
  stop_client TERM
  expect_line "[client] debug profiler: enabled" "$work/client.log"
  expect_line "[client] exited cleanly" "$work/client.log"
  expect_line "================ PROFILER REPORT ================" "$work/client.err"
  expect_line "[client] profiler csv: $work/prof.csv" "$work/client.err"
  grep -q "PROFILER REPORT" "$work/client.log" && fail "profiler report on standard output"
  [ -f "$work/prof.csv" ] || fail "no CSV at $work/prof.csv"
  [ "$(stat -c %a "$work/prof.csv")" = 600 ] || fail "CSV has mode $(stat -c %a "$work/prof.csv")"
  head -1 "$work/prof.csv" | grep -q "^name,calls,total_ns,self_ns," || fail "CSV header: $(head -1 "$work/prof.csv")"
  # Scopes of start-up, the host, the handshake and both directions of the tunnel, in both.
  local s
  for s in client.read_conf client.parse_server_conf client.load_key_file client.open_tun client.establish \
    client.net_connect client.send_handshake client.recv_handshake_response client.parse_handshake_response \
    client.derive_session_keys client.configure_tun_after_handshake client.loop client.poll \
    client.tun_tx_batch client.tun_read client.dc_send_message client.net_send_frame client.rx_from_server \
    client.recv_frame_nonblock client.dc_endpoint_receive client.tun_write_from_server dc.encrypt_packet; do
    grep -q "^$s  *[1-9][0-9]* " "$work/client.err" || fail "no report row for $s"
    grep -q "^\"$s\",[1-9][0-9]*," "$work/prof.csv" || fail "no CSV row for $s"
  done
  check_host_clean
}
