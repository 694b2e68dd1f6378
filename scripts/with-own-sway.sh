#!/bin/bash
# Runs a command inside a headless sway (wlroots) compositor of its own: a private network
# namespace, runtime folder, home and session bus, sway on the pixman renderer without input
# devices. sway refuses to run as root, so run as root the compositor and COMMAND run as an
# unprivileged account (Wayland sockets are per user): --user NAME (default nobody); run as
# another user they run as that user and --user is not used.
#   with-own-sway.sh [--user NAME] [--output WxH[@X,Y[@SCALE]]]... [--] COMMAND [ARGS]
# Outputs are HEADLESS-1, HEADLESS-2, ... side by side unless a position is given. Inside COMMAND:
# WAYLAND_DISPLAY, SWAYSOCK, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_TYPE=wayland,
# XDG_CURRENT_DESKTOP=sway; sway's log is $XDG_RUNTIME_DIR/logs/sway.log. Ready in about 0.3 s.
# With ZELTO_PRIVATE_NETNS set (already in a namespace of the caller's making) it makes none.
# Packages: sway dbus util-linux (+ wl-clipboard, python3-gi gir1.2-gtk-3.0 for the scenarios).
set -euo pipefail
if [ -z "${ZELTO_SWAY_INNER:-}" ]; then
  user=nobody
  outputs=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --user) user=$2; shift 2 ;;
      --output) outputs+=("$2"); shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  [ ${#outputs[@]} -gt 0 ] || outputs=(1280x720)
  uid=$(id -u "$user"); gid=$(id -g "$user")
  [ "$(id -u)" -eq 0 ] || { uid=$(id -u); gid=$(id -g); }
  base=$(mktemp -d "${TMPDIR:-/tmp}/sway-run.XXXXXX")
  trap 'rm -rf "$base"' EXIT
  mkdir -m 700 "$base/run" "$base/home"
  # One output line per monitor; unplaced ones follow the previous one to its right.
  x=0; n=0
  for output in "${outputs[@]}"; do
    n=$((n + 1))
    size=${output%%@*}; rest=${output#"$size"}; rest=${rest#@}
    pos=${rest%%@*}; scale=1
    [ "$rest" != "$pos" ] && scale=${rest#*@}
    [ -n "$pos" ] || pos="$x,0"
    scaled_width=$(python3 -c "print(round(${size%x*} / $scale))")
    x=$(( ${pos%,*} + scaled_width ))
    echo "output HEADLESS-$n resolution $size position ${pos/,/ } scale $scale" >>"$base/config"
  done
  cat >>"$base/config" <<'CONFIG'
default_border none
default_floating_border none
seat seat0 fallback true
focus_follows_mouse no
CONFIG
  chown -R "$uid:$gid" "$base/run" "$base/home" "$base/config"
  chmod 755 "$base"
  export ZELTO_SWAY_INNER=1 ZELTO_SWAY_OUTPUTS=$n ZELTO_SWAY_CONFIG=$base/config
  export XDG_RUNTIME_DIR=$base/run HOME=$base/home
  unset DISPLAY WAYLAND_DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS PIPEWIRE_RUNTIME_DIR
  as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --)
  if [ "$(id -u)" -ne 0 ]; then
    as_user=()
  fi
  # A test program's report (GTEST_OUTPUT=xml:PATH) is written where the account may write, then
  # copied to where it was asked for.
  report_to=
  if [ ${#as_user[@]} -gt 0 ] && [[ "${GTEST_OUTPUT:-}" == xml:* ]]; then
    report_to=${GTEST_OUTPUT#xml:}
    mkdir -m 700 "$base/report"; chown "$uid:$gid" "$base/report"
    if [[ "$report_to" == */ ]]; then
      export GTEST_OUTPUT=xml:$base/report/
    else
      export GTEST_OUTPUT=xml:$base/report/${report_to##*/}
    fi
  fi
  rc=0
  if [ -z "${ZELTO_PRIVATE_NETNS:-}" ]; then
    "$(dirname "$0")/private-netns.sh" "${as_user[@]}" dbus-run-session -- "$0" "$@" || rc=$?
  else
    "${as_user[@]}" dbus-run-session -- "$0" "$@" || rc=$?
  fi
  if [ -n "$report_to" ] && compgen -G "$base/report/*" >/dev/null; then
    if [[ "$report_to" == */ ]]; then
      mkdir -p "$report_to" && cp "$base"/report/* "$report_to"
    else
      cp "$base"/report/* "$report_to"
    fi
  fi
  exit $rc
fi
logs=$XDG_RUNTIME_DIR/logs; mkdir -p "$logs"
WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  WLR_HEADLESS_OUTPUTS=$ZELTO_SWAY_OUTPUTS sway -c "$ZELTO_SWAY_CONFIG" >"$logs/sway.log" 2>&1 & sw=$!
stop() { kill $sw 2>/dev/null || true; wait 2>/dev/null || true; }
trap stop EXIT
ready=
for _ in $(seq 200); do
  socks=("$XDG_RUNTIME_DIR"/sway-ipc.*.sock)
  displays=("$XDG_RUNTIME_DIR"/wayland-[0-9])
  if [ -S "${displays[0]}" ] && [ -S "${socks[0]}" ] &&
     SWAYSOCK=${socks[0]} swaymsg -t get_outputs >/dev/null 2>&1; then
    ready=1; break
  fi
  kill -0 $sw 2>/dev/null || break
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "sway did not start; its log:" >&2; tail -n 20 "$logs/sway.log" >&2; exit 1
fi
export WAYLAND_DISPLAY=${displays[0]##*/} SWAYSOCK=${socks[0]} XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
"$@"
