#!/usr/bin/env bash
# Installs the package built by deb_test.sh with dpkg, runs the tool from it
# (--version, demo), removes it and checks that it left nothing behind.
# Needs root (CI runs as root); leaves the machine as it found it: it runs
# only when no file of the package and no package named replidex is there
# already, and it purges the package (and the user it made) even on failure.
set -euo pipefail
src=$1
out=$2
version=$REPLIDEX_VERSION
. "$(dirname "$0")/common.sh"

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root (CI runs this test as root)"
deb=$(ls "$out"/replidex_*.deb)

# One package test at a time on this machine (several checkouts may test at
# once): a lock on dpkg's folder, which leaves no file behind.
exec 8</var/lib/dpkg
flock -w 900 8 || fail "another package test held the lock for 15 minutes"

if dpkg-query -W -f='${Status}' replidex 2>/dev/null | grep -q 'installed'; then
  skip "a package named replidex is installed already"
fi
for f in $(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'); do
  [ ! -e "$f" ] || skip "$f exists already"
done
had_user=0
getent passwd replidex >/dev/null && had_user=1
had_home=0
[ -e /var/lib/replidex ] && had_home=1

work=$(mktemp -d "${TMPDIR:-/tmp}/replidex-deb-XXXXXX")
installed=0
cleanup() {
  if [ $installed -eq 1 ]; then dpkg --purge replidex >/dev/null || echo "cleanup: dpkg --purge failed" >&2; fi
  if [ $had_user -eq 0 ] && getent passwd replidex >/dev/null; then userdel replidex || true; fi
  if getent group replidex >/dev/null && [ $had_user -eq 0 ]; then groupdel replidex 2>/dev/null || true; fi
  if [ $had_home -eq 0 ]; then rm -rf /var/lib/replidex; fi
  rm -rf "$work"
}
trap cleanup EXIT

installed=1
dpkg -i "$deb" || fail "dpkg -i $deb"
dpkg-query -W -f='${Status}\n' replidex | grep -q 'install ok installed' || fail "not installed"
[ "$(command -v replidex)" = /usr/bin/replidex ] || fail "replidex is not /usr/bin/replidex"
[ "$(replidex --version)" = "replidex $version" ] || fail "--version: $(replidex --version)"
getent passwd replidex >/dev/null || fail "the package did not create the user replidex"

XDG_CONFIG_HOME=$work/config replidex demo --dir "$work/demo" >"$work/demo.log" 2>&1 \
  || { cat "$work/demo.log"; fail "replidex demo from the package"; }
tail -1 "$work/demo.log"
grep -q 'in sync' "$work/demo.log" || fail "the demo did not end in sync"

if command -v systemd-analyze >/dev/null; then
  for unit in replidex-sync.service replidex-sync@check.service; do
    systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
  done
fi

# The installed files, as dpkg knows them, name neither tree.
for f in $(dpkg -L replidex); do
  [ -f "$f" ] || continue
  ! grep -qF -- "$src" "$f" || fail "$f names $src"
done

dpkg --purge replidex >/dev/null || fail "dpkg --purge"
installed=0
! dpkg-query -W -f='${Status}' replidex 2>/dev/null | grep -q 'install ok' || fail "still installed after purge"
[ ! -e /usr/bin/replidex ] || fail "/usr/bin/replidex left behind"
echo "installed, ran and removed $(basename "$deb"): ok"
