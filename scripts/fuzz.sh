#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds on its corpus
# (fuzz/corpus/<name>, when present). Fails on the first crash, showing the fuzzer's report.
# ZELTO_FUZZ_SECONDS sets the time per target; ZELTO_FUZZ_BUILD_DIR another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ZELTO_FUZZ_SECONDS:-8}
build=${ZELTO_FUZZ_BUILD_DIR:-build/fuzz}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzzers -j "$jobs"
shopt -s nullglob
for f in "$build"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  work=$build/corpus/$name
  artifacts=$build/artifacts
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "-- $name (${seconds}s)"
  log=$build/$name.log
  if "$f" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$artifacts/$name-" \
       "$work" "${seeds[@]}" >"$log" 2>&1; then
    grep -E "^Done [0-9]+ runs" "$log" || tail -n 2 "$log"
  else
    tail -n 60 "$log"
    echo "fuzz target $name failed (input saved under $artifacts)"
    exit 1
  fi
done
