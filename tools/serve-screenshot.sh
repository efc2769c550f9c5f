#!/usr/bin/env bash
# Makes docs/serve.png, the page of `replidex serve`, from two demo
# configurations in a scratch folder: "shop" in sync, "branch" with a row
# changed on both sides (an open conflict) and a change waiting.
#   tools/serve-screenshot.sh [REPLIDEX_PROGRAM]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$src/build/apps/replidex/replidex}
chromium=$(command -v chromium || command -v chromium-browser) || { echo "no chromium on PATH" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/replidex-shot-XXXXXX")
serve=""
cleanup() {
  [ -n "$serve" ] && kill "$serve" 2>/dev/null && wait "$serve" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config
for n in shop branch; do
  "$tool" demo --dir "$work/$n" >/dev/null
  "$tool" config init --name "$n" --local "$work/$n/local.fdb" --remote "$work/$n/remote.fdb" --local-user BRANCH \
    --remote-user OFFICE --tables-file "$work/$n/demo-tables.ini" --procedures-file "$work/$n/demo-procedures.ini" \
    --frequency 60 >/dev/null
done
# isql on a private engine root that allows the ib_udf functions the demo's triggers call.
fbroot=$work/fbroot
mkdir -p "$fbroot"
for x in UDF firebird.msg intl lib plugins plugins.conf; do ln -s "/usr/lib/x86_64-linux-gnu/firebird/3.0/$x" "$fbroot/$x"; done
sed -E 's/^#?[[:space:]]*UdfAccess.*/UdfAccess = Restrict UDF/' /etc/firebird/3.0/firebird.conf >"$fbroot/firebird.conf"
isql() { FIREBIRD=$fbroot FIREBIRD_LOCK=$fbroot/lock isql-fb -q -user SYSDBA "$@"; }
printf "update CUSTOMERS set CITY = 'Lyon' where ID = 1;\ncommit;\n" | isql "$work/branch/local.fdb"
printf "update CUSTOMERS set CITY = 'Nice' where ID = 1;\ncommit;\n" | isql "$work/branch/remote.fdb"
"$tool" --name branch sync >/dev/null || true
printf "update CUSTOMERS set NAME = 'Waiting' where ID = 2;\ncommit;\n" | isql "$work/branch/local.fdb"
"$tool" --name shop -v sync >/dev/null
"$tool" serve --listen 127.0.0.1:0 --interval 30 >"$work/serve.log" 2>&1 &
serve=$!
for _ in $(seq 300); do grep -q Serving "$work/serve.log" && break; sleep 0.1; done
port=$(sed -n 's|^Serving http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/serve.log")
[ -n "$port" ] || { cat "$work/serve.log" >&2; exit 1; }
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
mkdir -p "$work/profile"
timeout 60 "$chromium" --headless --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync "${sandbox[@]}" --user-data-dir="$work/profile" --hide-scrollbars \
  --window-size=1280,500 --screenshot="$src/docs/serve.png" "http://127.0.0.1:$port/" 2>/dev/null
echo "wrote $src/docs/serve.png"
