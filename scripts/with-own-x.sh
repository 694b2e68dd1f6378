#!/usr/bin/env bash
# Runs one command on an Xvfb of its own, stopped again when the command ends:
#
#   scripts/with-own-x.sh build/ci/tests/test_host_platform_x11 --gtest_filter='XTest*'
#
# ctest starts every test program through this, so programs that run at the same time never share
# a display (pointer positions, the tray, the clipboard and painted pixels are exact expectations),
# and a test run never touches the desktop of the person who started it. Without Xvfb the command
# runs with no display at all.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/services.sh"
trap services_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if command -v Xvfb >/dev/null; then
  services_start_x || exit 1
else
  services_log "no Xvfb: running without an X display"
  unset DISPLAY ZELTO_PRIVATE_DISPLAY
fi
# Not exec: the trap must still stop the server when the command ends.
"$@"
rc=$?
# bash says nothing of a command that a SIGPIPE ended: say which signal ended it.
if [ "$rc" -gt 128 ]; then
  services_log "$1 was ended by signal $((rc - 128)) ($(kill -l $((rc - 128)) 2>/dev/null))"
fi
exit "$rc"
