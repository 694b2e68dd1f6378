#!/usr/bin/env bash
# Builds the host in Release and runs it. Arguments are passed to zelto-host (--verbose, --pin N).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zelto-host
exec build/release/zelto-host "$@"
