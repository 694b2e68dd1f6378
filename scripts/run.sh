#!/usr/bin/env bash
# Builds the host in Release and runs it. Arguments are passed to zelto-host (--verbose). A fixed
# PIN is given in the environment: ZELTO_PIN=123456 scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zelto-host
# The application-menu entry and its icon, for starting it from the menu next time.
scripts/install-desktop-entry.sh build/release/zelto-host || true
exec build/release/zelto-host "$@"
