#!/usr/bin/env bash
# The one test command: installs what is missing, builds the ci preset (clang, Debug, ASan +
# UBSan, -Werror; clang compiles unoptimised sanitized code a quarter faster than gcc), runs the
# unit tests (the permission cases also as an unprivileged user), the fuzz targets briefly, and
# the end-to-end scenarios against the real host with the services they need.
# It ends with the list of what was skipped and why, and fails on a skip that
# tests/expected-skips.txt does not list.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Once, before the re-run in a private network namespace below (which has no network).
[ -n "${ZELTO_PRIVATE_NETNS:-}" ] || scripts/deps.sh --tests

# The services the tests need (a private system bus, avahi-daemon confined to loopback, an X
# server, a sound server) are stopped again however this script ends. Everything from here runs in
# a network namespace of its own, so two runs on one machine pass side by side.
source scripts/services.sh
services_private_netns "$root/scripts/$(basename "$0")" "$@"
# The throw-away account of the unprivileged cases, when one was made.
unprivileged_user=
# The background lane of the later builds (below), stopped with everything it started.
builds_pid=
cleanup() {
  [ -z "$builds_pid" ] || kill -- -"$builds_pid" 2>/dev/null || true
  [ -z "${marks:-}" ] || rm -rf "$marks"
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

# Only scripts/bench.sh runs the benchmarks, so one whose import breaks would go unseen: every
# bench/*.py must still import and offer its main() (none is run), and the check must still catch
# one that cannot; the layer check's own cases run here too. Seconds, before the build.
echo "== benchmark scripts and the layer check (at ${SECONDS} s)"
python3 -m unittest discover -s tests/scripts
scripts/check-benchmarks.py
# Every include points down the plan's layers (docs/ARCHITECTURE.md §2), and CMake's link lines
# say the same; the linker would not notice one that points up.
scripts/check-layers.sh

# A whole run writes about 3 GB under build/ (its four builds); a full disk ends it mid-build.
echo "== $(df -BG --output=avail . | tail -n 1 | tr -d ' ') free on the disk of build/"
echo "== build (ci) (at ${SECONDS} s)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"

echo "== services (at ${SECONDS} s)"
services_start

# The other builds (every header on its own, ThreadSanitizer, optimised, fuzz targets, every
# source unbatched) run one after another in a lane of their own, at the lowest priority,
# beside the tests below: those spend much of their time waiting on timers, sockets and child
# processes, and the builds take only what they leave idle, so the
# tests keep their pace. Each stage that needs a build waits for it here.
marks=$(mktemp -d /tmp/zelto-builds.XXXXXX)
builds_log=$root/build/later-builds.log
later_builds() {
  set -e
  # Each header of host/ and kit/ compiled alone: the batched builds hide one that does not include
  # what it uses.
  cmake --build --preset ci -j "$jobs" --target header-check
  touch "$marks/header-check"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs" --target test_host_base test_host_runtime
  touch "$marks/tsan"
  cmake --preset release-tests >/dev/null
  cmake --build --preset release-tests -j "$jobs"
  touch "$marks/release-tests"
  cmake --preset fuzz -B build/fuzz >/dev/null
  cmake --build build/fuzz --target fuzzers -j "$jobs"
  touch "$marks/fuzz"
  # Every source of host/ and kit/ and the host's main with gcc's optimised warnings, each alone
  # (the other builds batch them): a source that leans on what its batch included before it, or
  # trips a warning of copies and bounds only alone, fails here. The longest build of the lane, so
  # the last: no stage waits behind it but the run's end.
  cmake --preset unbatched >/dev/null
  cmake --build --preset unbatched -j "$jobs"
  touch "$marks/unbatched"
}
export -f later_builds
export marks jobs
setsid nice -n 19 bash -c later_builds >"$builds_log" 2>&1 &
builds_pid=$!
# await_build <name>: returns once the lane has built <name>; ends the run with the lane's log if
# the lane stopped before that.
await_build() {
  while [ ! -e "$marks/$1" ]; do
    if ! kill -0 "$builds_pid" 2>/dev/null; then
      [ -e "$marks/$1" ] && break
      tail -n 100 "$builds_log"
      echo "the $1 build failed (whole log: $builds_log)"
      exit 1
    fi
    sleep 1
  done
  echo "-- the $1 build is ready (at ${SECONDS} s)"
}

# stage_done <stage>: ends the run, naming what is left, when the stage left a process of its own
# running or a port listening (a host a scenario did not stop would meet the next stage's on its
# fixed port). The services and the build lane are the run's own and stay.
stage_done() {
  local keep=() entry
  for entry in "${SERVICES_PIDS[@]}"; do keep+=(--keep "${entry##*:}"); done
  [ -z "$builds_pid" ] || keep+=(--keep "$builds_pid")
  python3 "$root/scripts/leftovers.py" --stage "$1" --run-pid $$ "${keep[@]}"
}

# Every test program and scenario reports its skips here; scripts/skips.py reads them at the end.
reports=$root/build/test-reports
rm -rf "$reports"
mkdir -p "$reports"

echo "== unit tests (at ${SECONDS} s)"
GTEST_OUTPUT="xml:$reports/ci/" ctest --preset ci
stage_done "unit tests"

# Root reads every file, so the cases of files the host may not read run as a throw-away account
# made for this run (removed again however the script ends).
unprivileged_cases=(
  "test_host_base HostSupportPathsTest.AFileThisUserMayNotReadIsSetAside"
  "test_host_services_files FileBrowserTest.AFileTheHostMayNotReadIsRefused"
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
  stage_done "unit tests as an unprivileged user"
else
  echo "== unit tests as an unprivileged user: this run is one (at ${SECONDS} s)"
fi

# The scenarios start the real host (the ci build's) on its fixed session port 47900, so they run
# one at a time, in this run's own network namespace, while the lane builds the ThreadSanitizer
# and optimised tests.
# Those that run the host out of descriptors or memory take a host without the sanitizers, whose
# own checks need descriptors: the release-tests build's, once it is built (below). A scenario
# that needs it and is missing here skips in the first pass, which the skip check refuses.
plain_host_scenarios=(
  test_hardening.AcceptLoop.test_descriptor_exhaustion_passes_and_a_new_client_still_pairs
  test_crowds.RelayFlood
  test_crowds.PingsNeverRead
  test_crowds.AuthenticatedPeersThatNeverRead
  test_crowds.CrowdLeavesNothingBehind
)
echo "== end-to-end client self-check (at ${SECONDS} s)"
export ZELTO_SKIP_LOG=$reports/e2e-skips.jsonl
# The sanitized host's leak check at exit, without the HEVC encoder library's own leaks; the
# host's libraries stay loaded to its exit so that the check can name each.
export LSAN_OPTIONS=suppressions=$root/tests/support/lsan-codecs.supp
export ZELTO_HOST_PRELOAD=$root/build/ci/tests/libzelto-keep-loaded.so
(cd tests/e2e && python3 run.py selftest_zelto_client)
stage_done "end-to-end client self-check"
echo "== end-to-end scenarios (at ${SECONDS} s)"
export ZELTO_HOST_BIN=$root/build/ci/zelto-host
(cd tests/e2e && python3 run.py "${plain_host_scenarios[@]/#/--without=}")
stage_done "end-to-end scenarios"

# The serial queues, the trust store and the pairing state are shared across threads: their tests
# also run under ThreadSanitizer (only these, to keep the build small). They come after the X11
# scenarios, which leave the lane time to finish that build.
echo "== every header on its own (at ${SECONDS} s)"
await_build header-check

echo "== thread-sanitizer tests (at ${SECONDS} s)"
await_build tsan
tsan_options="halt_on_error=1"
TSAN_OPTIONS=$tsan_options build/tsan/tests/test_host_base
TSAN_OPTIONS=$tsan_options build/tsan/tests/test_host_runtime
stage_done "thread-sanitizer tests"

# The Wayland scenarios, on a headless GNOME compositor of their own with two monitors (its own
# runtime folder, session bus, PipeWire and WirePlumber), which ends with everything it started
# when they end. The host finds PipeWire there although the scenarios give it a runtime folder
# of its own.
echo "== end-to-end scenarios on a GNOME desktop (at ${SECONDS} s)"
scripts/with-own-gnome.sh --monitor 1280x720 --monitor 800x600 -- \
  bash -c 'cd tests/e2e && PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR python3 run.py --desktop=gnome'
stage_done "end-to-end scenarios on a GNOME desktop"

# The KDE Plasma scenarios, on a headless kwin of its own (likewise private). The scenarios install
# the host's desktop entry, which grants it kwin's input and screen-cast interfaces, into that
# session's own data folder.
echo "== end-to-end scenarios on a KDE Plasma desktop (at ${SECONDS} s)"
# All of them share one kwin, whose scripts the hosts of one scenario after another load and
# unload: the launch scenario comes after the clipboard's (test_kde_launch_app after
# test_kde_desktop), as a host meets a kwin that has run many scripts before.
scripts/with-own-kwin.sh -- \
  bash -c 'cd tests/e2e && PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR python3 run.py --desktop=kde'
stage_done "end-to-end scenarios on a KDE Plasma desktop"

# The wlroots scenarios, on a headless sway of their own with two outputs (the second at scale 2).
# sway refuses to run as root: as root, the compositor, the host and the scenarios run as a
# throw-away account made for them (removed again however the script ends).
echo "== end-to-end scenarios on a sway desktop (at ${SECONDS} s)"
sway_user=$(id -un)
sway_skips=$(mktemp /tmp/zelto-sway-skips.XXXXXX)
if [ "$(id -u)" -eq 0 ]; then
  unprivileged_user=zeltosway$$
  useradd --system --no-create-home --shell /usr/sbin/nologin "$unprivileged_user"
  sway_user=$unprivileged_user
  chown "$sway_user:" "$sway_skips"
fi
ZELTO_SKIP_LOG=$sway_skips scripts/with-own-sway.sh --user "$sway_user" --output 1280x720 \
  --output 800x600@1280,0@2 -- bash -c 'cd tests/e2e && python3 run.py --desktop=sway'
cat "$sway_skips" >>"$reports/e2e-skips.jsonl"
rm -f "$sway_skips"
if [ -n "$unprivileged_user" ]; then
  userdel "$unprivileged_user"
  unprivileged_user=
fi
stage_done "end-to-end scenarios on a sway desktop"

# The same unit tests optimised and without the sanitizers: a library writing past a buffer of a
# test's (the sanitizers see only our own code's writes) corrupts the heap here and fails the run.
echo "== unit tests (release-tests) (at ${SECONDS} s)"
await_build release-tests
GTEST_OUTPUT="xml:$reports/release-tests/" ctest --preset release-tests
stage_done "unit tests (release-tests)"

# The video encoder and converter cases once more under valgrind, which also sees reads past our
# pictures and of bytes never written. The shim stands in for a timer instruction valgrind lacks
# on some processors; the suppressions name errors wholly inside the codec libraries' own memory.
# The HEVC link-cap case is left out here: it encodes ninety noisy frames (two and a half minutes
# under valgrind) through the same reopening of the encoder the HEVC new-rate case makes on small
# pictures; it still runs in both unit test stages.
echo "== video cases under valgrind (at ${SECONDS} s)"
video_cases='*RealEncoder*:VideoEncoderFallback.*:VideoEncoderFailure.*:FrameConverter.*'
video_cases+='-Codecs/RealEncoder.ALinkCapHoldsTheRateUnderItUntilLifted/hevc'
LD_PRELOAD=$root/build/release-tests/tests/libzelto-valgrind-shim.so \
  valgrind --quiet --error-exitcode=1 --suppressions=tests/support/valgrind-codecs.supp \
  build/release-tests/tests/test_host_media --gtest_filter="$video_cases"
stage_done "video cases under valgrind"

echo "== end-to-end scenarios with the host without sanitizers (at ${SECONDS} s)"
(cd tests/e2e && ZELTO_PLAIN_HOST_BIN="$root/build/release-tests/zelto-host" \
  python3 run.py "${plain_host_scenarios[@]}")
stage_done "end-to-end scenarios with the host without sanitizers"

echo "== fuzz targets (at ${SECONDS} s)"
await_build fuzz
scripts/fuzz.sh
stage_done "fuzz targets"

echo "== every source unbatched with gcc's optimised warnings (at ${SECONDS} s)"
await_build unbatched

scripts/skips.py --expected tests/expected-skips.txt --gtest-xml "$reports/ci" \
  --gtest-xml "$reports/release-tests" --gtest-xml "$reports/unprivileged" \
  --unittest-log "$ZELTO_SKIP_LOG"
echo "== all tests passed (at ${SECONDS} s)"
