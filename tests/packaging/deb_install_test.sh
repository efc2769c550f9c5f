#!/usr/bin/env bash
# Installs the packages built by deb_test.sh with dpkg, runs the tool from
# them (--version, demo, a command as the service user on its runtime folder),
# builds the embedding example against the installed replidex-dev with
# find_package and with pkg-config and runs it, removes the packages and
# checks that they left nothing behind. Needs root (CI runs as root); leaves
# the machine as it found it: it runs only when no file of the packages and
# no package named replidex or replidex-dev is there already, and it purges
# the packages (and the user they made) even on failure.
set -euo pipefail
src=$1
out=$2
version=$REPLIDEX_VERSION
. "$(dirname "$0")/common.sh"

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root (CI runs this test as root)"
arch=$(dpkg --print-architecture)
run=$out/replidex_${version}_${arch}.deb
dev=$out/replidex-dev_${version}_${arch}.deb
[ -f "$run" ] && [ -f "$dev" ] || fail "the packages are not in $out"

# One package test at a time on this machine (several checkouts may test at
# once): a lock on dpkg's folder, which leaves no file behind.
exec 8</var/lib/dpkg
flock -w 900 8 || fail "another package test held the lock for 15 minutes"

for p in replidex replidex-dev; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    skip "a package named $p is installed already"
  fi
done
for deb in "$run" "$dev"; do
  for f in $(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'); do
    [ ! -e "$f" ] || skip "$f exists already"
  done
done
had_user=0
getent passwd replidex >/dev/null && had_user=1
had_home=0
[ -e /var/lib/replidex ] && had_home=1
had_run=0
[ -e /run/replidex ] && had_run=1

work=$(mktemp -d "${TMPDIR:-/tmp}/replidex-deb-XXXXXX")
chmod 755 "$work"
installed=0
cleanup() {
  if [ $installed -eq 1 ]; then dpkg --purge replidex-dev replidex >/dev/null || echo "cleanup: dpkg --purge failed" >&2; fi
  if [ $had_user -eq 0 ] && getent passwd replidex >/dev/null; then userdel replidex || true; fi
  if getent group replidex >/dev/null && [ $had_user -eq 0 ]; then groupdel replidex 2>/dev/null || true; fi
  if [ $had_home -eq 0 ]; then rm -rf /var/lib/replidex; fi
  if [ $had_run -eq 0 ]; then rm -rf /run/replidex; fi
  rm -rf "$work"
}
trap cleanup EXIT

installed=1
dpkg -i "$run" "$dev" || fail "dpkg -i $run $dev"
for p in replidex replidex-dev; do
  dpkg-query -W -f='${Status}\n' "$p" | grep -q 'install ok installed' || fail "$p not installed"
done
[ "$(command -v replidex)" = /usr/bin/replidex ] || fail "replidex is not /usr/bin/replidex"
[ "$(replidex --version)" = "replidex $version" ] || fail "--version: $(replidex --version)"
getent passwd replidex >/dev/null || fail "the package did not create the user replidex"
man -w replidex >/dev/null 2>&1 || ! command -v man >/dev/null || fail "man does not find replidex(1)"

XDG_CONFIG_HOME=$work/config replidex demo --dir "$work/demo" >"$work/demo.log" 2>&1 \
  || { cat "$work/demo.log"; fail "replidex demo from the package"; }
tail -1 "$work/demo.log"
grep -q 'in sync' "$work/demo.log" || fail "the demo did not end in sync"

# The service user's runtime folder, made by the package (tmpfiles.d), is
# where its commands keep the engine's lock files.
if command -v systemd-tmpfiles >/dev/null; then
  st=$(stat -c '%U %a' /run/replidex) || fail "/run/replidex was not made"
  [ "$st" = "replidex 700" ] || fail "/run/replidex is '$st', not owned by replidex with mode 700"
  mkdir "$work/svc" && chown replidex: "$work/svc"
  runuser -u replidex -- env HOME=/var/lib/replidex replidex demo --dir "$work/svc/demo" >"$work/svc.log" 2>&1 \
    || { cat "$work/svc.log"; fail "replidex demo as the user replidex"; }
  [ -d /run/replidex/firebird-lock ] || fail "the user replidex does not use /run/replidex"
fi

if command -v systemd-analyze >/dev/null; then
  for unit in replidex-sync.service replidex-sync@check.service replidex-serve.service; do
    systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
  done
fi

# isql on a private engine root that allows the ib_udf functions the
# change-capture triggers call.
fbroot=$work/fbroot
mkdir -p "$fbroot"
for x in UDF firebird.msg intl lib plugins plugins.conf; do
  ln -s "/usr/lib/x86_64-linux-gnu/firebird/3.0/$x" "$fbroot/$x"
done
sed -E 's/^#?[[:space:]]*UdfAccess.*/UdfAccess = Restrict UDF/' /etc/firebird/3.0/firebird.conf >"$fbroot/firebird.conf"
isql() { FIREBIRD=$fbroot FIREBIRD_LOCK=$fbroot/lock isql-fb -q -user SYSDBA "$@"; }

# The example against the installed -dev package, with #include <replidex/...>:
# find_package from the default paths, and pkg-config.
run_example() {
  local how=$1 program=$2 id=$3 got
  printf "insert into CUSTOMERS (ID, NAME) values (%d, 'by %s');\ncommit;\n" "$id" "$how" \
    | isql "$work/demo/local.fdb" || fail "insert into the local database"
  got=$("$program" "$work/demo/replidex.ini" demo 2>&1) || { echo "$got"; fail "example ($how) failed"; }
  grep -qx 'run finished, lines replicated: 1' <<<"$got" || { echo "$got"; fail "example ($how): not one line"; }
  echo "example ($how) with the installed replidex-dev: $(tail -1 <<<"$got")"
}
grep -q '#include <replidex/' "$src/examples/embed/main.cpp" || fail "the example does not include <replidex/...>"
cmake -S "$src/examples/embed" -B "$work/find" -DCMAKE_BUILD_TYPE=Release >"$work/find.log" 2>&1 \
  || { cat "$work/find.log"; fail "configure the example with find_package against /usr"; }
cmake --build "$work/find" -j 2 >>"$work/find.log" 2>&1 || { cat "$work/find.log"; fail "build with find_package"; }
run_example find_package "$work/find/embed" 911
mkdir -p "$work/pc"
# shellcheck disable=SC2046
g++ -std=c++20 -O1 -o "$work/pc/embed" "$src/examples/embed/main.cpp" $(pkg-config --cflags --libs replidex) \
  || fail "build with pkg-config against /usr"
run_example pkg-config "$work/pc/embed" 912

# The installed files, as dpkg knows them, name neither tree.
for f in $(dpkg -L replidex replidex-dev); do
  [ -f "$f" ] || continue
  ! grep -qF -- "$src" "$f" || fail "$f names $src"
done

dpkg --purge replidex-dev replidex >/dev/null || fail "dpkg --purge"
installed=0
for p in replidex replidex-dev; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok' || fail "$p still installed after purge"
done
[ ! -e /usr/bin/replidex ] || fail "/usr/bin/replidex left behind"
[ ! -e /usr/include/replidex ] || fail "/usr/include/replidex left behind"
echo "installed, ran, built against and removed $(basename "$run") and $(basename "$dev"): ok"
