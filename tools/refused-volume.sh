#!/usr/bin/env bash
# What refused log rows cost a run of `replidex sync` (not part of CI).
#
# Two embedded databases are prepared as a user does (config init, script
# --apply, users add --grant); the local one gets 100 genuine changes of
# CUSTOMERS and N forged RPL$LOG rows that no capture writes (CUSTOMERS rows
# whose integer keys are 'x1', 'x2', ...), written by the administrator with isql-fb. Then
# `replidex sync` runs three times. For each run: the seconds it took, its
# peak resident memory, the lines it printed, and its exit status.
#
#   tools/refused-volume.sh [N ...]        (default: 0 10000 100000)
#
# Every run is bounded by a timeout; nothing but embedded files is used.
set -uo pipefail

HERE=$(cd "$(dirname "$0")/.." && pwd)
REPLIDEX=${REPLIDEX:-$HERE/build/apps/replidex/replidex}
ISQL=/usr/bin/isql-fb
[ -x "$REPLIDEX" ] || { echo "refused-volume: build first ($REPLIDEX is missing)" >&2; exit 2; }
[ $# -gt 0 ] || set -- 0 10000 100000

W=$(mktemp -d /tmp/replidex-refused-XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$W"' EXIT
export XDG_CONFIG_HOME=$W/config XDG_RUNTIME_DIR=$W/run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The administrator's isql-fb sessions use an engine lock folder of their own.
export FIREBIRD_LOCK=$W/lock
mkdir -p "$FIREBIRD_LOCK"

sql() { "$ISQL" -q -b -user SYSDBA "$@"; }

printf '%8s %4s %9s %9s %7s %6s\n' refused run seconds peak_MB printed status
for n in "$@"; do
  D=$W/$n
  mkdir -p "$D"
  for side in local remote; do
    sql <<EOF >"$D/create-$side.log" 2>&1 || { cat "$D/create-$side.log"; exit 2; }
create database '$D/$side.fdb' user SYSDBA default character set NONE;
create table CUSTOMERS (ID integer not null primary key, NAME varchar(40));
commit;
EOF
  done
  tool() { timeout 600 "$REPLIDEX" --config "$D/replidex.ini" "$@"; }
  {
    tool config init --name vol --local "$D/local.fdb" --remote "$D/remote.fdb" --local-user BRANCH \
      --remote-user OFFICE --dialect 3 &&
      for side in local remote; do tool script --side $side --tables CUSTOMERS --priority 1 --apply || exit 1; done &&
      tool users add --side local OFFICE --grant && tool users add --side remote BRANCH --grant
  } >"$D/setup.log" 2>&1 || { cat "$D/setup.log"; exit 2; }
  sql "$D/local.fdb" <<EOF >"$D/forge.log" 2>&1 || { cat "$D/forge.log"; exit 2; }
set term ^ ;
execute block as
declare i integer = 1;
begin
  while (i <= 100) do begin
    insert into CUSTOMERS (ID, NAME) values (:i, 'genuine');
    i = i + 1;
  end
  i = 1;
  while (i <= $n) do begin
    insert into RPL\$LOG (CODE, LOGIN, OPERATION_DATE, TABLE_NAME, PK1_NAME, PK1_VALUE, PRIORITY)
      values (gen_id(GEN_RPL\$LOG, 1), 'OFFICE', 'now', 'CUSTOMERS', 'ID', 'x' || :i, 1);
    i = i + 1;
  end
end^
set term ; ^
commit;
EOF
  for run in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$D/time.$run" timeout 600 "$REPLIDEX" --config "$D/replidex.ini" sync \
      >"$D/out.$run" 2>&1
    status=$?
    read -r secs kb < <(tail -1 "$D/time.$run")
    printf '%8s %4s %9s %9.1f %7s %6s\n' "$n" "$run" "$secs" "$(echo "$kb / 1024" | bc -l)" \
      "$(wc -l <"$D/out.$run")" "$status"
  done
  [ -n "${KEEP:-}" ] || rm -rf "$D"
done
