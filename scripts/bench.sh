#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each; every one reports a ratio against a reference
# measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
