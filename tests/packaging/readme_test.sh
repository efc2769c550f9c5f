#!/usr/bin/env bash
# The README's embedding example is examples/embed/main.cpp, byte for byte.
set -euo pipefail
src=$1
. "$(dirname "$0")/common.sh"
quoted=$(awk '/^## Embedding the components/ { s = 1 } s && /^```cpp$/ { q = 1; next } q && /^```$/ { exit } q' "$src/README.md")
[ -n "$quoted" ] || fail "README.md has no cpp block under 'Embedding the components'"
diff <(printf '%s\n' "$quoted") "$src/examples/embed/main.cpp" || fail "README.md quotes another text than examples/embed/main.cpp"
echo "README quotes examples/embed/main.cpp: ok"
