#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each; every one reports a ratio against a reference
# measured in the same run.
#
# Two kinds: Google Benchmark programs (bench/*.cpp -> build/release/bench/bench_*), and
# whole-system scripts (bench/*.sh, bench/*.py) that run the release zelto-host, found through
# ZELTO_HOST_BIN, with the services of scripts/services.sh started. BENCH_ONLY=<substring> runs
# only the benchmarks whose name contains it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

source scripts/services.sh
services_private_netns "$root/scripts/$(basename "$0")" "$@"
trap services_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
services_start

only=${BENCH_ONLY:-}
export ZELTO_HOST_BIN=$root/build/release/zelto-host
for b in build/release/bench/bench_* bench/*.sh bench/*.py; do
  [ -f "$b" ] || continue
  name=$(basename "$b")
  [ -z "$only" ] || [[ $name == *"$only"* ]] || continue
  echo "== $name"
  case $b in
    *.sh) bash "$b" "$@" ;;
    *.py) python3 "$b" "$@" ;;
    *) [ -x "$b" ] && "$b" "$@" ;;
  esac
done
