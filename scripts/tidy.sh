#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the product sources (host/ and kit/; their
# headers through the header filter) and fails on any finding. It reads the compile commands of a
# build tree of its own (build/tidy, configured from the release-tests preset unless ZELTO_TIDY_PRESET
# names another) with batching off: a batched tree lists its batches, not the sources, and the source
# filter below would then pass almost nothing to clang-tidy. Only the Wayland protocols' generated
# client code is built first (the KDE and wlroots backends include its headers). Not part
# of scripts/test.sh, which it would lengthen by minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh --tests

preset=${ZELTO_TIDY_PRESET:-release-tests}
jobs=$(nproc 2>/dev/null || echo 2)
# ZELTO_JOBS caps the parallelism where several runs share a machine.
jobs=${ZELTO_JOBS:-$jobs}

cmake --preset "$preset" -B build/tidy -DCMAKE_UNITY_BUILD=OFF >/dev/null
cmake --build build/tidy --target wayland_protocols_client >/dev/null
# Flags only gcc knows (the build compiles with gcc) are not findings.
run-clang-tidy -p build/tidy -j "$jobs" -quiet -extra-arg=-Wno-unknown-warning-option "^$root/(host|kit)/.*\.cpp\$"
