#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the product sources (host/ and kit/; their
# headers through the header filter) and fails on any finding. It reads the compile commands of a
# configured build (the release-tests preset unless ZELTO_TIDY_PRESET names another); nothing needs
# to be built first. Not part of scripts/test.sh, which it would lengthen by minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh

preset=${ZELTO_TIDY_PRESET:-release-tests}
jobs=$(nproc 2>/dev/null || echo 2)
# ZELTO_JOBS caps the parallelism where several runs share a machine.
jobs=${ZELTO_JOBS:-$jobs}

cmake --preset "$preset" >/dev/null
run-clang-tidy -p "build/$preset" -j "$jobs" -quiet "^$root/(host|kit)/.*\.cpp\$"
