#!/usr/bin/env bash
# The .deb that scripts/package builds, made here by CPack from this build tree: its
# control file names the runtime dependencies, it holds the programs, pages, units and
# completion in their places, and each program runs from it once unpacked into a scratch
# root with dpkg-deb. Skips (77) without dpkg-deb.
#   deb_test.sh CPACK CPACK_CONFIG VERSION
set -u
cpack=$1 config=$2 version=$3

command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed: skipped"; exit 77; }
work=$(mktemp -d /tmp/pk_deb.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cpack" --config "$config" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "built ${deb##*/}"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is '$(dpkg-deb -f "$deb" Version)', not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libsodium libarchive iproute2 curl; do
  [[ $depends == *"$dep"* ]] || fail "Depends ($depends) does not name $dep"
done
[[ "$(dpkg-deb -f "$deb" Depends Recommends)" == *iptables* ]] || fail "neither Depends nor Recommends names iptables"

root=$work/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
for f in usr/sbin/vpn_client usr/sbin/vpn_server usr/bin/vpn_tool \
         usr/share/man/man8/vpn_client.8 usr/share/man/man8/vpn_server.8 usr/share/man/man1/vpn_tool.1 \
         usr/share/man/man5/client.conf.5 usr/share/man/man5/lists.conf.5 \
         usr/lib/systemd/system/vpn-client@.service usr/lib/systemd/system/vpn-server.service \
         usr/share/bash-completion/completions/vpn_client usr/share/bash-completion/completions/vpn_server \
         usr/share/bash-completion/completions/vpn_tool; do
  [ -f "$root/$f" ] || fail "the package has no /$f"
done
grep -qx 'ExecStart=/usr/sbin/vpn_client --profile %i' "$root/usr/lib/systemd/system/vpn-client@.service" ||
  fail "vpn-client@.service does not start /usr/sbin/vpn_client --profile %i"

for prog in usr/sbin/vpn_client usr/sbin/vpn_server usr/bin/vpn_tool; do
  # Each program answers --version from the unpacked tree with its name and version.
  out=$("$root/$prog" --version 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] || fail "/$prog --version: exit $rc: $out"
  name=${prog##*/}
  for word in "$name" "$version" libsodium libarchive; do
    [[ $out == *"$word"* ]] || fail "/$prog --version does not name $word: $out"
  done
  echo "/$prog --version: exit 0"
done
