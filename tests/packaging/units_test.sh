#!/usr/bin/env bash
# The systemd units as they are installed, checked by systemd-analyze verify: every key
# known, ExecStart executable, the manual pages of Documentation= found. Any line it
# prints is a failure. Skips (77) where systemd-analyze is missing.
#   units_test.sh SOURCE_DIR VPN_CLIENT VPN_SERVER
set -u
src=$1 client=$2 server=$3
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed: skipped"; exit 77; }

work=$(mktemp -d /tmp/pk_units.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sbin" "$work/man/man1" "$work/man/man5" "$work/man/man8"
ln -s "$client" "$work/sbin/vpn_client"
ln -s "$server" "$work/sbin/vpn_server"
for page in "$src"/packaging/man/*.[158]; do
  name=${page##*/}
  ln -s "$page" "$work/man/man${name##*.}/$name"
done
# The instance name stands for a profile name.
sed "s|@sbindir@|$work/sbin|g" "$src/packaging/systemd/vpn-client@.service.in" >"$work/vpn-client@work.service"
sed "s|@sbindir@|$work/sbin|g" "$src/packaging/systemd/vpn-server.service.in" >"$work/vpn-server.service"

out=$(cd "$work" && MANPATH="$work/man" systemd-analyze verify ./vpn-client@work.service ./vpn-server.service 2>&1)
rc=$?
if [ "$rc" -ne 0 ] || [ -n "$out" ]; then
  echo "systemd-analyze verify: exit $rc"
  echo "$out"
  exit 1
fi
echo "units verified"
