#!/usr/bin/env bash
# The one test command: installs what is missing, builds the ci preset (Debug, ASan + UBSan,
# -Werror), runs the unit tests, the fuzz targets briefly, and the end-to-end scenarios against the
# real host with the services they need.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

echo "== build (ci)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"

echo "== unit tests"
ctest --preset ci

echo "== fuzz targets"
scripts/fuzz.sh

if [ -d tests/e2e ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then
  echo "== end-to-end scenarios"
  ZELTO_HOST_BIN="$root/build/ci/zelto-host" python3 -m unittest discover -s tests/e2e -p 'test_*.py' -v
fi
echo "== all tests passed"
