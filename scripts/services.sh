# Services the tests need on this machine, for a run as root with or without systemd.
# Sourced by scripts/test.sh:
#
#   source scripts/services.sh
#   trap services_stop EXIT
#   services_start            # private system bus + avahi-daemon confined to loopback
#
# Everything started here is recorded by pid and stopped by services_stop, newest first, and
# nothing else is touched: the machine's own system bus, avahi-daemon, X server or sound server
# are left alone, and /run is not written to.
#
# Multicast DNS must never leave the machine, so avahi-daemon runs in a network namespace of its
# own that has only a loopback interface (allow-interfaces=lo), plus a mount namespace with a
# private /run/avahi-daemon so it cannot collide with an avahi-daemon the machine already runs.
# Clients reach it through a private system bus (a filesystem socket), exported as
# DBUS_SYSTEM_BUS_ADDRESS; avahi-client and libdbus honour it.
#
# The X server, sound server and session bus at the end are for the screen, input, clipboard and
# audio backends; services_start starts them too (the tray only on request).

SERVICES_RUN=${SERVICES_RUN:-}
SERVICES_PIDS=()  # "name:pid", in start order

services_log() { printf 'services: %s\n' "$*" >&2; }

# services_wait SECONDS CMD...  — poll until CMD succeeds.
services_wait() {
  local t=$(($1 * 10))
  shift
  until "$@" >/dev/null 2>&1; do
    t=$((t - 1))
    [ "$t" -gt 0 ] || return 1
    sleep 0.1
  done
}

services_record() { SERVICES_PIDS+=("$1:$2"); }

# services_private_netns "$0" "$@"  — re-runs the calling script (as root) in a network namespace
# of its own with only loopback up, once: hosts started there bind their fixed ports 47900/47901
# without meeting another run's, and nothing reaches the machine's network. Call it after anything
# that needs the network (package installation).
services_private_netns() {
  [ -z "${ZELTO_PRIVATE_NETNS:-}" ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    services_log "not root: staying in the machine's network namespace"
    return 0
  fi
  export ZELTO_PRIVATE_NETNS=1
  exec "$(dirname "${BASH_SOURCE[0]}")/private-netns.sh" "$@"
}

services_rundir() {
  if [ -z "$SERVICES_RUN" ]; then
    SERVICES_RUN=$(mktemp -d /tmp/zelto-services.XXXXXX)
    # avahi-daemon drops to its own user and must still reach the bus socket in here.
    chmod 0755 "$SERVICES_RUN"
  fi
}

# A system bus of our own: no bus activation, no policy beyond "anyone may own and call", which
# is what a throw-away test bus needs.
services_start_system_bus() {
  services_rundir
  local conf=$SERVICES_RUN/system-bus.conf socket=$SERVICES_RUN/system_bus_socket
  cat >"$conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$conf" --nofork --nopidfile --print-address=3 \
    3>"$SERVICES_RUN/system-bus.address" >"$SERVICES_RUN/system-bus.log" 2>&1 &
  services_record system-bus $!
  if ! services_wait 10 test -S "$socket"; then
    services_log "the private system bus did not start"
    cat "$SERVICES_RUN/system-bus.log" >&2
    return 1
  fi
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$socket"
}

services_start_avahi() {
  services_rundir
  if [ "$(id -u)" -ne 0 ]; then
    services_log "not root: avahi-daemon not started (its tests will skip)"
    return 0
  fi
  [ -n "${DBUS_SYSTEM_BUS_ADDRESS:-}" ] || services_start_system_bus || return 1
  local conf=$SERVICES_RUN/avahi-daemon.conf
  sed -e 's/^#\?allow-interfaces=.*/allow-interfaces=lo/' \
      -e 's/^#\?use-ipv6=.*/use-ipv6=no/' \
      -e 's/^#\?enable-wide-area=.*/enable-wide-area=no/' \
      /etc/avahi/avahi-daemon.conf >"$conf"
  grep -q '^allow-interfaces=lo$' "$conf" || {
    services_log "could not confine avahi-daemon to loopback"
    return 1
  }
  # unshare and sh exec in place, so $! is avahi-daemon itself.
  unshare --net --mount sh -c "
    set -e
    mkdir -p /run/avahi-daemon
    mount -t tmpfs -o mode=0755 zelto-avahi /run/avahi-daemon
    ip link set dev lo up multicast on
    exec avahi-daemon -f '$conf' --no-rlimits" >"$SERVICES_RUN/avahi-daemon.log" 2>&1 &
  local pid=$!
  services_record avahi-daemon "$pid"
  if ! services_wait 15 services_avahi_answers "$pid"; then
    services_log "avahi-daemon did not come up"
    cat "$SERVICES_RUN/avahi-daemon.log" >&2
    return 1
  fi
  services_alive "$pid" || {
    services_log "avahi-daemon exited"
    cat "$SERVICES_RUN/avahi-daemon.log" >&2
    return 1
  }
  # Refuse to go on unless the daemon really sits in another network namespace.
  local ns
  ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null)
  if [ -z "$ns" ] || [ "$ns" = "$(readlink /proc/self/ns/net)" ]; then
    services_log "avahi-daemon is not in a private network namespace; stopping it"
    return 1
  fi
}

# Succeeds once the daemon answers on the bus; stops the wait early when it has died.
services_avahi_answers() {
  services_alive "$1" || return 0
  avahi-browse -at
}

# What the unit tests and the end-to-end scenarios need: a private system bus, avahi-daemon
# confined to loopback, a session bus, an X server and a sound server with a null sink.
services_start() {
  services_start_system_bus || return 1
  services_start_avahi || return 1
  services_start_session_bus || return 1
  services_start_x || return 1
  services_start_pulse || return 1
  services_log "system bus $DBUS_SYSTEM_BUS_ADDRESS; avahi-daemon confined to loopback;" \
    "DISPLAY=$DISPLAY; PulseAudio at $PULSE_RUNTIME_PATH"
}

# Whether pid runs (a zombie that only waits to be reaped does not count).
services_alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  case $state in Z*) return 1 ;; esac
  return 0
}

# Stops what services_* started, newest first, by pid; SIGKILL for one still there after 5 s.
services_stop() {
  local i entry name pid t
  for ((i = ${#SERVICES_PIDS[@]} - 1; i >= 0; i--)); do
    entry=${SERVICES_PIDS[$i]}
    name=${entry%%:*}
    pid=${entry##*:}
    kill -TERM "$pid" 2>/dev/null || continue
    t=50
    while services_alive "$pid" && [ "$t" -gt 0 ]; do
      sleep 0.1
      t=$((t - 1))
    done
    if services_alive "$pid"; then
      services_log "$name ($pid) did not stop; killing it"
      kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null || true
  done
  SERVICES_PIDS=()
  if [ -n "$SERVICES_RUN" ]; then
    rm -rf "$SERVICES_RUN"
    SERVICES_RUN=
  fi
  return 0
}

# ---- the X server, tray, session bus and sound server ----

# An Xvfb of our own (MIT-SHM, XTEST, Composite, XFIXES, RANDR, DAMAGE and X-Resource are on by
# default); exports DISPLAY. The server picks a free display number itself (-displayfd) and tells
# it once it accepts connections, so two runs on one machine can never end up on one server.
# -noreset: without it the server resets whenever its last client leaves, and a test that
# connects during the reset is refused. The server gets SIGTERM when the shell that started it
# ends, however it ends. ZELTO_X_SCREEN sets the screen (default 1920x1080x24).
services_start_x() {
  services_rundir
  local fifo=$SERVICES_RUN/xvfb.displayfd n=
  rm -f "$fifo"
  mkfifo "$fifo"
  setpriv --pdeathsig TERM Xvfb -displayfd 3 -screen 0 "${ZELTO_X_SCREEN:-1920x1080x24}" -nolisten tcp -noreset \
    3>"$fifo" >"$SERVICES_RUN/xvfb.log" 2>&1 &
  services_record xvfb $!
  # The read ends with the number, or at end of file when Xvfb exits first.
  read -r -t 30 n <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$n" ]; then
    services_log "Xvfb did not start"
    cat "$SERVICES_RUN/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$n" ZELTO_PRIVATE_DISPLAY=":$n"
}

# A tray, so the desktop application finds a system tray (needs services_start_x first); waits
# until its window is there.
services_start_tray() {
  trayer --edge top --align right --SetDockType true --transparent false \
    >"$SERVICES_RUN/trayer.log" 2>&1 &
  services_record trayer $!
  services_wait 10 xdotool search --classname trayer || {
    services_log "trayer did not start"
    cat "$SERVICES_RUN/trayer.log" >&2
    return 1
  }
}

# A session bus of our own: without one, Qt autolaunches a stray dbus-daemon through X11.
services_start_session_bus() {
  services_rundir
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$SERVICES_RUN/session_bus" \
    >"$SERVICES_RUN/session-bus.log" 2>&1 &
  services_record session-bus $!
  services_wait 10 test -S "$SERVICES_RUN/session_bus" || return 1
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$SERVICES_RUN/session_bus"
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$SERVICES_RUN/xdg}
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
}

# PulseAudio as a per-user daemon (root is fine; --system refuses root clients) with one null sink
# "zelto_null" at 48 kHz stereo; clients find it through PULSE_RUNTIME_PATH.
services_start_pulse() {
  services_rundir
  export PULSE_RUNTIME_PATH=$SERVICES_RUN/pulse PULSE_STATE_PATH=$SERVICES_RUN/pulse-state
  export ZELTO_PRIVATE_PULSE=$PULSE_RUNTIME_PATH
  unset PULSE_SERVER
  mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$SERVICES_RUN/pulse.log" \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=zelto_null rate=48000 channels=2" &
  services_record pulseaudio $!
  services_wait 10 pactl info || {
    services_log "pulseaudio did not start"
    return 1
  }
}
