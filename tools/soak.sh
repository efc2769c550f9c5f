#!/usr/bin/env bash
# Soak test of `replidex sync` against crashes and broken links (not part of CI).
#
# Two private Firebird servers on 127.0.0.1 serve the local and the remote
# database, each behind a proxy of the test support (replidex_fault_link) that
# the tool reaches them through. Writers change both databases all the time
# (inserts, updates, deletes of their own rows and a replicated procedure call
# in each transaction), straight to the servers, while `replidex sync` runs
# again and again. Each round aims one fault at one point of a run, on one of
# the two links: while reading the log (a fetch), while applying (an execute),
# at the prepare or at the commit of that side. The fault is a SIGKILL of the
# tool, a SIGKILL of that side's server (restarted at once), or a broken link:
# silent (nothing more passes, sockets kept open: the run must end by its
# --timeout, 10 s unless --timeout says otherwise: long enough for the large
# statements of a run that carries a backlog on a loaded machine), cut at once, or cut after 0.3 s with new connections refused
# (the next run then reaches the databases straight, under their servers' own
# ports, as another address of the same databases). At the end the writers
# stop, the tool runs until nothing is pending, and both databases are checked
# against what the writers committed.
#
#   tools/soak.sh [--rounds N] [--writers N] [--timeout S] [--keep]
#
# Its folder (databases, journals, outputs) is deleted at the end only when
# the soak passed and --keep was not given.
#
# Prints the rounds, the faults of each kind and phase that fired, rows lost,
# stale rows, rows that should not exist, procedure calls lost or replayed
# twice, limbo transactions left and wedged runs (runs without a fault that
# ended on an error, and a settling that does not converge). Exit status 0
# when all of these are 0, 1 otherwise. Every loop is bounded; servers and
# proxies are stopped by their pid; only 127.0.0.1 is used.
set -uo pipefail

ROUNDS=120
WRITERS=2  # per side
KEEP=0
TIMEOUT=10  # the runs' --timeout
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS=$2; shift 2 ;;
    --writers) WRITERS=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --timeout) TIMEOUT=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--writers N] [--timeout S] [--keep]" >&2; exit 2 ;;
  esac
done

HERE=$(cd "$(dirname "$0")/.." && pwd)
REPLIDEX=${REPLIDEX:-$HERE/build/apps/replidex/replidex}
LINK=${LINK:-$HERE/build/tests/replidex_fault_link}
ENGINE=/usr/lib/x86_64-linux-gnu/firebird/3.0
SYSCONF=/etc/firebird/3.0/firebird.conf
SYSSEC=/var/lib/firebird/3.0/system/security3.fdb
ISQL=/usr/bin/isql-fb
SERVER_BIN=/usr/sbin/firebird
PW=soak-pw   # the password of every login of the private servers

[ -x "$REPLIDEX" ] || { echo "soak: build first ($REPLIDEX is missing)" >&2; exit 2; }
[ -x "$LINK" ] || { echo "soak: build first ($LINK is missing)" >&2; exit 2; }
[ -r "$SYSSEC" ] || { echo "soak: cannot read $SYSSEC (run as root or in the firebird group)" >&2; exit 2; }

W=$(mktemp -d /tmp/replidex-soak-XXXXXX)
export XDG_CONFIG_HOME=$W/config
# The tool's runtime folder (engine roots, scratch folders) is the soak's own.
export XDG_RUNTIME_DIR=$W/run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
INI=$W/replidex.ini
declare -A SPID SPORT LPID LPORT
WRITER_PIDS=()

log() { echo "[$(date +%T)] $*"; }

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
# firebird.conf, security database and lock folder.
prepare_server() {
  local name=$1 root=$W/$1-root port
  port=$(free_port) || { echo "soak: no free port" >&2; exit 2; }
  SPORT[$name]=$port
  mkdir -p "$root/lock" "$root/intl"
  for f in UDF firebird.msg lib plugins plugins.conf; do ln -s "$ENGINE/$f" "$root/$f"; done
  cp "$ENGINE/intl/libfbintl.so" "$ENGINE/intl/fbintl.conf" "$root/intl/"
  local keys='^[[:space:]]*#?[[:space:]]*(UdfAccess|RemoteServicePort|RemoteBindAddress|IpcName|ServerMode|SecurityDatabase|WireCrypt)[[:space:]]*='
  grep -Ev "$keys" "$SYSCONF" >"$root/firebird.conf"
  cat >>"$root/firebird.conf" <<EOF
UdfAccess = Restrict UDF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
IpcName = replidex_soak_$$_$port
ServerMode = Super
SecurityDatabase = $root/security3.fdb
# The fault links read the operation code of each client message.
WireCrypt = Disabled
EOF
  cp "$SYSSEC" "$root/security3.fdb"
  chmod 600 "$root/security3.fdb"
  echo "security.db = $root/security3.fdb" >"$root/databases.conf"
  FIREBIRD=$root FIREBIRD_LOCK=$root/lock "$ISQL" -q -b -user SYSDBA "$root/security3.fdb" >"$root/isql.log" 2>&1 <<EOF || { cat "$root/isql.log"; exit 2; }
create or alter user SYSDBA password '$PW' using plugin Srp;
create or alter user OFFICE password '$PW' using plugin Srp;
create or alter user BRANCH password '$PW' using plugin Srp;
commit;
EOF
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
  echo "soak: the $name server did not start" >&2
  tail -20 "$root/server.out" "$root/firebird.log" >&2 2>/dev/null
  return 1
}

kill_server() {
  local name=$1 pid=${SPID[$1]:-}
  [ -n "$pid" ] || return 0
  kill -KILL "$pid" 2>/dev/null
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.025; done
  wait "$pid" 2>/dev/null
  SPID[$name]=
}

dbname() { echo "127.0.0.1/${SPORT[$1]}:$W/$1.fdb"; }
linkname() { echo "127.0.0.1/${LPORT[$1]}:$W/$1.fdb"; }

# The fault link in front of a side's server: its control fifo takes "arm
# PHASE N ACTION [PID]" and "reset"; it prints "fired ..." when it acts.
start_link() {
  local side=$1
  mkfifo "$W/link-$side.ctl"
  "$LINK" "${SPORT[$side]}" "$W/link-$side.port" "$W/link-$side.ctl" >>"$W/link-$side.log" 2>&1 &
  LPID[$side]=$!
  for _ in $(seq 1 100); do [ -s "$W/link-$side.port" ] && break; sleep 0.05; done
  LPORT[$side]=$(cat "$W/link-$side.port")
}
link() { echo "$2" >"$W/link-$1.ctl"; }
fired() { local n; n=$(grep -c '^fired' "$W/link-$1.log" 2>/dev/null); echo "${n:-0}"; }

sql() {  # sql SIDE  (statements on standard input)
  "$ISQL" -q -b -user SYSDBA -password "$PW" "$(dbname "$1")"
}

cleanup() {
  local rc=$?
  for p in "${WRITER_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${WRITER_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "${SYNC_PID:-}" ] && kill -KILL "$SYNC_PID" 2>/dev/null
  for side in local remote; do
    [ -n "${LPID[$side]:-}" ] && { kill -TERM "${LPID[$side]}" 2>/dev/null; wait "${LPID[$side]}" 2>/dev/null; }
  done
  kill_server local
  kill_server remote
  # A failed soak keeps everything it made (databases, journals, the runs'
  # outputs, the links' logs) for the search of the cause.
  if [ "$KEEP" = 1 ] || [ "$rc" != 0 ]; then echo "soak: files kept in $W"; else rm -rf "$W"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- setup ------------------------------------------------------------------
log "folder $W"
for side in local remote; do prepare_server $side; start_server $side || exit 2; done
for side in local remote; do
  "$ISQL" -q -b >"$W/create-$side.log" 2>&1 <<EOF || { cat "$W/create-$side.log"; exit 2; }
create database '$(dbname $side)' user SYSDBA password '$PW' default character set NONE;
create table SOAK_ROWS (ID integer not null primary key, V integer, SIDE char(1));
create table SOAK_EVENTS (ID integer not null, SIDE char(1));
set term ^ ;
create procedure SOAK_EVENT (ID integer, SIDE char(1)) as begin insert into SOAK_EVENTS values (:ID, :SIDE); end^
set term ; ^
grant all on SOAK_ROWS to PUBLIC;
grant all on SOAK_EVENTS to PUBLIC;
grant execute on procedure SOAK_EVENT to PUBLIC;
commit;
EOF
done
for side in local remote; do start_link $side; done
tool() { "$REPLIDEX" --config "$INI" "$@"; }
# "direct" reaches the servers straight (it comes first: the commands below
# that name no configuration use it); "soak" goes through the fault links.
tool config init --name direct --local "$(dbname local)" --remote "$(dbname remote)" --local-user BRANCH \
  --remote-user OFFICE --admin SYSDBA --dialect 3 >"$W/setup.log" 2>&1 || { cat "$W/setup.log"; exit 2; }
tool config init --name soak --local "$(linkname local)" --remote "$(linkname remote)" --local-user BRANCH \
  --remote-user OFFICE --admin SYSDBA --dialect 3 >>"$W/setup.log" 2>&1 || { cat "$W/setup.log"; exit 2; }
for name in direct soak; do
  for which in admin local remote; do
    echo "$PW" | tool config set-password --name $name --which $which >>"$W/setup.log" 2>&1 ||
      { cat "$W/setup.log"; exit 2; }
  done
done
for side in local remote; do
  tool script --side $side --apply >>"$W/setup.log" 2>&1 || { cat "$W/setup.log"; exit 2; }
  tool script --side $side --tables SOAK_ROWS --procedures SOAK_EVENT --apply >>"$W/setup.log" 2>&1 ||
    { cat "$W/setup.log"; exit 2; }
  sql $side <<<"grant execute on procedure RPL\$SOAK_EVENT to PUBLIC; commit;" >>"$W/setup.log" 2>&1
done
tool users add --side local OFFICE >>"$W/setup.log" 2>&1 || { cat "$W/setup.log"; exit 2; }
tool users add --side remote BRANCH >>"$W/setup.log" 2>&1 || { cat "$W/setup.log"; exit 2; }
tool sync --quiet >>"$W/setup.log" 2>&1 || { echo "soak: the first run failed"; cat "$W/setup.log"; exit 2; }

# ---- writers ----------------------------------------------------------------
# Writer k of a side owns the IDs base+1, base+2, ... Each transaction inserts
# one row, updates the row three before it, deletes the row seven before it
# when its ID is a multiple of 5, and calls the replicated procedure. It is
# journaled once its outcome is known: after a failure the writer reads its
# own insert back (the transaction is one unit) until a server answers.
writer() {
  local side=$1 base=$2 journal=$3 letter n=0 id out
  letter=$([ "$side" = local ] && echo L || echo R)
  local stop=0
  # A stop takes effect between transactions, so that none goes unjournaled.
  trap 'stop=1' TERM
  while [ $stop = 0 ] && [ $n -lt 200000 ]; do
    n=$((n + 1))
    id=$((base + n))
    if printf 'insert into SOAK_ROWS (ID, V, SIDE) values (%d, 0, '"'"'%s'"'"');\nupdate SOAK_ROWS set V = %d where ID = %d;\n%sexecute procedure RPL$SOAK_EVENT(%d, '"'"'%s'"'"');\ncommit;\n' \
        "$id" "$letter" "$id" $((id - 3)) \
        "$([ $((id % 5)) -eq 0 ] && echo "delete from SOAK_ROWS where ID = $((id - 7));")" "$id" "$letter" |
        sql "$side" >/dev/null 2>>"$journal.err"; then
      echo "$id ok" >>"$journal"
    else
      local known=
      for _ in $(seq 1 240); do
        out=$(sql "$side" <<<"set heading off; select count(*) from SOAK_ROWS where ID = $id;" 2>/dev/null) &&
          { known=$(echo "$out" | tr -d '[:space:]'); break; }
        sleep 0.25
      done
      case "$known" in
        1) echo "$id ok" >>"$journal" ;;
        0) echo "$id no" >>"$journal" ;;
        *) echo "$id unknown" >>"$journal" ;;
      esac
    fi
    sleep 0.0$((RANDOM % 5))
  done
}

for side in local remote; do
  for k in $(seq 1 "$WRITERS"); do
    base=$(( ($([ $side = local ] && echo 1 || echo 5) * 10 + k) * 1000000 ))
    writer $side $base "$W/journal-$side-$k" &
    WRITER_PIDS+=($!)
  done
done

# ---- aimed faults -----------------------------------------------------------
# Each round arms one link with one fault at one phase, and starts a run
# through the links; a fault that did not fire (the run ended before it got
# there) is counted apart. A run that had no fault and ended on an error
# (status 3) counts as wedged.
declare -A FIRED
runs=0 notfired=0 wedged=0 run_status=()
KINDS=(tool-kill server-kill silence cut refuse)
PHASES=(read apply prepare commit)
round=0
while [ $round -lt "$ROUNDS" ]; do
  round=$((round + 1))
  kind=${KINDS[$((RANDOM % 5))]}
  phase=${PHASES[$((RANDOM % 4))]}
  side=$([ $((RANDOM % 2)) = 0 ] && echo local || echo remote)
  nth=1
  [ "$phase" = apply ] && nth=$((1 + RANDOM % 20))
  before=$(fired $side)
  echo "== round $round: $kind at $phase $nth on the $side link" >>"$W/runs.log"
  "$REPLIDEX" --config "$INI" sync --name soak --timeout "$TIMEOUT" >>"$W/runs.log" 2>&1 &
  SYNC_PID=$!
  case $kind in
    tool-kill) link $side "arm $phase $nth kill $SYNC_PID" ;;
    server-kill) link $side "arm $phase $nth kill ${SPID[$side]}" ;;
    *) link $side "arm $phase $nth $kind" ;;
  esac
  # Bounded wait for the run's end; a server killed by the link comes back.
  for _ in $(seq 1 600); do
    if [ $kind = server-kill ] && [ -n "${SPID[$side]}" ] && ! kill -0 "${SPID[$side]}" 2>/dev/null; then
      wait "${SPID[$side]}" 2>/dev/null
      SPID[$side]=
      start_server $side || exit 2
    fi
    kill -0 "$SYNC_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$SYNC_PID" 2>/dev/null
  wait "$SYNC_PID" 2>/dev/null
  rc=$?
  SYNC_PID=
  echo "== status $rc" >>"$W/runs.log"
  runs=$((runs + 1))
  run_status[$rc]=$(( ${run_status[$rc]:-0} + 1 ))
  if [ "$(fired $side)" -gt "$before" ]; then
    FIRED[$kind $phase]=$(( ${FIRED[$kind $phase]:-0} + 1 ))
  else
    notfired=$((notfired + 1))
    [ $rc = 3 ] && { wedged=$((wedged + 1)); echo "round $round: no fault fired, status 3" >>"$W/wedged"; }
  fi
  link $side reset
  if [ $kind = server-kill ] && [ -z "${SPID[$side]}" ]; then start_server $side || exit 2; fi
  # After a refusal the next run goes straight to the servers.
  if [ $kind = refuse ]; then
    echo "== round $round: the direct run after a refusal" >>"$W/runs.log"
    "$REPLIDEX" --config "$INI" sync --name direct --timeout "$TIMEOUT" >>"$W/runs.log" 2>&1
    rc=$?
    runs=$((runs + 1))
    run_status[$rc]=$(( ${run_status[$rc]:-0} + 1 ))
    [ $rc = 3 ] && { wedged=$((wedged + 1)); echo "round $round: the direct run after a refusal, status 3" >>"$W/wedged"; }
  fi
  for s2 in local remote; do
    for id in $(timeout 30 gfix -list -user SYSDBA -password "$PW" "$(dbname $s2)" 2>/dev/null |
                sed -n 's/^Transaction \([0-9]*\) is in limbo.*/\1/p'); do
      grep -q "^$s2 $id " "$W/limbo-seen" 2>/dev/null && continue
      echo "$s2 $id round $round ($kind at $phase on the $side link; run status $rc)" >>"$W/limbo-seen"
    done
  done
  [ $((round % 10)) = 0 ] && log "round $round of $ROUNDS"
done

# ---- settle -----------------------------------------------------------------
for p in "${WRITER_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
for p in "${WRITER_PIDS[@]}"; do wait "$p" 2>/dev/null; done
WRITER_PIDS=()
for side in local remote; do [ -n "${SPID[$side]}" ] || start_server $side; done
final=""
for i in $(seq 1 20); do
  out=$(tool sync --name direct --quiet 2>&1); rc=$?
  echo "$out" >>"$W/final.log"
  final="$rc: $out"
  pending=0
  for side in local remote; do
    c=$(sql $side <<<"set heading off; select count(*) from RPL\$LOG;" 2>/dev/null | tr -d '[:space:]')
    pending=$((pending + ${c:-1}))
  done
  [ $rc -eq 0 ] && [ $pending -eq 0 ] && break
done
[ $rc -eq 0 ] && [ $pending -eq 0 ] || { wedged=$((wedged + 1)); echo "the settling runs did not converge" >>"$W/wedged"; }

# ---- check ------------------------------------------------------------------
cat "$W"/journal-* >"$W/journal"
awk '
  $2 == "ok" { id = $1; rows[id] = 0; events[id] = 1
               if ((id - 3) in rows) rows[id - 3] = id
               if (id % 5 == 0 && (id - 7) in rows) delete rows[id - 7] }
  $2 == "unknown" { unknown[$1] = 1 }
  END { for (id in rows) print "R", id, rows[id]; for (id in events) print "E", id
        for (id in unknown) print "U", id }' "$W/journal" | sort >"$W/expected"
for side in local remote; do
  sql $side >"$W/rows-$side" 2>>"$W/check.log" <<EOF
set heading off;
-- What is committed, past the records of transactions left in limbo.
set transaction read only read committed record_version ignore limbo;
select 'R', ID, V from SOAK_ROWS;
select 'E', ID, count(*) from SOAK_EVENTS group by ID;
EOF
  # Transactions left in limbo, as gfix lists them.
  timeout 60 gfix -list -user SYSDBA -password "$PW" "$(dbname $side)" >"$W/limbo-$side" 2>&1
  echo "L $(grep -cE '^Transaction [0-9]+' "$W/limbo-$side")" >>"$W/rows-$side"
done
read -r rows_lost stale extra events_lost events_twice limbo unknown <<<"$(awk '
  FNR == 1 { file++ }
  file == 1 && $1 == "R" { want[$2] = $3 }
  file == 1 && $1 == "E" { ev[$2] = 1 }
  file == 1 && $1 == "U" { unk[$2] = 1; nunk++ }
  file > 1 && $1 == "R" { have[file, $2] = $3 }
  file > 1 && $1 == "E" { got[file, $2] = $3 }
  file > 1 && $1 == "L" { limbo += $2 }
  END {
    for (f = 2; f <= 3; f++) {
      for (id in want) { if (!((f, id) in have)) lost++; else if (have[f, id] != want[id]) stale++ }
      for (id in ev) { if (!((f, id) in got)) elost++ }
    }
    for (k in have) { split(k, p, SUBSEP); id = p[2]; if (!(id in want) && !(id in unk)) extra++ }
    for (k in got) { split(k, p, SUBSEP); id = p[2]; if (got[k] > 1) twice += got[k] - 1
                     else if (!(id in ev) && !(id in unk)) extra++ }
    printf "%d %d %d %d %d %d %d\n", lost, stale, extra, elost, twice, limbo, nunk
  }' "$W/expected" "$W/rows-local" "$W/rows-remote")"
roots=$(find "$XDG_RUNTIME_DIR/replidex" -maxdepth 1 -name 'root-*' 2>/dev/null | wc -l)
committed=$(grep -c ' ok$' "$W/journal")

echo
echo "Soak: $round rounds, $runs runs, writer transactions committed: $committed (outcome unknown: $unknown)"
echo "  run statuses: $(for k in "${!run_status[@]}"; do printf '%s:%s ' "$k" "${run_status[$k]}"; done)"
for kind in "${KINDS[@]}"; do
  line=""
  for phase in "${PHASES[@]}"; do line+=" $phase ${FIRED[$kind $phase]:-0}"; done
  echo "  $kind:$line"
done
echo "  faults armed that did not fire (the run ended before): $notfired"
echo "  wedged runs: $wedged"
[ -s "$W/wedged" ] && head -5 "$W/wedged" | sed 's/^/    /'
echo "  rows lost: $rows_lost   stale rows: $stale   rows that should not exist: $extra"
echo "  procedure calls lost: $events_lost   rows duplicated (calls replayed twice): $events_twice"
echo "  limbo transactions left: $limbo"
if [ -s "$W/limbo-seen" ]; then
  echo "  limbo transactions seen during the soak, and the round that left them:"
  head -10 "$W/limbo-seen" | sed 's/^/    /'
fi
echo "  last settling run: ${final//$'\n'/ }"
echo "  engine root folders left in the runtime folder: $roots"
[ "$rows_lost" = 0 ] && [ "$stale" = 0 ] && [ "$extra" = 0 ] && [ "$events_lost" = 0 ] && [ "$events_twice" = 0 ] &&
  [ "$limbo" = 0 ] && [ "$wedged" = 0 ]
