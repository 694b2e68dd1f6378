#!/bin/bash
# Runs a command inside a headless KDE Plasma compositor of its own: a private network namespace,
# runtime folder and session bus, PipeWire and WirePlumber, and kwin_wayland on its virtual
# backend. Tested on Debian 12 (kwin 5.27) as root without a GPU; ready in about 1.5 s.
#   with-own-kwin.sh [--size WxH] [--] COMMAND [ARGS]
# Inside COMMAND: WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, XDG_DATA_HOME (a
# folder of its own), XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=KDE; the compositor's logs are
# in $XDG_RUNTIME_DIR/logs. kwin grants its restricted interfaces (fake input, screen cast) only to
# programs an installed desktop entry names: scripts/install-desktop-entry.sh PATH inside COMMAND
# puts the host's entry into that XDG_DATA_HOME (kwin reads it when the program connects). With
# ZELTO_PRIVATE_NETNS set (already in a namespace of the caller's making) it makes no namespace of
# its own.
# Packages: kwin-wayland pipewire pipewire-bin wireplumber dbus.
set -euo pipefail
if [ -z "${ZELTO_KWIN_INNER:-}" ]; then
  size=1280x720
  while [ $# -gt 0 ]; do
    case "$1" in
      --size) size=$2; shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  export ZELTO_KWIN_SIZE=$size
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/kwin-run.XXXXXX"); chmod 700 "$runtime"
  trap 'rm -rf "$runtime"' EXIT
  export XDG_RUNTIME_DIR=$runtime ZELTO_KWIN_INNER=1 XDG_DATA_HOME=$runtime/data
  unset DISPLAY WAYLAND_DISPLAY PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE
  if [ -z "${ZELTO_PRIVATE_NETNS:-}" ]; then
    "$(dirname "$0")/private-netns.sh" dbus-run-session -- "$0" "$@"
  else
    dbus-run-session -- "$0" "$@"
  fi
  exit $?
fi
logs=$XDG_RUNTIME_DIR/logs; mkdir -p "$logs" "$XDG_DATA_HOME"
# The packaged binary carries a file capability (cap_sys_resource) that a container's bounding
# set may lack, and then it cannot be executed at all; a plain copy has none.
kwin=$XDG_RUNTIME_DIR/kwin_wayland
cp /usr/bin/kwin_wayland "$kwin"
source "$(dirname "$0")/pipewire-session.sh"
start_pipewire_session "$logs"
w=${ZELTO_KWIN_SIZE%x*}; h=${ZELTO_KWIN_SIZE#*x}
export XDG_CURRENT_DESKTOP=KDE
"$kwin" --virtual --width "$w" --height "$h" --socket wayland-0 >"$logs/kwin.log" 2>&1 & kw=$!
stop() { kill $kw $wp $pw 2>/dev/null || true; wait 2>/dev/null || true; }
trap stop EXIT
for _ in $(seq 150); do
  busctl --user status org.kde.KWin >/dev/null 2>&1 && [ -S "$XDG_RUNTIME_DIR/wayland-0" ] && break
  sleep 0.1
done
if ! busctl --user status org.kde.KWin >/dev/null 2>&1; then
  echo "kwin did not start; its log:" >&2; tail -n 20 "$logs/kwin.log" >&2; exit 1
fi
export WAYLAND_DISPLAY=wayland-0 XDG_SESSION_TYPE=wayland
"$@"
