#!/usr/bin/env bash
# Builds the host in Release and runs it. Arguments are passed to zelto-host:
#
#   scripts/run.sh --verbose
#
# Without a fixed PIN the host draws a random one and shows it in its panel (headless: on this
# terminal). A fixed PIN, six digits of your own, is given in the environment:
# ZELTO_PIN=<six digits> scripts/run.sh
# The first run installs what the build needs (scripts/deps.sh names it first) and configures the
# build; later runs only rebuild what changed (the build re-runs the configure step itself when a
# CMakeLists.txt changed) and start the host in a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# A configure step cut short leaves a cache without the build file: configure again then.
if [ ! -f build/release/CMakeCache.txt ] || [ ! -f build/release/build.ninja ]; then
  echo "run.sh: configuring the build (once) in build/release"
  cmake --preset release
fi
echo "run.sh: building zelto-host"
cmake --build --preset release --target zelto-host
# The application-menu entry and its icon, for starting it from the menu next time.
scripts/install-desktop-entry.sh build/release/zelto-host || true
echo "run.sh: starting build/release/zelto-host $*"
exec build/release/zelto-host "$@"
