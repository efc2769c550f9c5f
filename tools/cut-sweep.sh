#!/usr/bin/env bash
# Runs the wire-level cut sweep over every client message of a run (CI runs a
# sample): through the test support's TCP proxy, the local link and then the
# remote one is cut after message k, for every k, silenced, closed at once,
# or closed and refused; every case must end with both databases equal to
# the model. Prints the count of cases of each part.
# Usage: tools/cut-sweep.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
make build BUILD="$build" >/dev/null
REPLIDEX_FULL_SWEEP=1 ASAN_OPTIONS=detect_leaks=0 \
  "$build/tests/test_NvReplicator_sweep" --gtest_filter='*/CutSweepFb.*'
