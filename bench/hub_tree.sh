#!/usr/bin/env bash
# The tree layout of a head office, measured from outside (not part of CI):
# a central hub, R regional hubs that are branches of it, and B branches of
# each regional hub. The hubs are databases on one private Firebird server on
# 127.0.0.1; the branches are embedded files. One store holds every
# configuration, set up with the tool's own commands:
#   rRbN    the branch N of region R (local) and its regional hub (remote);
#           the branch reads its hub as BR_R_N, the hub reads it as HUB
#   region  the regional hub (local) and the central one (remote); the
#           regional hub reads the central one as RG_R, the central one reads
#           it as CEN
# The branch configurations of each region come before its region's one, in
# region order, so that one sequential cycle carries a change from a branch
# of the first region to every branch of the last.
#
#   bench/hub_tree.sh R B [--jobs J] [--changes K] [--keep]
#
# It prints, with `sync --all --jobs J` (8): the idle cycle (median of 3), a
# round of K (100) inserts at every branch (cycles until every branch and
# hub holds the central hub's rows, and their time), the next idle cycle,
# the log rows each change makes at the central hub and at a regional hub,
# and how many cycles a change at one branch of the first region takes to
# reach a branch of the last one.
set -uo pipefail

R=${1:?usage: bench/hub_tree.sh REGIONS BRANCHES [--jobs J] [--changes K] [--keep]}
B=${2:?usage: bench/hub_tree.sh REGIONS BRANCHES [--jobs J] [--changes K] [--keep]}
shift 2
JOBS=8
K=100
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) JOBS=$2; shift 2 ;;
    --changes) K=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    *) echo "bench/hub_tree.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

HERE=$(cd "$(dirname "$0")/.." && pwd)
REPLIDEX=${REPLIDEX:-$HERE/build/apps/replidex/replidex}
ENGINE=/usr/lib/x86_64-linux-gnu/firebird/3.0
SYSCONF=/etc/firebird/3.0/firebird.conf
SYSSEC=/var/lib/firebird/3.0/system/security3.fdb
ISQL=/usr/bin/isql-fb
SERVER_BIN=/usr/sbin/firebird
PW=bench-pw   # the password of every login of the private server

[ -x "$REPLIDEX" ] || { echo "bench/hub_tree.sh: build first ($REPLIDEX is missing)" >&2; exit 2; }
[ -r "$SYSSEC" ] || { echo "bench/hub_tree.sh: cannot read $SYSSEC (run as root or in the firebird group)" >&2; exit 2; }

W=$(mktemp -d /tmp/replidex-tree-XXXXXX)
export XDG_CONFIG_HOME=$W/config
export XDG_RUNTIME_DIR=$W/run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
INI=$W/tree.ini
SERVER_PID=
PORT=

log() { echo "[$(date +%T)] $*" >&2; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
secs() { printf '%d.%01d' $(($1 / 1000)) $(( ($1 % 1000) / 100 )); }
port_accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A private root for the server: links to the installed engine, its own
# firebird.conf, security database (with the bench's logins) and lock folder.
ROOT=$W/server-root
for _ in $(seq 1 200); do
  PORT=$((20000 + RANDOM % 40000))
  port_accepts "$PORT" || break
done
mkdir -p "$ROOT/lock" "$ROOT/intl"
for f in UDF firebird.msg lib plugins plugins.conf; do ln -s "$ENGINE/$f" "$ROOT/$f"; done
cp "$ENGINE/intl/libfbintl.so" "$ENGINE/intl/fbintl.conf" "$ROOT/intl/"
grep -Ev '^[[:space:]]*#?[[:space:]]*(RemoteServicePort|RemoteBindAddress|IpcName|ServerMode|SecurityDatabase)[[:space:]]*=' \
  "$SYSCONF" >"$ROOT/firebird.conf"
cat >>"$ROOT/firebird.conf" <<EOF
RemoteServicePort = $PORT
RemoteBindAddress = 127.0.0.1
IpcName = replidex_tree_$$_$PORT
ServerMode = Super
SecurityDatabase = $ROOT/security3.fdb
EOF
cp "$SYSSEC" "$ROOT/security3.fdb"
chmod 600 "$ROOT/security3.fdb"
echo "security.db = $ROOT/security3.fdb" >"$ROOT/databases.conf"
{
  echo "create or alter user SYSDBA password '$PW' using plugin Srp;"
  echo "create or alter user CEN password '$PW' using plugin Srp;"
  for r in $(seq 1 "$R"); do
    echo "create or alter user RG_$r password '$PW' using plugin Srp;"
    for b in $(seq 1 "$B"); do echo "create or alter user BR_${r}_$b password '$PW' using plugin Srp;"; done
  done
  echo "commit;"
} | FIREBIRD=$ROOT FIREBIRD_LOCK=$ROOT/lock "$ISQL" -q -b -user SYSDBA "$ROOT/security3.fdb" >"$ROOT/isql.log" 2>&1 ||
  { cat "$ROOT/isql.log" >&2; exit 2; }

cleanup() {
  local rc=$?
  if [ -n "$SERVER_PID" ]; then
    kill -TERM "$SERVER_PID" 2>/dev/null
    for _ in $(seq 1 200); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.025; done
    kill -KILL "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  if [ "$KEEP" = 1 ]; then echo "bench/hub_tree.sh: files kept in $W" >&2; else rm -rf "$W"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

FIREBIRD=$ROOT FIREBIRD_LOCK=$ROOT/lock "$SERVER_BIN" </dev/null >>"$ROOT/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 300); do
  port_accepts "$PORT" && break
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "bench/hub_tree.sh: the server did not start" >&2; exit 2; }
  sleep 0.05
done

hubdb() { echo "127.0.0.1/$PORT:$W/$1.fdb"; }  # central, region1, ...
branchfile() { echo "$W/r$1b$2.fdb"; }
sql() { "$ISQL" -q -b -user SYSDBA -password "$PW" "$1"; }
value() { sql "$1" <<<"set heading off; $2" | tr -d '[:space:]'; }
tool() { "$REPLIDEX" --config "$INI" "$@"; }
fail() { tail "$W/setup.log" >&2; exit 2; }

# ---- setup --------------------------------------------------------------------
log "folder $W; hubs on 127.0.0.1:$PORT; $R regions of $B branches"
start=$(now_ms)
ITEMS="create table ITEMS (ID integer not null primary key, NAME varchar(40), QTY integer);"
for h in central $(seq -f 'region%g' 1 "$R"); do
  "$ISQL" -q -b >>"$W/create.log" 2>&1 <<EOF || { cat "$W/create.log" >&2; exit 2; }
create database '$(hubdb "$h")' user SYSDBA password '$PW' default character set NONE;
$ITEMS
commit;
alter database set linger to 60;
commit;
EOF
done
"$ISQL" -q -b >>"$W/create.log" 2>&1 <<EOF || { cat "$W/create.log" >&2; exit 2; }
create database '$(branchfile 1 1)' user SYSDBA password '$PW' default character set NONE;
$ITEMS
commit;
EOF
for r in $(seq 1 "$R"); do
  for b in $(seq 1 "$B"); do
    tool config init --name "r${r}b$b" --local "$(branchfile "$r" "$b")" --remote "$(hubdb "region$r")" \
      --local-user "BR_${r}_$b" --remote-user HUB --admin SYSDBA --dialect 3 --frequency 1 >>"$W/setup.log" 2>&1 || fail
    for which in admin local; do
      echo "$PW" | tool --name "r${r}b$b" config set-password --which $which --no-check >>"$W/setup.log" 2>&1 || fail
    done
  done
  tool config init --name "region$r" --local "$(hubdb "region$r")" --remote "$(hubdb central)" \
    --local-user "RG_$r" --remote-user CEN --admin SYSDBA --dialect 3 --frequency 1 >>"$W/setup.log" 2>&1 || fail
  for which in admin local remote; do
    echo "$PW" | tool --name "region$r" config set-password --which $which --no-check >>"$W/setup.log" 2>&1 || fail
  done
done
# The schema: the central hub and every regional hub (by the region
# configurations), the first branch (copied for the others).
tool --name region1 script --side remote --tables ITEMS --apply >>"$W/setup.log" 2>&1 || fail
for r in $(seq 1 "$R"); do
  tool --name "region$r" script --tables ITEMS --apply >>"$W/setup.log" 2>&1 || fail
  tool --name "region$r" users add --side local CEN --grant >>"$W/setup.log" 2>&1 || fail
  tool --name "region$r" users add --side remote "RG_$r" --grant >>"$W/setup.log" 2>&1 || fail
done
tool --name r1b1 script --tables ITEMS --apply >>"$W/setup.log" 2>&1 || fail
tool --name r1b1 users add --side local HUB --grant >>"$W/setup.log" 2>&1 || fail
for r in $(seq 1 "$R"); do
  for b in $(seq 1 "$B"); do
    [ "$r$b" = 11 ] || cp "$(branchfile 1 1)" "$(branchfile "$r" "$b")"
    tool --name "r${r}b$b" users add --side remote "BR_${r}_$b" --grant >>"$W/setup.log" 2>&1 || fail
  done
done
log "set up in $(secs $(( $(now_ms) - start ))) s"

# ---- helpers --------------------------------------------------------------------
# isql on the embedded branches shares the lock folder of the replidex
# processes (SuperClassic), so that it may read a branch while a run has it open.
export ISQL_ROOT=$W/isql-root SHARED_LOCK=$XDG_RUNTIME_DIR/replidex/firebird-lock ISQL PW W
mkdir -p "$ISQL_ROOT" "$SHARED_LOCK"
for f in UDF firebird.msg lib plugins plugins.conf intl; do ln -s "$ENGINE/$f" "$ISQL_ROOT/$f"; done
{ grep -Ev '^[[:space:]]*#?[[:space:]]*ServerMode[[:space:]]*=' "$SYSCONF"; echo "ServerMode = SuperClassic"; } >"$ISQL_ROOT/firebird.conf"
branch_sql() {  # branch_sql FILE (statements on standard input)
  FIREBIRD=$ISQL_ROOT FIREBIRD_LOCK=$SHARED_LOCK "$ISQL" -q -b -user SYSDBA -password "$PW" "$1"
}
ROWS_SQL="set heading off; select count(*) || ':' || coalesce(sum(ID), 0) || ':' || coalesce(sum(QTY), 0) from ITEMS;"
branch_rows() { echo "$(branch_sql "$1" <<<"$ROWS_SQL" | tr -d '[:space:]')"; }
export -f branch_sql branch_rows
export ROWS_SQL
BRANCHES=()
for r in $(seq 1 "$R"); do for b in $(seq 1 "$B"); do BRANCHES+=("$(branchfile "$r" "$b")"); done; done
# The number of branches and regional hubs whose rows differ from the central hub's.
unequal() {
  local want n=0 h
  want=$(value "$(hubdb central)" "$ROWS_SQL")
  for h in $(seq -f 'region%g' 1 "$R"); do [ "$(value "$(hubdb "$h")" "$ROWS_SQL")" = "$want" ] || n=$((n + 1)); done
  n=$((n + $(printf '%s\n' "${BRANCHES[@]}" | xargs -P 8 -I{} bash -c 'branch_rows {}' | grep -cvx "$want")))
  echo "$n"
}
cycle() {
  local t0
  t0=$(now_ms)
  tool sync --all --quiet --jobs "$JOBS" >>"$W/cycles.log" 2>&1
  echo $(( $(now_ms) - t0 ))
}
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
codes() { value "$(hubdb "$1")" "select gen_id(GEN_RPL\$LOG, 0) from rdb\$database;"; }

cycle >/dev/null  # the first run of each configuration
idle=$(median3 "$(cycle)" "$(cycle)" "$(cycle)")

# ---- a round of K inserts at every branch ------------------------------------------
NEXT_ID=1000000
i=0
for f in "${BRANCHES[@]}"; do
  i=$((i + 1))
  { for k in $(seq 1 "$K"); do echo "insert into ITEMS (ID, NAME, QTY) values ($((NEXT_ID + i * K + k)), 'branch $i', $k);"; done
    echo "commit;"; } >"$f.sql"
done
printf '%s\n' "${BRANCHES[@]}" | xargs -P 8 -I{} bash -c 'branch_sql {} < {}.sql' >/dev/null ||
  { echo "bench/hub_tree.sh: inserts failed" >&2; exit 2; }
c0=$(codes central); r0=$(codes region1)
total=0; n=0
while [ $n -lt 8 ]; do
  t=$(cycle); n=$((n + 1)); total=$((total + t))
  [ "$(unequal)" = 0 ] && break
done
left=$(unequal)
[ "$left" = 0 ] || { echo "bench/hub_tree.sh: $left sites differ from the central hub after $n cycles" >&2; exit 1; }
changes=$((R * B * K))
central_rows=$(( ($(codes central) - c0) ))
region_rows=$(( ($(codes region1) - r0) ))
next=$(cycle)

# ---- one change from the first region's first branch to the last region's last -------
id=$((NEXT_ID + (R * B + 2) * K))
echo "insert into ITEMS (ID, NAME, QTY) values ($id, 'travels', 1); commit;" | branch_sql "$(branchfile 1 1)" >/dev/null
hops=0; tt=0
while [ $hops -lt 8 ]; do
  t=$(cycle); hops=$((hops + 1)); tt=$((tt + t))
  [ "$(branch_sql "$(branchfile "$R" "$B")" <<<"set heading off; select count(*) from ITEMS where ID = $id;" | tr -d '[:space:]')" = 1 ] && break
done

echo "hub_tree.sh: a central hub, $R regional hubs of $B embedded branches each ($((R * B + R)) configurations), hubs on a server on 127.0.0.1, $(nproc) cores, sync --all --jobs $JOBS"
echo "  idle cycle:                                   $(secs "$idle") s"
echo "  round of $K inserts at every branch:          $(secs "$total") s ($n cycles)"
echo "  next idle cycle:                              $(secs "$next") s"
echo "  log rows per change at the central hub:       $(awk -v a="$central_rows" -v c="$changes" 'BEGIN { printf "%.2f", a / c }')"
echo "  log rows per change at regional hub 1:        $(awk -v a="$region_rows" -v c="$changes" 'BEGIN { printf "%.2f", a / c }')"
echo "  branch 1 of region 1 to branch $B of region $R: $hops cycles ($(secs "$tt") s)"
