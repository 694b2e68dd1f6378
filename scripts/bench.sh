#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each; every one reports a ratio against a reference
# measured in the same run, and the run ends with one table of every measure: what was measured,
# the reference, their ratio, the target and whether it was met. It fails, after the table, when
# any benchmark failed (a missed target is a row of the table, not a failure).
#
# Two kinds: Google Benchmark programs (bench/*.cpp -> build/release/bench/bench_*), and
# whole-system scripts (bench/*.sh, bench/*.py) that run the release zelto-host, found through
# ZELTO_HOST_BIN, with the services of scripts/services.sh started. BENCH_ONLY=<substring> runs
# only the benchmarks whose name contains it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Once, before the re-run in a private network namespace below (which has no network); with the
# benchmarks' own references (nginx).
if [ -z "${ZELTO_PRIVATE_NETNS:-}" ]; then
  scripts/deps.sh --tests
  scripts/deps.sh --bench
fi
source scripts/services.sh
services_private_netns "$root/scripts/$(basename "$0")" "$@"

cmake --preset release >/dev/null
cmake --build --preset release

table=$(mktemp /tmp/zelto-bench-table.XXXXXX)
trap 'services_stop; rm -f "$table"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
services_start
# With a tray the host shows no panel of its own, which would cover the screen that the input
# and display benchmarks use and change it once a second.
services_start_tray

only=${BENCH_ONLY:-}
failed=()
export ZELTO_HOST_BIN=$root/build/release/zelto-host
export ZELTO_BENCH_TABLE=$table
for b in build/release/bench/bench_* bench/*.sh bench/*.py; do
  [ -f "$b" ] || continue
  name=$(basename "$b")
  [ -z "$only" ] || [[ $name == *"$only"* ]] || continue
  echo "== $name"
  status=0
  case $b in
    *.sh) bash "$b" "$@" || status=$? ;;
    *.py) python3 "$b" "$@" || status=$? ;;
    *) if [ -x "$b" ]; then "$b" "$@" || status=$?; fi ;;
  esac
  # A benchmark that fails still has its line in the table, and fails the run once the table is
  # out.
  if [ "$status" -ne 0 ]; then
    printf '%s\t-\t0.00\t-\tFAILED (exit %s)\n' "$name" "$status" >>"$table"
    failed+=("$name")
  fi
done

echo "== every benchmark"
python3 bench/tools/benchtable.py "$table"
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench.sh: ${#failed[@]} benchmark(s) failed: ${failed[*]}" >&2
  exit 1
fi
