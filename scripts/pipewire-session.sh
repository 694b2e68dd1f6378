# Sourced by the scripts that start a compositor of their own: starts PipeWire and its session
# manager (WirePlumber) in $XDG_RUNTIME_DIR, logging to the folder given, and returns once the
# session manager is connected; sets `pw` and `wp` to their process ids.
# WirePlumber gives up at once ("Failed to connect to PipeWire") when it starts before PipeWire
# listens, and without it no consumer is ever linked to a compositor's screen cast: every stream
# then waits for a first picture that never comes.
start_pipewire_session() {
  local logs=$1
  pipewire >"$logs/pipewire.log" 2>&1 & pw=$!
  local _
  for _ in $(seq 200); do
    timeout 5 pw-cli info 0 >/dev/null 2>&1 && break
    sleep 0.05
  done
  wireplumber >"$logs/wireplumber.log" 2>&1 & wp=$!
  for _ in $(seq 200); do
    timeout 5 pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"' && return 0
    kill -0 "$wp" 2>/dev/null || break
    sleep 0.05
  done
  echo "PipeWire's session manager did not start; its log:" >&2
  tail -n 20 "$logs/wireplumber.log" >&2
  kill "$wp" "$pw" 2>/dev/null || true
  wait "$wp" "$pw" 2>/dev/null || true
  return 1
}
