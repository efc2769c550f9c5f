#!/usr/bin/env bash
# The bash completion, driven as bash drives it, against the built program.
set -euo pipefail
tool=$1
. "$2"
. "$(dirname "$0")/common.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/replidex-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
touch notes.txt
mkdir demo-dir

# complete WORDS... : the completions of the last word.
complete_words() {
  COMP_WORDS=("$tool" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _replidex
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
  local want=$1 got
  shift
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "replidex $* <TAB>: got '$got', want '$want'"
}

subcommands=$("$tool" help | awk '/^  [a-z]/ { print $1 }' | sort -u)
expect "$(printf '%s\nhelp\n' "$subcommands" | sort | tr '\n' ' ' | sed 's/ $//')" ""
expect "sync" sy
expect "init list set-password show" config ""
expect "init" --config shop.ini --name shop config i
expect "add grant list remove" users ""
expect "choose list release show" conflicts ""
expect "admin local remote" config set-password --which ""
expect "local remote" users add --side ""
expect "1 3" config init --dialect ""
expect "" config init --name ""
expect "--version" --ver
expect "--quiet" sync --qu
expect "demo-dir" demo --dir d
expect "notes.txt" script -o n
expect "status" help st
# --name offers the configurations of the store given by --config.
export XDG_CONFIG_HOME=$work/config
for name in Shop "Head office"; do
  "$tool" config init --config "$work/shop.ini" --name "$name" --local /db/a.fdb --remote /db/b.fdb \
    --local-user A --remote-user B >/dev/null || fail "config init $name"
done
expect "shop.ini" --config sh
expect "Head office Shop" --config shop.ini --name ""
expect "Head office" --config shop.ini status --name H
expect "" --config shop.ini config init --name ""
# Every option of a subcommand's help is offered for it.
for sub in $subcommands; do
  want=$("$tool" help "$sub" | grep -oE -- '(^|[[ ])--[a-z][a-z-]*' | tr -d '[ ' | sort -u)
  got=$(complete_words "$sub" --)
  for o in $want; do
    grep -qw -- "$o" <<<"$got" || fail "replidex $sub --<TAB> lacks $o"
  done
done
echo "completion: ok"
