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
expect "--version" --vers
expect "--quiet" sync --qu
expect "demo-dir" demo --dir d
expect "notes.txt" script -o n
expect "status" help st
# Options are those of the action: --login for users and script, not for
# sync or status; --force for users add only, --drop-pending for remove.
expect "--force" users add --fo
expect "" users remove --fo
expect "--drop-pending" users remove --dr
expect "--login" users list --lo
expect "" sync --lo
expect "" status --lo
expect "--json" status --j
expect "--quiet" status --qu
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

# Every option offered is one the tool accepts there, and every option of
# the usage of an action is offered. An option is tried with a store that
# does not exist, so that nothing runs: what is checked is only that it is
# not refused as unknown.
for sub in $subcommands; do
  actions=$(complete_words "$sub" "")
  for action in "" $actions; do
    words=("$sub")
    [ -n "$action" ] && words+=("$action")
    offered=$(complete_words "${words[@]}" -)
    usage=$(_replidex_usage "$("$tool" help "$sub")" "$sub" "$action")
    for o in $(printf '%s\n' "$usage" | grep -oE -- '(^|[[ ,])--?[a-z][a-z-]*' | tr -d '[ ,' | sort -u); do
      grep -qw -- "$o" <<<"$offered" || fail "replidex ${words[*]} -<TAB> lacks $o (offered: $offered)"
    done
    for o in $offered; do
      [ "$o" = -h ] || [ "$o" = --help ] && continue
      value=()
      arg=$(_replidex_option_arg "$usage" "$o")
      [ -n "$arg" ] && value=("${arg%%|*}")
      [ "$arg" = DIR ] && value=(/proc/replidex-none)
      extra=()
      [ "$sub" = serve ] && [ "$o" != --listen ] && extra=(--listen none)
      out=$(timeout 20 "$tool" --config "$work/none/none.ini" "${words[@]}" "$o" "${value[@]}" "${extra[@]}" 2>&1 </dev/null) || true
      ! grep -q "unknown option" <<<"$out" || fail "replidex ${words[*]} offers $o, which it refuses: $out"
    done
  done
done
echo "completion: ok"
