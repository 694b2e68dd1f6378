#!/usr/bin/env bash
# The one test command: installs what is missing, builds the ci preset (Debug, ASan + UBSan,
# -Werror), runs the unit tests (the permission cases also as an unprivileged user), the fuzz
# targets briefly, and the end-to-end scenarios against the real host with the services they need.
# It ends with the list of what was skipped and why, and fails on a skip that
# tests/expected-skips.txt does not list.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Once, before the re-run in a private network namespace below (which has no network).
[ -n "${ZELTO_PRIVATE_NETNS:-}" ] || scripts/deps.sh

# The services the tests need (a private system bus, avahi-daemon confined to loopback, an X
# server, a sound server) are stopped again however this script ends. Everything from here runs in
# a network namespace of its own, so two runs on one machine pass side by side.
source scripts/services.sh
services_private_netns "$root/scripts/$(basename "$0")" "$@"
# The throw-away account of the unprivileged cases, when one was made.
unprivileged_user=
cleanup() {
  services_stop
  [ -z "$unprivileged_user" ] || userdel "$unprivileged_user" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
# ZELTO_JOBS caps the build's parallelism where several builds share a machine.
jobs=${ZELTO_JOBS:-$jobs}

echo "== build (ci) (at ${SECONDS} s)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"

echo "== services (at ${SECONDS} s)"
services_start

# Every test program and scenario reports its skips here; scripts/skips.py reads them at the end.
reports=$root/build/test-reports
rm -rf "$reports"
mkdir -p "$reports"

echo "== unit tests (at ${SECONDS} s)"
GTEST_OUTPUT="xml:$reports/ci/" ctest --preset ci

# Root reads every file, so the cases of files the host may not read run as a throw-away account
# made for this run (removed again however the script ends).
unprivileged_cases=(
  "test_host_base HostSupportPathsTest.AFileThisUserMayNotReadIsSetAside"
  "test_host_services FileBrowserTest.AFileTheHostMayNotReadIsRefused"
)
if [ "$(id -u)" -eq 0 ]; then
  echo "== unit tests as an unprivileged user (at ${SECONDS} s)"
  unprivileged_user=zeltotest$$
  useradd --system --no-create-home --shell /usr/sbin/nologin "$unprivileged_user"
  scratch=$(mktemp -d /tmp/zelto-unprivileged.XXXXXX)
  chown "$unprivileged_user:" "$scratch"
  mkdir -p "$reports/unprivileged"
  for entry in "${unprivileged_cases[@]}"; do
    read -r program filter <<<"$entry"
    report=$scratch/$program.xml
    HOME=$scratch TMPDIR=$scratch ZELTO_SOURCE_DIR=$root \
      setpriv --reuid "$unprivileged_user" --regid "$unprivileged_user" --init-groups -- \
      "build/ci/tests/$program" --gtest_filter="$filter" --gtest_output="xml:$report"
    grep -q '<testcase' "$report" || { echo "no test of $program matches $filter"; exit 1; }
    cp "$report" "$reports/unprivileged/"
  done
  rm -rf "$scratch"
  userdel "$unprivileged_user"
  unprivileged_user=
else
  echo "== unit tests as an unprivileged user: this run is one (at ${SECONDS} s)"
fi

# The serial queues, the trust store and the pairing state are shared across threads: their tests
# also run under ThreadSanitizer (only these, to keep the build small).
echo "== thread-sanitizer tests (at ${SECONDS} s)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target test_host_base test_host_runtime
tsan_options="halt_on_error=1"
TSAN_OPTIONS=$tsan_options build/tsan/tests/test_host_base
TSAN_OPTIONS=$tsan_options build/tsan/tests/test_host_runtime

# The same unit tests optimised and without the sanitizers: a library writing past a buffer of a
# test's (the sanitizers see only our own code's writes) corrupts the heap here and fails the run.
# Its host is also the one without the sanitizers that the descriptor-exhaustion scenario needs.
echo "== build (release-tests) (at ${SECONDS} s)"
cmake --preset release-tests >/dev/null
cmake --build --preset release-tests -j "$jobs"
echo "== unit tests (release-tests) (at ${SECONDS} s)"
GTEST_OUTPUT="xml:$reports/release-tests/" ctest --preset release-tests

# The video encoder and converter cases once more under valgrind, which also sees reads past our
# pictures and of bytes never written. The shim stands in for a timer instruction valgrind lacks
# on some processors; the suppressions name errors wholly inside the codec libraries' own memory.
echo "== video cases under valgrind (at ${SECONDS} s)"
video_cases='*RealEncoder*:VideoEncoderFallback.*:VideoEncoderFailure.*:FrameConverter.*'
LD_PRELOAD=$root/build/release-tests/tests/libzelto-valgrind-shim.so \
  valgrind --quiet --error-exitcode=1 --suppressions=tests/support/valgrind-codecs.supp \
  build/release-tests/tests/test_host_media --gtest_filter="$video_cases"

echo "== fuzz targets (at ${SECONDS} s)"
scripts/fuzz.sh

echo "== end-to-end client self-check (at ${SECONDS} s)"
export ZELTO_SKIP_LOG=$reports/e2e-skips.jsonl
(cd tests/e2e && python3 run.py selftest_zelto_client)

# The scenarios start the real host on its fixed session port 47900, so they run one at a time
# (in this run's own network namespace).
if [ -f host/app/main.cpp ]; then
  host_bin=$root/build/ci/zelto-host
  [ -x "$host_bin" ] || { echo "host/app/main.cpp exists but $host_bin was not built"; exit 1; }
  # Running out of descriptors is tested against a host without the sanitizers, whose own checks
  # need descriptors: the one of the release-tests build.
  echo "== end-to-end scenarios (at ${SECONDS} s)"
  (cd tests/e2e && ZELTO_HOST_BIN="$host_bin" \
    ZELTO_PLAIN_HOST_BIN="$root/build/release-tests/zelto-host" \
    python3 run.py)
else
  echo "== end-to-end scenarios: skipped (no host executable yet) (at ${SECONDS} s)"
fi
scripts/skips.py --expected tests/expected-skips.txt --gtest-xml "$reports/ci" \
  --gtest-xml "$reports/release-tests" --gtest-xml "$reports/unprivileged" \
  --unittest-log "$ZELTO_SKIP_LOG"
echo "== all tests passed (at ${SECONDS} s)"
