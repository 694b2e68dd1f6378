#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds on its corpus
# (fuzz/corpus/<name>, when present). Fails on the first crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ZELTO_FUZZ_SECONDS:-8}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
shopt -s nullglob
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "-- $name (${seconds}s)"
  "$f" -max_total_time="$seconds" -print_final_stats=0 "$work" "${seeds[@]}" 2>&1 | tail -n 3
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz target $name failed"; exit 1; }
done
