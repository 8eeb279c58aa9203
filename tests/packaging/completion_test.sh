#!/usr/bin/env bash
# The bash completion, loaded into this bash: each program has its completion function,
# and a table of command lines, completed the way readline asks (COMP_WORDS, COMP_CWORD),
# gives exactly the expected words. Profile names come from a scratch profile store.
#   completion_test.sh SOURCE_DIR
set -u
src=$1
work=$(mktemp -d /tmp/pk_compl.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

export HOME=$work/home
store=$HOME/.config/vexlon/profiles
mkdir -p "$store/old.tar.gz" "$work/cwd/keys"      # a folder is no profile
touch "$store/work.tar.gz" "$store/wifi.tar.gz" "$store/notes.txt"
touch "$work/cwd/mine.tar.gz" "$work/cwd/readme.txt"
cd "$work/cwd" || exit 1

# shellcheck source=/dev/null
source "$src/packaging/bash-completion/vpn_client" || exit 1

failed=0
for prog in vpn_client vpn_server vpn_tool; do
  spec=$(complete -p "$prog" 2>/dev/null)
  [[ $spec == "complete -F "*" $prog" ]] || { echo "FAIL: no completion for $prog ($spec)"; failed=1; }
done

# The sorted words that completing the last word of the line offers.
complete_line() {  # words...
  local fn
  fn=$(complete -p "$1" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ' | sed 's/ $//'
}

# expected words | the command line, its last word being completed ('' for an empty one)
cases=(
  "- keys mine.tar.gz wifi work|vpn_client --profile ''"
  "wifi work|vpn_client --debug --profile w"
  "--control --debug --help --profile --version -h|vpn_client -"
  "--debug|vpn_client tun0 --de"
  "lon_date|vpn_client tun0 client.conf lo"
  "--debug|vpn_client --profile work --de"
  "check-lists check-profile|vpn_tool check-"
  "wifi work|vpn_tool check-profile w"
  "--json|vpn_tool status --"
  "--dated --days|vpn_tool keygen --d"
  "keys|vpn_tool keygen --dated k"
  "--lists|vpn_tool profile-pack --conf c.conf --l"
  "--max-clients|vpn_server --ma"
  "--dns|vpn_server --listen 0.0.0.0:41678 --dn"
)
for c in "${cases[@]}"; do
  want=${c%%|*}
  eval "line=(${c#*|})"
  got=$(complete_line "${line[@]}")
  if [ "$got" != "$want" ]; then
    echo "FAIL: ${c#*|}: got '$got', want '$want'"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "completion: ${#cases[@]} command lines as expected"
exit "$failed"
