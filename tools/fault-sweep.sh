#!/usr/bin/env bash
# Runs the fault-injection sweep over every call of the mixed run (CI runs a
# sample of the calls): each call fails, loses its connection or loses its
# reply in turn, and a child process is killed at each call of the commit.
# Usage: tools/fault-sweep.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
make build BUILD="$build" >/dev/null
REPLIDEX_FULL_SWEEP=1 ASAN_OPTIONS=detect_leaks=0 \
  "$build/tests/test_NvReplicator_sweep" --gtest_filter='*/FaultSweepFb.*'
