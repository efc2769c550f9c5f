#!/usr/bin/env bash
# A head office (hub) and N branches, measured from outside (not part of CI).
#
# The hub is a database on a private Firebird server on 127.0.0.1; each branch
# is an embedded file (or, with --server-branches, a database on a second
# private server). One configuration per branch in one store: the branch is
# the local database, the hub the remote one; BRn reads the hub for branch n,
# HUB reads each branch. Everything is set up with the tool's own commands
# (the branch files are copies of the first one, which the tool prepared).
#
#   bench/hub.sh N [--jobs J] [--changes K] [--server-branches] [--no-sequential] [--keep]
#   bench/hub.sh N --silent [--time-limit T] [--jobs J]
#   bench/hub.sh N --watch [--slow-ms D] [--jobs J]
#   bench/hub.sh N --xargs CYCLES [--jobs J]
#   bench/hub.sh N --sweep J1,J2,... [--changes K]
#
# By default it prints, with `sync --all --jobs 1` (one configuration after
# the other) and with `sync --all --jobs J` (8): the idle cycle, a round of K
# (100) inserts at every branch (the cycles until every branch holds the
# hub's rows, and their time), the next idle cycle, K updates at the hub, and
# the hub's log lines per change. Every round ends with a check that every
# branch holds the hub's rows.
#
# --silent adds a configuration whose hub is a listener on 127.0.0.1 that
# accepts and never answers, with a time limit of T (20) seconds, and prints
# idle cycles with and without it. --watch runs `sync --watch --all --jobs J`
# (every configuration every second) and prints how long a change takes from
# branch 1 to branch N, with all branches on the hub's server directly and
# with branch N/2 behind a link of D (200) ms each way. --xargs runs CYCLES
# cycles of 'replidex --name B sync' by hand through xargs -P J, with a change
# at a few branches before each, and counts the runs that failed, by message.
# --sweep prints the idle cycle and the round of K inserts for each number of
# jobs given (how the default of --jobs was chosen).
set -uo pipefail

N=${1:?usage: bench/hub.sh N [--jobs J] [--changes K] [--server-branches] [--keep] [--xargs CYCLES]}
shift
JOBS=8
K=100
SERVER_BRANCHES=0
KEEP=0
XARGS=0
SEQUENTIAL=1
SILENT=0
TIME_LIMIT=20
WATCH=0
SLOW_MS=200
SWEEP=
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) JOBS=$2; shift 2 ;;
    --changes) K=$2; shift 2 ;;
    --server-branches) SERVER_BRANCHES=1; shift ;;
    --keep) KEEP=1; shift ;;
    --xargs) XARGS=$2; shift 2 ;;
    --no-sequential) SEQUENTIAL=0; shift ;;
    --silent) SILENT=1; shift ;;
    --time-limit) TIME_LIMIT=$2; shift 2 ;;
    --watch) WATCH=1; shift ;;
    --slow-ms) SLOW_MS=$2; shift 2 ;;
    --sweep) SWEEP=$2; shift 2 ;;
    *) echo "bench/hub.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

HERE=$(cd "$(dirname "$0")/.." && pwd)
REPLIDEX=${REPLIDEX:-$HERE/build/apps/replidex/replidex}
LINK_PROXY=${LINK_PROXY:-$HERE/build/bench/link_proxy}
ENGINE=/usr/lib/x86_64-linux-gnu/firebird/3.0
SYSCONF=/etc/firebird/3.0/firebird.conf
SYSSEC=/var/lib/firebird/3.0/system/security3.fdb
ISQL=/usr/bin/isql-fb
SERVER_BIN=/usr/sbin/firebird
PW=bench-pw   # the password of every login of the private servers

[ -x "$REPLIDEX" ] || { echo "bench/hub.sh: build first ($REPLIDEX is missing)" >&2; exit 2; }
[ -r "$SYSSEC" ] || { echo "bench/hub.sh: cannot read $SYSSEC (run as root or in the firebird group)" >&2; exit 2; }

W=$(mktemp -d /tmp/replidex-hub-XXXXXX)
export XDG_CONFIG_HOME=$W/config
export XDG_RUNTIME_DIR=$W/run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
INI=$W/hub.ini
declare -A SPID SPORT

log() { echo "[$(date +%T)] $*" >&2; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
secs() { printf '%d.%01d' $(($1 / 1000)) $(( ($1 % 1000) / 100 )); }

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}
port_accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A private root for a server: links to the installed engine, its own
# firebird.conf, security database (with the logins LOGINS) and lock folder.
prepare_server() {
  local name=$1 root=$W/$1-root port
  shift
  port=$(free_port) || { echo "bench/hub.sh: no free port" >&2; exit 2; }
  SPORT[$name]=$port
  mkdir -p "$root/lock" "$root/intl"
  for f in UDF firebird.msg lib plugins plugins.conf; do ln -s "$ENGINE/$f" "$root/$f"; done
  cp "$ENGINE/intl/libfbintl.so" "$ENGINE/intl/fbintl.conf" "$root/intl/"
  local keys='^[[:space:]]*#?[[:space:]]*(RemoteServicePort|RemoteBindAddress|IpcName|ServerMode|SecurityDatabase)[[:space:]]*='
  grep -Ev "$keys" "$SYSCONF" >"$root/firebird.conf"
  cat >>"$root/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
IpcName = replidex_hub_$$_$port
ServerMode = Super
SecurityDatabase = $root/security3.fdb
EOF
  cp "$SYSSEC" "$root/security3.fdb"
  chmod 600 "$root/security3.fdb"
  echo "security.db = $root/security3.fdb" >"$root/databases.conf"
  {
    echo "create or alter user SYSDBA password '$PW' using plugin Srp;"
    for login in "$@"; do echo "create or alter user $login password '$PW' using plugin Srp;"; done
    echo "commit;"
  } | FIREBIRD=$root FIREBIRD_LOCK=$root/lock "$ISQL" -q -b -user SYSDBA "$root/security3.fdb" >"$root/isql.log" 2>&1 ||
    { cat "$root/isql.log" >&2; exit 2; }
}

start_server() {
  local name=$1 root=$W/$1-root
  FIREBIRD=$root FIREBIRD_LOCK=$root/lock "$SERVER_BIN" </dev/null >>"$root/server.out" 2>&1 &
  SPID[$name]=$!
  for _ in $(seq 1 300); do
    port_accepts "${SPORT[$name]}" && return 0
    kill -0 "${SPID[$name]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench/hub.sh: the $name server did not start" >&2
  return 1
}

kill_server() {
  local name=$1 pid=${SPID[$1]:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.025; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  SPID[$name]=
}

cleanup() {
  local rc=$?
  kill_server hub
  kill_server branches
  if [ "$KEEP" = 1 ]; then echo "bench/hub.sh: files kept in $W" >&2; else rm -rf "$W"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

hubdb() { echo "127.0.0.1/${SPORT[hub]}:$W/hub.fdb"; }
branchdb() {
  if [ "$SERVER_BRANCHES" = 1 ]; then echo "127.0.0.1/${SPORT[branches]}:$W/branch$1.fdb"; else echo "$W/branch$1.fdb"; fi
}
# sql DATABASE (statements on standard input)
sql() { "$ISQL" -q -b -user SYSDBA -password "$PW" "$1"; }
value() { sql "$1" <<<"set heading off; $2" | tr -d '[:space:]'; }
tool() { "$REPLIDEX" --config "$INI" "$@"; }

# ---- setup --------------------------------------------------------------------
logins=()
for b in $(seq 1 "$N"); do logins+=("BR$b"); done
prepare_server hub "${logins[@]}"
start_server hub || exit 2
if [ "$SERVER_BRANCHES" = 1 ]; then
  prepare_server branches HUB
  start_server branches || exit 2
fi
log "folder $W; hub on 127.0.0.1:${SPORT[hub]}; $N branches"
ITEMS="create table ITEMS (ID integer not null primary key, NAME varchar(40), QTY integer);"
"$ISQL" -q -b >"$W/create.log" 2>&1 <<EOF || { cat "$W/create.log" >&2; exit 2; }
create database '$(hubdb)' user SYSDBA password '$PW' default character set NONE;
$ITEMS
commit;
-- The server keeps the hub open between attachments, as the head office's
-- applications would: without it every run that comes first after the last
-- one left waits for the server to open the file again (1 s when several
-- come at once).
alter database set linger to 60;
commit;
EOF
setup_branch_file() {  # the first branch, prepared by the tool
  "$ISQL" -q -b >>"$W/create.log" 2>&1 <<EOF || { cat "$W/create.log" >&2; exit 2; }
create database '$(branchdb 1)' user SYSDBA password '$PW' default character set NONE;
$ITEMS
commit;
EOF
}
setup_branch_file
start=$(now_ms)
for b in $(seq 1 "$N"); do
  tool config init --name "branch$b" --local "$(branchdb "$b")" --remote "$(hubdb)" --local-user "BR$b" \
    --remote-user HUB --admin SYSDBA --dialect 3 --frequency 1 >>"$W/setup.log" 2>&1 ||
    { tail "$W/setup.log" >&2; exit 2; }
  for which in admin local remote; do
    [ "$which" = remote ] && [ "$SERVER_BRANCHES" = 0 ] && continue
    echo "$PW" | tool --name "branch$b" config set-password --which $which --no-check >>"$W/setup.log" 2>&1 ||
      { tail "$W/setup.log" >&2; exit 2; }
  done
done
tool --name branch1 script --side remote --tables ITEMS --apply >>"$W/setup.log" 2>&1 || { tail "$W/setup.log" >&2; exit 2; }
tool --name branch1 script --tables ITEMS --apply >>"$W/setup.log" 2>&1 || { tail "$W/setup.log" >&2; exit 2; }
tool --name branch1 users add --side local HUB --grant >>"$W/setup.log" 2>&1 || { tail "$W/setup.log" >&2; exit 2; }
if [ "$SERVER_BRANCHES" = 1 ]; then kill_server branches; fi
for b in $(seq 2 "$N"); do cp "$W/branch1.fdb" "$W/branch$b.fdb"; done
if [ "$SERVER_BRANCHES" = 1 ]; then start_server branches || exit 2; fi
for b in $(seq 1 "$N"); do
  tool --name "branch$b" users add --side remote "BR$b" --grant >>"$W/setup.log" 2>&1 ||
    { tail "$W/setup.log" >&2; exit 2; }
done
log "set up in $(secs $(( $(now_ms) - start ))) s"

# ---- helpers --------------------------------------------------------------------
# isql on the embedded branches shares the lock folder of the replidex
# processes (SuperClassic), so that it may read a branch while a run has it open.
export ISQL_ROOT=$W/isql-root SHARED_LOCK=$XDG_RUNTIME_DIR/replidex/firebird-lock ISQL PW W SERVER_BRANCHES
export BRANCH_SERVER=${SPORT[branches]:-}
mkdir -p "$ISQL_ROOT" "$SHARED_LOCK"
for f in UDF firebird.msg lib plugins plugins.conf intl; do ln -s "$ENGINE/$f" "$ISQL_ROOT/$f"; done
{ grep -Ev '^[[:space:]]*#?[[:space:]]*ServerMode[[:space:]]*=' "$SYSCONF"; echo "ServerMode = SuperClassic"; } >"$ISQL_ROOT/firebird.conf"
branch_sql() {  # branch_sql B (statements on standard input)
  local db=$W/branch$1.fdb
  [ "$SERVER_BRANCHES" = 1 ] && db=127.0.0.1/$BRANCH_SERVER:$db
  FIREBIRD=$ISQL_ROOT FIREBIRD_LOCK=$SHARED_LOCK "$ISQL" -q -b -user SYSDBA -password "$PW" "$db"
}
ROWS_SQL="set heading off; select count(*) || ':' || coalesce(sum(ID), 0) || ':' || coalesce(sum(QTY), 0) from ITEMS;"
# One line in one write: the lines of parallel calls do not mix.
branch_rows() { echo "$(branch_sql "$1" <<<"$ROWS_SQL" | tr -d '[:space:]')"; }
export -f branch_sql branch_rows
export ROWS_SQL
# The number of branches whose rows differ from the hub's.
unequal() {
  local want
  want=$(value "$(hubdb)" "$ROWS_SQL")
  seq 1 "$N" | xargs -P 8 -I{} bash -c 'branch_rows {}' | grep -cvx "$want"
}
# cycle [OPTIONS]: one sync --all; prints its time in ms.
cycle() {
  local t0
  t0=$(now_ms)
  tool sync --all --quiet "$@" >>"$W/cycles.log" 2>&1
  echo $(( $(now_ms) - t0 ))
}
NEXT_ID=1000000
# K inserts at every branch, each on keys of its own.
insert_round() {
  local b i
  for b in $(seq 1 "$N"); do
    {
      for i in $(seq 1 "$K"); do echo "insert into ITEMS (ID, NAME, QTY) values ($((NEXT_ID + b * K + i)), 'branch $b', $i);"; done
      echo "commit;"
    } >"$W/insert-$b.sql"
  done
  NEXT_ID=$((NEXT_ID + (N + 1) * K + 1))
  seq 1 "$N" | xargs -P 8 -I{} bash -c 'branch_sql {} < "$W/insert-{}.sql"' >/dev/null ||
    { echo "bench/hub.sh: inserts failed" >&2; exit 2; }
}
hub_log_codes() { value "$(hubdb)" "select gen_id(GEN_RPL\$LOG, 0) from rdb\$database;"; }
# Cycles until every branch holds the hub's rows (at most 4); prints
# "total_ms cycles first_ms".
converge() {
  local total=0 n=0 t first=
  while [ $n -lt 4 ]; do
    t=$(cycle "$@"); n=$((n + 1)); total=$((total + t)); first=${first:-$t}
    [ "$(unequal)" = 0 ] && break
  done
  local left
  left=$(unequal)
  [ "$left" = 0 ] || { echo "bench/hub.sh: $left branches are not equal to the hub after $n cycles" >&2; exit 1; }
  echo "$total $n $first"
}
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
idle() { median3 "$(cycle "$@")" "$(cycle "$@")" "$(cycle "$@")"; }

# ---- runs by hand ---------------------------------------------------------------
if [ "$XARGS" -gt 0 ]; then
  runs=0
  : >"$W/xargs.log"
  for c in $(seq 1 "$XARGS"); do
    for b in 1 $((N / 2)) "$N"; do
      NEXT_ID=$((NEXT_ID + 1))
      echo "insert into ITEMS (ID, NAME, QTY) values ($NEXT_ID, 'branch $b', $c); commit;" | branch_sql "$b"
    done
    seq 1 "$N" | xargs -P "$JOBS" -I{} sh -c "'$REPLIDEX' --config '$INI' --name branch{} sync --quiet >'$W/run-{}.out' 2>&1; echo \"{} \$?\" >>'$W/xargs.status'; cat '$W/run-{}.out' >>'$W/xargs.log'"
    runs=$((runs + N))
  done
  failed=$(awk '$2 != 0 && $2 != 1' "$W/xargs.status" | wc -l)
  echo "runs by hand: $runs runs of 'replidex --name B sync' through xargs -P $JOBS, $failed ended with a status other than 0 or 1"
  grep '^replidex: ' "$W/xargs.log" | sed 's/transaction [0-9]*/transaction N/g' | sort | uniq -c | sort -rn | head -10
  exit 0
fi

cycle --jobs "$JOBS" >/dev/null  # the first run of each configuration

# ---- a silent branch --------------------------------------------------------------
if [ "$SILENT" = 1 ]; then
  normal=$(idle --jobs "$JOBS")
  # A listener that accepts (the kernel does, up to its backlog) and never answers.
  python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64)
print(s.getsockname()[1], flush=True); time.sleep(100000)' >"$W/silent.port" &
  SILENT_PID=$!
  for _ in $(seq 1 100); do [ -s "$W/silent.port" ] && break; sleep 0.05; done
  cp "$W/branch1.fdb" "$W/silent.fdb"
  tool config init --name silent --local "$W/silent.fdb" --remote "127.0.0.1/$(cat "$W/silent.port"):$W/hub.fdb" \
    --local-user BR1 --remote-user HUB --dialect 3 --time-limit "$TIME_LIMIT" >>"$W/setup.log" 2>&1
  echo "$PW" | tool --name silent config set-password --which local --no-check >>"$W/setup.log" 2>&1
  with=$(idle --jobs "$JOBS")
  kill "$SILENT_PID" 2>/dev/null; wait "$SILENT_PID" 2>/dev/null
  echo "hub.sh: $N branches, sync --all --jobs $JOBS"
  echo "  idle cycle:                          $(secs "$normal") s"
  echo "  idle cycle with a silent branch:     $(secs "$with") s (its time limit: $TIME_LIMIT s)"
  grep -c "stopped at its time limit" "$W/cycles.log" | sed 's/^/  runs stopped at their time limit: /'
  exit 0
fi

# ---- under --watch ----------------------------------------------------------------
# The time a row inserted at branch 1 takes to reach branch N, median of 5;
# the rows' keys follow BASE (each call runs in a subshell of its own, whose
# NEXT_ID does not come back).
watch_delay() {
  local base=$1 pid times=() i id t0
  tool sync --watch --all --jobs "$JOBS" --quiet >>"$W/watch.log" 2>&1 &
  pid=$!
  sleep 5
  for i in 1 2 3 4 5; do
    id=$((base + i))
    echo "insert into ITEMS (ID, NAME, QTY) values ($id, 'watch', $i); commit;" | branch_sql 1 >/dev/null ||
      { kill -TERM "$pid"; wait "$pid" 2>/dev/null; echo "bench/hub.sh: the insert at branch 1 failed" >&2; return 2; }
    t0=$(now_ms)
    for _ in $(seq 1 3000); do
      [ "$(branch_sql "$N" <<<"set heading off; select count(*) from ITEMS where ID = $id;" | tr -d '[:space:]')" = 1 ] && break
      sleep 0.1
    done
    times+=($(( $(now_ms) - t0 )))
  done
  kill -TERM "$pid"; wait "$pid" 2>/dev/null
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}
if [ "$WATCH" = 1 ]; then
  normal=$(watch_delay 2000000)
  slow=$((N / 2))
  "$LINK_PROXY" "${SPORT[hub]}" "$SLOW_MS" >"$W/proxy.port" &
  PROXY_PID=$!
  for _ in $(seq 1 100); do [ -s "$W/proxy.port" ] && break; sleep 0.05; done
  tool config init --name "branch$slow" --remote "127.0.0.1/$(cat "$W/proxy.port"):$W/hub.fdb" >>"$W/setup.log" 2>&1
  delayed=$(watch_delay 3000000)
  kill "$PROXY_PID" 2>/dev/null; wait "$PROXY_PID" 2>/dev/null
  echo "hub.sh: $N branches, sync --watch --all --jobs $JOBS, every configuration every 1 s"
  echo "  branch 1 to branch $N:                          $(secs "$normal") s"
  echo "  the same with branch $slow at $SLOW_MS ms each way:  $(secs "$delayed") s"
  exit 0
fi

# ---- how many jobs ----------------------------------------------------------------
if [ -n "$SWEEP" ]; then
  echo "hub.sh: $N branches, hub on a server on 127.0.0.1, $(nproc) cores"
  printf '  %-8s %-12s %s\n' "--jobs" "idle cycle" "round of $K inserts at every branch"
  for j in ${SWEEP//,/ }; do
    i=$(idle --jobs "$j")
    insert_round
    r=$(converge --jobs "$j")
    printf '  %-8s %-12s %s\n' "$j" "$(secs "$i") s" "$(secs "$(echo "$r" | cut -d' ' -f1)") s ($(echo "$r" | cut -d' ' -f2) cycles)"
  done
  exit 0
fi

# ---- cycles -----------------------------------------------------------------------
declare -A FIG
measure() {  # measure LABEL JOBS
  local label=$1 jobs=$2 before after r
  FIG[$label,idle]=$(idle --jobs "$jobs")
  before=$(hub_log_codes)
  insert_round
  r=$(converge --jobs "$jobs")
  after=$(hub_log_codes)
  FIG[$label,round]=$(echo "$r" | cut -d' ' -f1)
  FIG[$label,cycles]=$(echo "$r" | cut -d' ' -f2)
  FIG[$label,first]=$(echo "$r" | cut -d' ' -f3)
  FIG[$label,lines]=$(( (after - before) / (N * K) ))
  FIG[$label,next]=$(cycle --jobs "$jobs")
  echo "update ITEMS set QTY = QTY + 1 where ID in (select first $K ID from ITEMS order by ID); commit;" | sql "$(hubdb)"
  r=$(converge --jobs "$jobs")
  FIG[$label,hub]=$(echo "$r" | cut -d' ' -f1)
}
modes=()
[ "$SEQUENTIAL" = 1 ] && { measure seq 1; modes+=(seq); }
measure par "$JOBS"; modes+=(par)
echo "hub.sh: $N branches ($([ "$SERVER_BRANCHES" = 1 ] && echo "on a second server" || echo embedded)), hub on a server on 127.0.0.1, $(nproc) cores"
printf '  %-44s' ""; for m in "${modes[@]}"; do printf '%-18s' "$([ "$m" = seq ] && echo "--jobs 1" || echo "--jobs $JOBS")"; done; echo
row() {
  printf '  %-44s' "$1"; for m in "${modes[@]}"; do printf '%-18s' "$(eval "echo \"$2\"")"; done; echo
}
row "idle cycle" '$(secs ${FIG[$m,idle]}) s'
row "round of $K inserts at every branch" '$(secs ${FIG[$m,round]}) s (${FIG[$m,cycles]} cycles)'
row "  first cycle of the round" '$(secs ${FIG[$m,first]}) s'
row "next idle cycle" '$(secs ${FIG[$m,next]}) s'
row "$K updates at the hub" '$(secs ${FIG[$m,hub]}) s'
row "hub log lines per change" '${FIG[$m,lines]}'
