#!/usr/bin/env bash
# Builds the Debian package (CPack) into OUT_DIR, and checks its contents,
# its fields and that no file of it names the source or build tree.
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
debs=("$out"/cpack/replidex_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one replidex_*.deb, found: ${debs[*]}"
deb=${debs[0]}
mv "$deb" "$out/"
deb=$out/$(basename "$deb")
rm -rf "$out/cpack"

dpkg-deb --contents "$deb" | tee "$out/contents.txt"
for f in usr/bin/replidex usr/share/man/man1/replidex.1 usr/share/bash-completion/completions/replidex \
         usr/lib/systemd/system/replidex-sync.service usr/lib/systemd/system/replidex-sync@.service \
         usr/include/replidex/Nvat/Nvat.h \
         usr/include/replidex/NvReplicator/NvReplicator.h usr/include/replidex/firebird/FbProvider.h \
         usr/lib/libreplidex.a usr/lib/libreplidex_firebird.a usr/lib/cmake/Replidex/ReplidexConfig.cmake \
         usr/lib/cmake/Replidex/ReplidexConfigVersion.cmake usr/lib/pkgconfig/replidex.pc; do
  grep -qE " \./$f\$" "$out/contents.txt" || fail "$f is not in the package"
done

[ "$(dpkg-deb --field "$deb" Package)" = replidex ] || fail "package name"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "package version: $(dpkg-deb --field "$deb" Version)"
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for p in libfbclient2 libsodium23 firebird3.0-server-core; do
  grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p"
done

dpkg-deb -x "$deb" "$out/files"
expect_no_tree_path "$out/files" "$src"
expect_no_tree_path "$out/files" "$build"
[ "$("$out/files/usr/bin/replidex" --version)" = "replidex $version" ] || fail "--version of the packaged tool"
rm -rf "$out/files"
echo "package $(basename "$deb"): ok"
