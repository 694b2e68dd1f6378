#!/usr/bin/env bash
# The one test command: installs what is missing, builds the ci preset (Debug, ASan + UBSan,
# -Werror), runs the unit tests, the fuzz targets briefly, and the end-to-end scenarios against the
# real host with the services they need.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh

# The services the tests need (a private system bus, avahi-daemon confined to loopback, an X
# server, a sound server) are stopped again however this script ends. Everything from here runs in
# a network namespace of its own, so two runs on one machine pass side by side.
source scripts/services.sh
services_private_netns "$root/scripts/$(basename "$0")" "$@"
trap services_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
# ZELTO_JOBS caps the build's parallelism where several builds share a machine.
jobs=${ZELTO_JOBS:-$jobs}

echo "== build (ci)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"

echo "== services"
services_start

echo "== unit tests"
ctest --preset ci

# The serial queues, the trust store and the pairing state are shared across threads: their tests
# also run under ThreadSanitizer (only these, to keep the build small).
echo "== thread-sanitizer tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target test_host_base test_host_runtime
tsan_options="halt_on_error=1"
TSAN_OPTIONS=$tsan_options build/tsan/tests/test_host_base
TSAN_OPTIONS=$tsan_options build/tsan/tests/test_host_runtime

echo "== fuzz targets"
scripts/fuzz.sh

echo "== end-to-end client self-check"
(cd tests/e2e && python3 -m unittest -v selftest_zelto_client)

# The scenarios start the real host on its fixed session port 47900, so they run one at a time
# (in this run's own network namespace).
if [ -f host/app/main.cpp ]; then
  host_bin=$root/build/ci/zelto-host
  [ -x "$host_bin" ] || { echo "host/app/main.cpp exists but $host_bin was not built"; exit 1; }
  # Running out of descriptors is tested against a host without the sanitizers, whose own checks
  # need descriptors: the release build of the host alone (shared with scripts/bench.sh).
  echo "== build (release host, for the descriptor-exhaustion scenario)"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs" --target zelto-host
  echo "== end-to-end scenarios"
  (cd tests/e2e && ZELTO_HOST_BIN="$host_bin" ZELTO_PLAIN_HOST_BIN="$root/build/release/zelto-host" \
    python3 -m unittest discover -s . -p 'test_*.py' -v)
else
  echo "== end-to-end scenarios: skipped (no host executable yet)"
fi
echo "== all tests passed"
