#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it runs
# apt-get; otherwise it prints the one line to run and fails.
set -euo pipefail

packages=(
  cmake g++ make pkg-config clang-format-14
  dpkg-dev adduser
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev
  python3 python3-jsonschema
  libdbi-perl libdbd-firebird-perl
  libcpp-httplib-dev libsystemd-dev
  chromium python3-prometheus-client lintian systemd
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils firebird3.0-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The server package starts a system-wide Firebird service; the library only
# uses the embedded engine and private test servers, so it is not needed.
if command -v systemctl >/dev/null 2>&1; then systemctl stop firebird3.0 >/dev/null 2>&1 || true; fi
exit 0
