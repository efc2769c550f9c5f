#!/usr/bin/env bash
# cmake --install into a temporary prefix, then the embedding example built
# and run three ways: find_package against the prefix, pkg-config, and
# add_subdirectory of the source tree; and Replidex::core built alone.
# The third argument runs one part (install, subdirectory or core; ctest runs
# them as three tests, in parallel), without it every part runs.
set -euo pipefail
src=$1
build=$2
part=${3:-all}
version=$REPLIDEX_VERSION
want() { [ "$part" = all ] || [ "$part" = "$1" ]; }
. "$(dirname "$0")/common.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/replidex-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
export XDG_CONFIG_HOME=$work/config
if want install || want subdirectory; then
  cmake --install "$build" --prefix "$prefix" >"$work/install.log"
fi

if want install; then
# What is installed, and where.
lib=$(dirname "$(find "$prefix" -name libreplidex.a)")
[ -f "$lib/libreplidex_firebird.a" ] || fail "no libreplidex_firebird.a beside $lib/libreplidex.a"
for f in bin/replidex share/man/man1/replidex.1.gz share/bash-completion/completions/replidex \
         lib/systemd/system/replidex-sync.service lib/systemd/system/replidex-sync@.service \
         lib/systemd/system/replidex-serve.service lib/tmpfiles.d/replidex.conf \
         include/replidex/firebird/FbProvider.h \
         include/replidex/firebird/ScriptRunner.h; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
for f in cmake/Replidex/ReplidexConfig.cmake cmake/Replidex/ReplidexConfigVersion.cmake \
         cmake/Replidex/ReplidexTargets.cmake pkgconfig/replidex.pc pkgconfig/replidex-core.pc; do
  [ -f "$lib/$f" ] || fail "$lib/$f not installed"
done
# Every public header, no private one, and none of the Firebird client's.
for h in "$src"/include/replidex/*/*.h; do
  rel=${h#"$src"/include/replidex/}
  [ -f "$prefix/include/replidex/$rel" ] || fail "header $rel not installed"
done
for h in "$src"/src/*/*.h; do
  rel=${h#"$src"/src/}
  [ ! -e "$prefix/include/replidex/$rel" ] || fail "private header $rel installed"
done
[ ! -e "$prefix/include/replidex/firebird/FbClient.h" ] || fail "FbClient.h installed"
! grep -rlE '#include *[<"](ibase\.h|firebird/Interface\.h)' "$prefix/include" || fail "a public header includes the Firebird client's"
# The public headers are enough on their own (with the C++20 library).
for h in $(cd "$prefix/include/replidex" && find . -name '*.h' | sort); do echo "#include <replidex/${h#./}>"; done >"$work/all.cpp"
g++ -std=c++20 -fsyntax-only -I"$prefix/include" "$work/all.cpp" || fail "the installed headers do not compile"
expect_no_tree_path "$prefix" "$src"
expect_no_tree_path "$prefix" "$build"

[ "$("$prefix/bin/replidex" --version)" = "replidex $version" ] || fail "--version: $("$prefix/bin/replidex" --version)"
man=$(zcat "$prefix/share/man/man1/replidex.1.gz")
grep -q '^\.TH REPLIDEX 1 ' <<<"$man" || fail "man page has no title line"
for sub in $("$prefix/bin/replidex" help | awk '/^  [a-z]/ { print $1 }' | sort -u); do
  grep -q "^  $sub[ \[]" <<<"$man" || fail "man page lacks the subcommand $sub"
done
# The libraries in the multiarch folder where the compiler has one.
multiarch=$(g++ -print-multiarch 2>/dev/null || true)
[ -z "$multiarch" ] || [ "$lib" = "$prefix/lib/$multiarch" ] || fail "the libraries are in $lib, not lib/$multiarch"

fi

# A configuration and two prepared databases for the example to run on.
if want install || want subdirectory; then
  "$prefix/bin/replidex" demo --dir "$work/demo" >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "replidex demo"; }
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

# Each build of the example carries one new customer of the local database
# to the remote one.
run_example() {
  local how=$1 program=$2 id=$3 out remote
  printf "insert into CUSTOMERS (ID, NAME) values (%d, 'by %s');\ncommit;\n" "$id" "$how" \
    | isql "$work/demo/local.fdb" || fail "insert into the local database"
  out=$("$program" "$work/demo/replidex.ini" demo 2>&1) || { echo "$out"; fail "example ($how) failed"; }
  grep -qx "Replidex $version" <<<"$out" || { echo "$out"; fail "example ($how): no version line"; }
  grep -qx 'replicated CUSTOMERS' <<<"$out" || { echo "$out"; fail "example ($how): the new customer was not replicated"; }
  grep -qx 'run finished, lines replicated: 1' <<<"$out" || { echo "$out"; fail "example ($how): not one line"; }
  remote=$(printf "set heading off;\nselect NAME from CUSTOMERS where ID = %d;\n" "$id" | isql "$work/demo/remote.fdb")
  grep -q "by $how" <<<"$remote" || fail "example ($how): the customer is not in the remote database: $remote"
  echo "example ($how): $(tail -1 <<<"$out")"
}

if want install; then
# 1. find_package against the prefix.
cmake -S "$src/examples/embed" -B "$work/find" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >"$work/find.log" 2>&1 || { cat "$work/find.log"; fail "configure with find_package"; }
cmake --build "$work/find" -j 2 >>"$work/find.log" 2>&1 || { cat "$work/find.log"; fail "build with find_package"; }
run_example find_package "$work/find/embed" 901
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
run_example pkg-config "$work/pc/embed" 902
unset PKG_CONFIG_PATH

fi

if want subdirectory; then
# 3. add_subdirectory of the source tree: only the libraries are built.
cmake -S "$src/examples/embed" -B "$work/sub" -DREPLIDEX_SOURCE_DIR="$src" -DCMAKE_BUILD_TYPE=Release \
  >"$work/sub.log" 2>&1 || { cat "$work/sub.log"; fail "configure with add_subdirectory"; }
grep -q '^REPLIDEX_BUILD_TESTS:BOOL=OFF' "$work/sub/CMakeCache.txt" || fail "tests on in a subproject"
grep -q '^REPLIDEX_WERROR:BOOL=OFF' "$work/sub/CMakeCache.txt" || fail "-Werror on in a subproject"
cmake --build "$work/sub" -j 4 >>"$work/sub.log" 2>&1 || { tail -40 "$work/sub.log"; fail "build with add_subdirectory"; }
[ ! -e "$work/sub/replidex/tests" ] || fail "the subproject built its tests"
run_example add_subdirectory "$work/sub/embed" 903
fi

if want core; then
# 4. Replidex::core alone needs no Firebird at all.
mkdir -p "$work/core"
cat >"$work/core/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(CoreOnly LANGUAGES CXX)
add_subdirectory("$src" replidex EXCLUDE_FROM_ALL)
add_executable(core_only main.cpp)
target_link_libraries(core_only PRIVATE Replidex::core)
CMAKE
cat >"$work/core/main.cpp" <<'CPP'
#include <iostream>

#include <replidex/Nvat/Nvat.h>

int main() { std::cout << "Replidex " << replidex::Version() << " " << replidex::SQLFormatValue(replidex::Variant(std::string("it's")), replidex::ftString) << "\n"; }
CPP
cmake -S "$work/core" -B "$work/core/b" -DREPLIDEX_WITH_FIREBIRD=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Firebird=ON \
  -DCMAKE_BUILD_TYPE=Release >"$work/core.log" 2>&1 || { cat "$work/core.log"; fail "configure Replidex::core alone"; }
cmake --build "$work/core/b" -j 4 >>"$work/core.log" 2>&1 || { tail -40 "$work/core.log"; fail "build Replidex::core alone"; }
! ldd "$work/core/b/core_only" | grep -q fbclient || fail "a program of Replidex::core alone links the Firebird client"
[ "$("$work/core/b/core_only")" = "Replidex $version 'it''s'" ] || fail "core only: $("$work/core/b/core_only")"
echo "Replidex::core alone: ok"
fi
echo "installed tree and example ($part): ok"
