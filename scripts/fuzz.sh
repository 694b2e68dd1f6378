#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds on its corpus
# (fuzz/corpus/<name>, when present). Fails on the first crash, showing the fuzzer's report.
#
#   scripts/fuzz.sh                      every target, briefly (as scripts/test.sh runs them)
#   scripts/fuzz.sh 600                  every target for 600 s each
#   scripts/fuzz.sh 600 ConnectionFuzz   only the named targets
# ZELTO_FUZZ_SECONDS sets the time per target when no argument does; ZELTO_FUZZ_BUILD_DIR another
# build folder. A single input running longer than ZELTO_FUZZ_TIMEOUT seconds (default 60) counts
# as a failure: a parser that hangs is a bug like one that crashes.
#
# A run given its time as an argument keeps what it finds in <build>/corpus/<name> and starts from
# there the next time. The brief default run starts from the seeds alone, so its length does not
# grow with what earlier runs found (libFuzzer replays every input it starts from before timing),
# and runs as many targets at once as the build would use processors.
set -euo pipefail
cd "$(dirname "$0")/.."
keep=0
[ $# -gt 0 ] && keep=1
seconds=${1:-${ZELTO_FUZZ_SECONDS:-5}}
[ $# -gt 0 ] && shift
only=("$@")
timeout=${ZELTO_FUZZ_TIMEOUT:-60}
build=${ZELTO_FUZZ_BUILD_DIR:-build/fuzz}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
jobs=${ZELTO_JOBS:-$jobs}
at_once=1
[ "$keep" -eq 0 ] && at_once=$jobs
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzzers -j "$jobs"
artifacts=$build/artifacts
mkdir -p "$artifacts"

# run <name>: fuzzes one target; its whole output goes to <build>/<name>.log.
run() {
  local name=$1 work=$build/corpus/$1 seeds=()
  if [ "$keep" -eq 0 ]; then
    work=$build/corpus-brief/$name
    rm -rf "$work"
  fi
  mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout="$timeout" -print_final_stats=0 \
    -artifact_prefix="$artifacts/$name-" "$work" "${seeds[@]}" >"$build/$name.log" 2>&1
}

# report <name> <status>: says how the target's run ended; a failure ends the whole run.
report() {
  local name=$1 status=$2 log=$build/$1.log
  echo "-- $name (${seconds}s)"
  if [ "$status" -eq 0 ]; then
    grep -E "^Done [0-9]+ runs" "$log" || tail -n 2 "$log"
    return
  fi
  tail -n 60 "$log"
  echo "fuzz target $name failed (input saved under $artifacts)"
  kill $(jobs -p) 2>/dev/null || true
  exit 1
}

shopt -s nullglob
declare -A running=() # pid -> target
for f in "$build"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $name "* ]]; then
    continue
  fi
  while [ ${#running[@]} -ge "$at_once" ]; do
    status=0
    wait -n -p done "${!running[@]}" || status=$?
    report "${running[$done]}" "$status"
    unset "running[$done]"
  done
  run "$name" &
  running[$!]=$name
done
while [ ${#running[@]} -gt 0 ]; do
  status=0
  wait -n -p done "${!running[@]}" || status=$?
  report "${running[$done]}" "$status"
  unset "running[$done]"
done
