#!/usr/bin/env bash
# cmake --install into a temporary prefix, then the embedding example built
# and run three ways: find_package against the prefix, pkg-config, and
# add_subdirectory of the source tree.
set -euo pipefail
src=$1
build=$2
version=$REPLIDEX_VERSION
. "$(dirname "$0")/common.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/replidex-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
export XDG_CONFIG_HOME=$work/config
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# What is installed, and where.
lib=$(dirname "$(find "$prefix" -name libreplidex.a)")
[ -f "$lib/libreplidex_firebird.a" ] || fail "no libreplidex_firebird.a beside $lib/libreplidex.a"
for f in bin/replidex share/man/man1/replidex.1 share/bash-completion/completions/replidex \
         lib/systemd/system/replidex-sync@.service include/replidex/firebird/FbProvider.h \
         include/replidex/firebird/ScriptRunner.h; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
for f in cmake/Replidex/ReplidexConfig.cmake cmake/Replidex/ReplidexConfigVersion.cmake \
         cmake/Replidex/ReplidexTargets.cmake pkgconfig/replidex.pc pkgconfig/replidex-core.pc; do
  [ -f "$lib/$f" ] || fail "$lib/$f not installed"
done
# Every header of every unit folder, and none of the Firebird client's.
for h in "$src"/src/*/*.h; do
  rel=${h#"$src"/src/}
  [ -f "$prefix/include/replidex/$rel" ] || fail "header $rel not installed"
done
[ ! -e "$prefix/include/replidex/firebird/FbClient.h" ] || fail "FbClient.h installed"
! grep -rlE '#include *[<"](ibase\.h|firebird/Interface\.h)' "$prefix/include" || fail "a public header includes the Firebird client's"
# The public headers are enough on their own (with the C++20 library).
for h in $(cd "$prefix/include/replidex" && find . -name '*.h' | sort); do echo "#include \"${h#./}\""; done >"$work/all.cpp"
g++ -std=c++20 -fsyntax-only -I"$prefix/include/replidex" "$work/all.cpp" || fail "the installed headers do not compile"
expect_no_tree_path "$prefix" "$src"
expect_no_tree_path "$prefix" "$build"

[ "$("$prefix/bin/replidex" --version)" = "replidex $version" ] || fail "--version: $("$prefix/bin/replidex" --version)"
grep -q '^\.TH REPLIDEX 1 ' "$prefix/share/man/man1/replidex.1" || fail "man page has no title line"
for sub in $("$prefix/bin/replidex" help | awk '/^  [a-z]/ { print $1 }' | sort -u); do
  grep -q "^  $sub[ \[]" "$prefix/share/man/man1/replidex.1" || fail "man page lacks the subcommand $sub"
done

# A configuration and two prepared databases for the example to run on.
"$prefix/bin/replidex" demo --dir "$work/demo" >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "replidex demo"; }

run_example() {
  local how=$1 program=$2 out
  out=$("$program" "$work/demo/replidex.ini" demo 2>&1) || { echo "$out"; fail "example ($how) failed"; }
  grep -qx "Replidex $version" <<<"$out" || { echo "$out"; fail "example ($how): no version line"; }
  grep -q '^run finished, ' <<<"$out" || { echo "$out"; fail "example ($how): the run did not finish"; }
  echo "example ($how): $(tail -1 <<<"$out")"
}

# 1. find_package against the prefix.
cmake -S "$src/examples/embed" -B "$work/find" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >"$work/find.log" 2>&1 || { cat "$work/find.log"; fail "configure with find_package"; }
cmake --build "$work/find" -j 2 >>"$work/find.log" 2>&1 || { cat "$work/find.log"; fail "build with find_package"; }
run_example find_package "$work/find/embed"
# A version the package does not offer is refused.
mkdir -p "$work/newer"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(P LANGUAGES CXX)\nfind_package(Replidex 99 REQUIRED)\n' \
  >"$work/newer/CMakeLists.txt"
! cmake -S "$work/newer" -B "$work/newer/b" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 \
  || fail "find_package(Replidex 99) accepted version $version"

# 2. pkg-config.
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion replidex)" = "$version" ] || fail "pkg-config version"
mkdir -p "$work/pc"
# shellcheck disable=SC2046
g++ -std=c++20 -O1 -o "$work/pc/embed" "$src/examples/embed/main.cpp" $(pkg-config --cflags --libs replidex) \
  || fail "build with pkg-config"
run_example pkg-config "$work/pc/embed"
unset PKG_CONFIG_PATH

# 3. add_subdirectory of the source tree: only the libraries are built.
cmake -S "$src/examples/embed" -B "$work/sub" -DREPLIDEX_SOURCE_DIR="$src" -DCMAKE_BUILD_TYPE=Release \
  >"$work/sub.log" 2>&1 || { cat "$work/sub.log"; fail "configure with add_subdirectory"; }
grep -q '^REPLIDEX_BUILD_TESTS:BOOL=OFF' "$work/sub/CMakeCache.txt" || fail "tests on in a subproject"
grep -q '^REPLIDEX_WERROR:BOOL=OFF' "$work/sub/CMakeCache.txt" || fail "-Werror on in a subproject"
cmake --build "$work/sub" -j 4 >>"$work/sub.log" 2>&1 || { tail -40 "$work/sub.log"; fail "build with add_subdirectory"; }
[ ! -e "$work/sub/replidex/tests" ] || fail "the subproject built its tests"
run_example add_subdirectory "$work/sub/embed"
echo "installed tree and example: ok"
