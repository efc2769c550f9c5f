#!/usr/bin/env bash
# Fails, listing the files, when a C++ source of the tree is not as
# clang-format 14 would write it (.clang-format); `make format` rewrites them.
set -uo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-14}
command -v "$format" >/dev/null || { echo "check-format: $format not found (tools/install-deps.sh installs it)" >&2; exit 1; }
bad=$(find src include providers apps tests bench examples tools \( -name '*.cpp' -o -name '*.h' \) -print0 |
      xargs -0 "$format" --style=file --dry-run 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "not formatted (run 'make format'):"
  echo "$bad"
  exit 1
fi
echo "all C++ sources formatted"
