#!/usr/bin/env bash
# Builds the Debian packages (CPack) into OUT_DIR and checks them as Debian
# would: the runtime package holds the tool and its units, the -dev package
# the headers, static libraries (without debug information), CMake and
# pkg-config files in the multiarch folder, the debug information is in the
# dbgsym package; copyright, changelog and the compressed man page are
# there; lintian reports no error; no file names the source or build tree.
set -euo pipefail
src=$1
build=$2
out=$3
version=$REPLIDEX_VERSION
. "$(dirname "$0")/common.sh"

rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out/cpack" >"$out/cpack.log" 2>&1 \
  || { cat "$out/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for p in replidex replidex-dev; do
  f=$out/cpack/${p}_${version}_${arch}.deb
  [ -f "$f" ] || { ls "$out/cpack"; fail "no ${p}_${version}_${arch}.deb"; }
  mv "$f" "$out/"
done
ddeb=$(ls "$out"/cpack/replidex-dbgsym_*.ddeb 2>/dev/null | head -1)
[ -n "$ddeb" ] || { ls "$out/cpack"; fail "no replidex-dbgsym .ddeb (the debug information of the tool)"; }
mv "$ddeb" "$out/"
rm -rf "$out/cpack"
run=$out/replidex_${version}_${arch}.deb
dev=$out/replidex-dev_${version}_${arch}.deb
dbg=$out/$(basename "$ddeb")

contents() { dpkg-deb --contents "$1" | awk '{ print $6 }' | sed 's|^\./|/|'; }
contents "$run" >"$out/runtime.txt"
contents "$dev" >"$out/dev.txt"
contents "$dbg" >"$out/dbgsym.txt"
has() { grep -qxF -- "$2" "$out/$1.txt" || fail "$2 is not in the $1 package"; }
lacks() { ! grep -qE -- "$2" "$out/$1.txt" || fail "the $1 package holds $(grep -E -- "$2" "$out/$1.txt" | head -1)"; }
for f in /usr/bin/replidex /usr/share/man/man1/replidex.1.gz /usr/share/bash-completion/completions/replidex \
         /usr/lib/systemd/system/replidex-sync.service /usr/lib/systemd/system/replidex-sync@.service \
         /usr/lib/systemd/system/replidex-serve.service /usr/lib/tmpfiles.d/replidex.conf \
         /usr/share/doc/replidex/copyright /usr/share/doc/replidex/changelog.gz; do
  has runtime "$f"
done
lacks runtime '^/usr/(include|lib/.*\.a$|lib/.*/cmake)'
for f in /usr/include/replidex/Nvat/Nvat.h /usr/include/replidex/NvReplicator/NvReplicator.h \
         /usr/include/replidex/firebird/FbProvider.h "/usr/lib/$multiarch/libreplidex.a" \
         "/usr/lib/$multiarch/libreplidex_firebird.a" "/usr/lib/$multiarch/cmake/Replidex/ReplidexConfig.cmake" \
         "/usr/lib/$multiarch/cmake/Replidex/ReplidexConfigVersion.cmake" "/usr/lib/$multiarch/pkgconfig/replidex.pc" \
         "/usr/lib/$multiarch/pkgconfig/replidex-core.pc" /usr/share/doc/replidex-dev/copyright \
         /usr/share/doc/replidex-dev/changelog.gz; do
  has dev "$f"
done
lacks dev '^/usr/(bin|lib/systemd|share/man)'
lacks dev '^/usr/lib/[^/]*\.a$'
grep -qE '^/usr/lib/debug/\.build-id/[0-9a-f]{2}/[0-9a-f]+\.debug$' "$out/dbgsym.txt" \
  || { cat "$out/dbgsym.txt"; fail "the dbgsym package holds no .build-id debug file"; }

field() { dpkg-deb --field "$1" "$2"; }
[ "$(field "$run" Package)" = replidex ] || fail "package name"
[ "$(field "$dev" Package)" = replidex-dev ] || fail "-dev package name"
[ "$(field "$run" Version)" = "$version" ] || fail "package version: $(field "$run" Version)"
depends=$(field "$run" Depends)
echo "replidex Depends: $depends"
for p in libfbclient2 libsodium23 libsystemd0 libcpp-httplib0.11 firebird3.0-server-core adduser; do
  grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends of replidex lacks $p"
done
devDepends=$(field "$dev" Depends)
echo "replidex-dev Depends: $devDepends"
for p in firebird-dev libsodium-dev; do
  grep -qE "(^|, )$p( |,|$)" <<<"$devDepends" || fail "Depends of replidex-dev lacks $p"
done

dpkg-deb -x "$run" "$out/files"
dpkg-deb -x "$dev" "$out/files"
expect_no_tree_path "$out/files" "$src"
expect_no_tree_path "$out/files" "$build"
[ "$("$out/files/usr/bin/replidex" --version)" = "replidex $version" ] || fail "--version of the packaged tool"
# Debug information only in the dbgsym package.
for f in "$out/files/usr/bin/replidex" "$out/files/usr/lib/$multiarch/libreplidex.a" \
         "$out/files/usr/lib/$multiarch/libreplidex_firebird.a"; do
  ! readelf -S "$f" 2>/dev/null | grep -q '\.debug_info' || fail "$f holds debug information"
done
readelf -n "$out/files/usr/bin/replidex" | grep -q 'Build ID' || fail "the tool has no build id"
# The man page: compressed, with the sections a user looks for.
page=$(zcat "$out/files/usr/share/man/man1/replidex.1.gz")
for section in NAME SYNOPSIS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
  grep -q "^\.SH \"*$section\"*$" <<<"$page" || fail "the man page has no section $section"
done
# The changelog names this version; the copyright is machine-readable.
zcat "$out/files/usr/share/doc/replidex/changelog.gz" | head -1 | grep -q "^replidex ($version) " \
  || fail "the changelog does not start with version $version"
head -1 "$out/files/usr/share/doc/replidex/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "the copyright file is not in the machine-readable format"
du -k "$run" "$dev" "$dbg"
rm -rf "$out/files"

# lintian: no error (it says what else it finds).
if command -v lintian >/dev/null; then
  lintian --fail-on error --no-tag-display-limit "$run" "$dev" | tee "$out/lintian.txt" \
    || fail "lintian reports errors: $(grep '^E:' "$out/lintian.txt" | head -5)"
  ! grep -q '^E:' "$out/lintian.txt" || fail "lintian reports errors"
else
  [ -z "${CI:-}" ] || fail "no lintian (tools/install-deps.sh installs it)"
  echo "lintian is not installed: not checked"
fi
echo "packages $(basename "$run"), $(basename "$dev"), $(basename "$dbg"): ok"
