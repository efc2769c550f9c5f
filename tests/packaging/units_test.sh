#!/usr/bin/env bash
# The service units as systemd rates them: an exposure of 3.0 or less for
# each (systemd-analyze security, offline: no running systemd is needed), and
# the same hardening and exit-status handling in all of them.
set -euo pipefail
src=$1
. "$(dirname "$0")/common.sh"
command -v systemd-analyze >/dev/null || { echo "SKIPPED: no systemd-analyze (package systemd)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/replidex-units-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$src/packaging/replidex-sync.service" "$src/packaging/replidex-serve.service" "$work/"
# A template is rated as one of its instances.
cp "$src/packaging/replidex-sync@.service" "$work/replidex-sync@shop.service"
for unit in "$work"/*.service; do
  name=$(basename "$unit")
  out=$(systemd-analyze security --offline=true --threshold=30 "$unit" 2>&1) \
    || { printf '%s\n' "$out"; fail "$name: exposure above 3.0"; }
  level=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$out")
  [ -n "$level" ] || { printf '%s\n' "$out"; fail "$name: no exposure level"; }
  echo "$name: exposure $level"
  for key in Type=notify WatchdogSec= RestartPreventExitStatus=2\ 5 ProtectSystem=strict PrivateTmp=yes \
             StateDirectory=replidex RuntimeDirectory=replidex RestrictAddressFamilies= SystemCallFilter= \
             CapabilityBoundingSet= User=replidex; do
    grep -q "^$key" "$unit" || fail "$name lacks $key"
  done
done
# The three share one hardening block.
block() { sed -n '/^StateDirectory=/,/^DevicePolicy=/p' "$1"; }
diff <(block "$work/replidex-sync.service") <(block "$work/replidex-serve.service") \
  || fail "replidex-serve.service is hardened otherwise than replidex-sync.service"
diff <(block "$work/replidex-sync.service") <(block "$work/replidex-sync@shop.service") \
  || fail "replidex-sync@.service is hardened otherwise than replidex-sync.service"
echo "units: ok"
