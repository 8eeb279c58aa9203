# Cases of client_e2e.sh (which sources this file and provides the namespaces and helpers) for
# DNS through the tunnel: vpn_server --dns names a resolver behind it (198.18.2.53 in ns net)
# and the client runs with apply_dns=yes. Each case runs the client and its queries in a mount
# namespace of ns cli with an /etc of its own (an overlay, so that the client can replace
# /etc/resolv.conf there by rename, which a file bind-mounted over it would refuse with
# EBUSY, as /etc/netns/NAME does) and an empty /run (lock and backup).
#   dns_file        whitelist mode, the resolver by resolv.conf: the file the client writes and its
#                   backup (0600), the host route into the TUN, a query by name answered through
#                   the tunnel whose answer for a vpn_domain becomes a route; after SIGTERM the
#                   original resolv.conf byte for byte with its mode; SIGKILL, then the next start
#                   restores it from the backup before it sets its own (after another SIGKILL,
#                   vpn_tool cleanup does); the host as before
#   dns_link        /etc/resolv.conf a symbolic link: replaced, never written through, and the link
#                   itself back at exit; an IPv6 server without IPv6 on the TUN is left out
#   dns_resolvectl  a resolver manager (a listening socket where systemd-resolved answers and a
#                   resolvectl stand-in that records its calls): dns and domain ~. for the TUN,
#                   resolv.conf untouched, revert at exit and, after SIGKILL, at the next start
#   dns_flood       10000 distinct addresses answered for a listed domain, each to a real query
#                   through the tunnel: the DNS-learned table stays at its 4096 slots, the kernel
#                   never holds more of these routes, all gone at exit; a 1 MiB transfer meanwhile
# Run them with CLIENT_E2E_PREFIX=dn (CMake does), so that every name they make starts with dn.
# shellcheck shell=bash disable=SC2154,SC2034  # the variables and helpers of client_e2e.sh

DNS_IP=198.18.2.53
ORIGINAL_RESOLV=$'# dn: the resolver of the local network\nnameserver 198.18.0.1\noptions timeout:1 attempts:1\n'

# The private /etc and /run: a process holds the mount namespace, ns_m runs in it (and in ns
# cli), and the client runs in it through client_wrap.
private_etc() {
  mkdir -p "$work/etc.up" "$work/etc.work"
  # shellcheck disable=SC2016  # expanded by the inner shell
  ip netns exec "$C" unshare -m --propagation private /bin/sh -c '
    mount -t overlay dn_etc -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc &&
    mount -t tmpfs -o mode=0755 dn_run /run && echo ready && exec sleep 3600' sh "$work/etc.up" "$work/etc.work" \
    >"$work/holder.log" 2>&1 &
  holder=$!
  pids+=("$holder")
  if ! wait_for ready 50 "$work/holder.log"; then
    # A kernel without overlayfs in namespaces: the case cannot be made here.
    kill -0 "$holder" 2>/dev/null || { echo "skip: no private /etc: $(cat "$work/holder.log")"; exit 77; }
    fail "no private /etc: $(cat "$work/holder.log")"
  fi
  # Nothing below may ever write the machine's own /etc.
  [ "$(ns_m findmnt -n -o FSTYPE /etc)" = overlay ] || fail "/etc of the test is not private"
  client_wrap=(nsenter -t "$holder" -m -- env "PATH=$work/bin:$PATH")
  mkdir -p "$work/bin"
}
ns_m() { nsenter -t "$holder" -m -n -- "$@"; }

set_original_resolv() {  # mode
  # shellcheck disable=SC2016  # expanded by the inner shell
  ns_m /bin/sh -c 'rm -f /etc/resolv.conf && printf "%s" "$1" >/etc/resolv.conf && chmod "$2" /etc/resolv.conf' \
    sh "$ORIGINAL_RESOLV" "$1" || fail "cannot write the test's resolv.conf"
}
# The original resolv.conf, byte for byte, with its mode.
expect_original_resolv() {  # mode
  [ "$(ns_m stat -c '%F %a' /etc/resolv.conf)" = "regular file $1" ] ||
    fail "resolv.conf is now: $(ns_m stat -c '%F %a' /etc/resolv.conf)"
  ns_m cat /etc/resolv.conf >"$work/resolv.now"
  printf '%s' "$ORIGINAL_RESOLV" | cmp -s - "$work/resolv.now" || fail "resolv.conf not restored: $(cat "$work/resolv.now")"
}
# What the client writes for the servers given.
expect_client_resolv() {  # servers...
  local want s
  want="# vpn_client: DNS through the tunnel on $TUN; the original file comes back when the client stops"$'\n'
  for s in "$@"; do want+="nameserver $s"$'\n'; done
  [ "$(ns_m stat -c '%F %a' /etc/resolv.conf)" = "regular file 644" ] ||
    fail "client's resolv.conf: $(ns_m stat -c '%F %a' /etc/resolv.conf)"
  ns_m cat /etc/resolv.conf >"$work/resolv.now"
  printf '%s' "$want" | cmp -s - "$work/resolv.now" || fail "resolv.conf while connected: $(cat "$work/resolv.now")"
}
backup_path() { echo "/run/zq58_$TUN.resolv.conf"; }

start_resolver() {  # dnsmasq at 198.18.2.53 in ns net, every query logged
  ip -n "$N" addr add "$DNS_IP/24" dev vn
  ip netns exec "$N" dnsmasq --no-resolv --no-hosts --no-daemon --port=53 --listen-address="$DNS_IP" \
    --bind-interfaces --user=root --pid-file="$work/dnsmasq.pid" --address=/listed.test/198.18.7.7 \
    --address=/www.listed.test/198.18.7.9 --address=/other.test/198.18.7.8 --log-queries --log-facility=- >"$work/dnsmasq.log" 2>&1 &
  pids+=($!)
  wait_for "started" 50 "$work/dnsmasq.log" || fail "dnsmasq did not start: $(cat "$work/dnsmasq.log")"
}

# A name looked up as programs do (through /etc/resolv.conf) in the private namespace.
lookup() {  # name; prints the first address
  local i out
  for ((i = 0; i < 10; i++)); do
    out=$(ns_m getent ahostsv4 "$1" | awk 'NR == 1 { print $1 }') && [ -n "$out" ] && break
    sleep 0.2
  done
  echo "$out"
}

# A run (log name) that set DNS and was SIGKILLed: resolv.conf stays the client's, with its backup.
killed_with_dns() {
  VPN_LISTS="$work/lists.conf" start_client "$1"
  wait_for "\[client\] DNS: " 100 "$work/$1.log" || fail "no DNS line ($1)"
  kill -KILL "$client_pid"
  wait_exit "$client_pid" 50 || fail "client survived SIGKILL"
  expect_client_resolv "$DNS_IP"
  ns_m test -f "$(backup_path)" || fail "no backup after SIGKILL"
}

case_dns_file() {
  private_etc
  start_resolver
  start_server --dns "$DNS_IP"
  grep -q "dns $DNS_IP)" "$server_log" || fail "server does not say it offers $DNS_IP: $(cat "$server_log")"
  set_original_resolv 640
  host_state >"$work/host.before"
  printf 'apply_dns=yes\n' >>"$work/client.conf"
  printf 'mode = whitelist\nvpn_domain = listed.test\n' >"$work/lists.conf"
  VPN_LISTS="$work/lists.conf" start_client client
  local line
  line="[client] DNS: $DNS_IP in /etc/resolv.conf (the original kept in $(backup_path))"
  wait_for "\[client\] DNS: " 100 "$work/client.log" || fail "no DNS line"
  expect_line "$line" "$work/client.log"
  expect_client_resolv "$DNS_IP"
  [ "$(ns_m stat -c %a "$(backup_path)")" = 600 ] || fail "backup mode $(ns_m stat -c %a "$(backup_path)")"
  ns_c ip route show "$DNS_IP" | grep -q "^$DNS_IP dev $TUN" || fail "no host route of $DNS_IP into the TUN"
  # (The lists' resolver asks for listed.test itself meanwhile, which answers 198.18.7.7.)
  ns_c ip route get 198.18.7.9 | grep -q "dev $TUN" && fail "198.18.7.9 in the tunnel before any answer"
  # The query goes by name through the tunnel; its answer teaches the lists a route.
  [ "$(lookup www.listed.test)" = 198.18.7.9 ] || fail "www.listed.test not resolved: $(cat "$work/dnsmasq.log")"
  # dnsmasq writes its log lines after its answers.
  wait_for "query\[A\] www.listed.test from 198.18.100.2" 50 "$work/dnsmasq.log" ||
    fail "the query did not come through the tunnel: $(cat "$work/dnsmasq.log")"
  wait_for "\[lists\] dns: www.listed.test -> 198.18.7.9 vpn ttl=" 30 "$work/client.log" || fail "no dns line"
  ns_c ip route get 198.18.7.9 | grep -q "dev $TUN" || fail "the answer did not become a route into the TUN"
  [ "$(lookup www.other.test)" = 198.18.7.8 ] || fail "www.other.test not resolved"
  grep -q "other.test" "$work/client.log" && fail "an unlisted name became a route"
  stop_client TERM
  expect_line "[client] restoring DNS settings..." "$work/client.log"
  expect_line "[client] removing routes to DNS servers..." "$work/client.log"
  [ "$(grep -c "^\[client\] restoring DNS" "$work/client.log")" -eq 1 ] || fail "DNS restored twice"
  expect_original_resolv 640
  ns_m test -e "$(backup_path)" && fail "backup left after a clean stop"
  check_host_clean

  # SIGKILL: resolv.conf stays the client's until the next start puts the original back.
  killed_with_dns client2
  VPN_LISTS="$work/lists.conf" start_client client3
  wait_for "\[client\] DNS: " 100 "$work/client3.log" || fail "no DNS line (third run)"
  expect_line "[client] restored /etc/resolv.conf from the backup of an earlier run ($(backup_path))" \
    "$work/client3.log"
  [ "$(grep -n 'restored /etc/resolv.conf' "$work/client3.log" | cut -d: -f1)" -lt \
    "$(grep -n 'removing stale TUN' "$work/client3.log" | cut -d: -f1)" ] || fail "restored after the stale TUN went"
  expect_line "$line" "$work/client3.log"
  [ "$(lookup www.listed.test)" = 198.18.7.9 ] || fail "no lookup after the restart"
  stop_client TERM
  expect_original_resolv 640
  ns_m test -e "$(backup_path)" && fail "backup left after the third run"
  check_host_clean

  # SIGKILL again, and vpn_tool cleanup for a user who will not start the client again.
  killed_with_dns client4
  ns_m "$tool_bin" cleanup "$TUN" >"$work/cleanup.out" 2>&1 || fail "vpn_tool cleanup: $(cat "$work/cleanup.out")"
  expect_line "restored /etc/resolv.conf from the backup of '$TUN'" "$work/cleanup.out"
  expect_original_resolv 640
  ns_m test -e "$(backup_path)" && fail "backup left after vpn_tool cleanup"
  check_host_clean
}

case_dns_link() {
  private_etc
  start_resolver
  # Without --subnet6 the TUN has no IPv6 address: the IPv6 server would be unreachable.
  start_server --dns "$DNS_IP,fd00:198:18:2::53"
  ns_m /bin/sh -c 'printf "nameserver 198.18.0.1\n" >/etc/dn-target.conf && rm -f /etc/resolv.conf &&
    ln -s dn-target.conf /etc/resolv.conf' || fail "cannot make the link"
  host_state >"$work/host.before"
  printf 'apply_dns = yes   # keep DNS in the tunnel\n' >>"$work/client.conf"
  start_client client
  expect_tunnel "$work/client.log"
  wait_for "\[client\] DNS: " 100 "$work/client.log" || fail "no DNS line"
  expect_line "[client] DNS server fd00:198:18:2::53 left out: the TUN has no IPv6 address" "$work/client.log"
  expect_line "[client] DNS: $DNS_IP in /etc/resolv.conf (the original kept in $(backup_path))" "$work/client.log"
  expect_client_resolv "$DNS_IP"
  [ "$(ns_m cat /etc/dn-target.conf)" = "nameserver 198.18.0.1" ] || fail "written through the link"
  [ "$(lookup www.listed.test)" = 198.18.7.9 ] || fail "www.listed.test not resolved"
  stop_client TERM
  [ "$(ns_m stat -c %F /etc/resolv.conf)" = "symbolic link" ] || fail "the link is not back"
  [ "$(ns_m readlink /etc/resolv.conf)" = dn-target.conf ] || fail "link target $(ns_m readlink /etc/resolv.conf)"
  [ "$(ns_m cat /etc/dn-target.conf)" = "nameserver 198.18.0.1" ] || fail "the link's target changed"
  ns_m test -e "$(backup_path)" && fail "backup left"
  check_host_clean
}

case_dns_resolvectl() {
  private_etc
  start_server --dns "$DNS_IP"
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%q\n' "$work/resolvectl.log" >"$work/bin/resolvectl"
  chmod 755 "$work/bin/resolvectl"
  # Where systemd-resolved answers while it runs. Not through ns_m: $! must be the program.
  nsenter -t "$holder" -m -n -- "$PY" -c '
import os, socket, sys, time
os.makedirs("/run/systemd/resolve", exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("/run/systemd/resolve/io.systemd.Resolve")
s.listen(16)
print("listening", flush=True)
time.sleep(600)' >"$work/manager.log" 2>&1 &
  pids+=($!)
  wait_for listening 50 "$work/manager.log" || fail "no manager socket: $(cat "$work/manager.log")"
  set_original_resolv 644
  host_state >"$work/host.before"
  printf 'apply_dns=yes\n' >>"$work/client.conf"
  start_client client
  wait_for "\[client\] DNS: " 100 "$work/client.log" || fail "no DNS line"
  expect_line "[client] DNS: $DNS_IP for '$TUN' through resolvectl (all domains)" "$work/client.log"
  printf 'dns %s %s\ndomain %s ~.\n' "$TUN" "$DNS_IP" "$TUN" | cmp -s - "$work/resolvectl.log" ||
    fail "resolvectl calls: $(cat "$work/resolvectl.log")"
  expect_original_resolv 644
  ns_m grep -qx "method=resolvectl" "$(backup_path)" || fail "backup does not name resolvectl"
  ns_c ip route show "$DNS_IP" | grep -q "^$DNS_IP dev $TUN" || fail "no host route of $DNS_IP into the TUN"
  : >"$work/resolvectl.log"
  stop_client TERM
  [ "$(cat "$work/resolvectl.log")" = "revert $TUN" ] || fail "at exit: $(cat "$work/resolvectl.log")"
  ns_m test -e "$(backup_path)" && fail "backup left"
  check_host_clean

  start_client client2
  wait_for "\[client\] DNS: " 100 "$work/client2.log" || fail "no DNS line (second run)"
  kill -KILL "$client_pid"
  wait_exit "$client_pid" 50 || fail "client survived SIGKILL"
  : >"$work/resolvectl.log"
  start_client client3
  wait_for "\[client\] DNS: " 100 "$work/client3.log" || fail "no DNS line (third run)"
  expect_line "[client] reverted the DNS settings an earlier run left on '$TUN'" "$work/client3.log"
  printf 'revert %s\ndns %s %s\ndomain %s ~.\n' "$TUN" "$TUN" "$DNS_IP" "$TUN" | cmp -s - "$work/resolvectl.log" ||
    fail "resolvectl calls after SIGKILL: $(cat "$work/resolvectl.log")"
  stop_client TERM
  expect_original_resolv 644
  check_host_clean
}

# A resolver that answers every nN.flood.test with its own address, 198.19.N/256.N%256, and
# any other name (the lists' resolver asks for flood.test itself) with no address.
flood_responder() {
  ip -n "$N" addr add "$DNS_IP/24" dev vn
  ip netns exec "$N" "$PY" - "$DNS_IP" <<'PY' >"$work/responder.log" 2>&1 &
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
s.settimeout(120)
print("listening", flush=True)
while True:
    q, peer = s.recvfrom(2048)
    qid, flags, qd = struct.unpack('>HHH', q[:6])
    i, labels = 12, []
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode())
        i += 1 + q[i]
    question = q[12:i + 5]
    if labels[0][:1] == 'n' and labels[0][1:].isdigit():
        n = int(labels[0][1:])
        answer = b'\xc0\x0c' + struct.pack('>HHIH', 1, 1, 3600, 4) + bytes([198, 19, n >> 8, n & 255])
    else:
        answer = b''
    s.sendto(struct.pack('>HHHHHH', qid, 0x8180, 1, 1 if answer else 0, 0, 0) + question + answer, peer)
PY
  pids+=($!)
  wait_for listening 50 "$work/responder.log" || fail "no responder: $(cat "$work/responder.log")"
}

case_dns_flood() {
  local total=10000 slots=4096
  private_etc
  flood_responder
  start_server --dns "$DNS_IP"
  set_original_resolv 644
  host_state >"$work/host.before"
  printf 'apply_dns=yes\n' >>"$work/client.conf"
  printf 'mode = whitelist\nvpn_domain = flood.test\nvpn_ip = 198.18.2.2/32\n' >"$work/lists.conf"
  VPN_LISTS="$work/lists.conf" start_client client
  wait_for "\[client\] DNS: " 100 "$work/client.log" || fail "no DNS line"
  head -c 1048576 /dev/urandom >"$work/blob"
  serve_file "$work/blob"
  # Each name asked once, through the resolver the client set, waiting for its answer. The
  # client installs an answer's route before it passes the answer on, and the next change
  # waits for the next query: between two queries the kernel's table is at rest, and every
  # 250 answers it must hold exactly one route per answer so far, at most the table's slots.
  ns_m "$PY" - "$total" "$slots" <<'PY' >"$work/queries.log" 2>&1 || fail "queries: $(tail -5 "$work/queries.log")"
import random, socket, struct, subprocess, sys
total, slots = int(sys.argv[1]), int(sys.argv[2])
def learned():
    out = subprocess.run(['ip', 'route', 'show'], capture_output=True, text=True, check=True).stdout
    return sum(1 for l in out.splitlines() if l.startswith('198.19.'))
server = [l.split()[1] for l in open('/etc/resolv.conf') if l.startswith('nameserver')][0]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
answered = 0
for n in range(total):
    name = b''.join(bytes([len(p)]) + p for p in (b'n%d' % n, b'flood', b'test')) + b'\0'
    for attempt in range(3):
        qid = random.randrange(65536)
        s.sendto(struct.pack('>HHHHHH', qid, 0x0100, 1, 0, 0, 0) + name + struct.pack('>HH', 1, 1), (server, 53))
        try:
            r = s.recv(2048)
        except socket.timeout:
            continue
        if struct.unpack('>H', r[:2])[0] == qid:
            answered += 1
            break
    if n % 250 == 249 or n == total - 1:
        have, want = learned(), min(n + 1, slots)
        print('after', n + 1, 'answers:', have, 'routes', flush=True)
        if have != want:
            print('expected', want, 'routes', flush=True)
            sys.exit(1)
print('answered', answered, flush=True)
sys.exit(0 if answered == total else 1)
PY
  fetch_file "$work/got" || fail "TCP transfer failed"
  cmp -s "$work/blob" "$work/got" || fail "TCP transfer differs"
  local i learned=0
  for ((i = 0; i < 100; i++)); do
    learned=$(grep -c "^\[lists\] dns: n[0-9]*\.flood\.test -> 198\.19\." "$work/client.log")
    [ "$learned" -eq "$total" ] && break
    sleep 0.1
  done
  [ "$learned" -eq "$total" ] || fail "$learned of $total answers became routes"
  local now
  now=$(ns_c ip route show | grep -c "^198\.19\.")
  [ "$now" -eq "$slots" ] || fail "$now DNS-learned routes in the kernel, expected $slots"
  # The newest answers hold the slots; the oldest were evicted with their routes.
  ns_c ip route show 198.19.39.15 | grep -q "dev $TUN" || fail "the last answer has no route"
  [ -z "$(ns_c ip route show 198.19.0.0)" ] || fail "the first answer's route is still there"
  stop_client TERM
  expect_original_resolv 644
  check_host_clean
}
