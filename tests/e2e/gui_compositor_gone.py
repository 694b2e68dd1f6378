"""A host that is a GUI program of its display server (Qt on Wayland or X11, not offscreen) while
that server goes away under a streaming client: the client is told why in a sessionClosed before its
connection closes, the log says why, and the host exits with status 0.

The compositor is one of the scenario's own, started with a scripts/with-own-*.sh inside the
stage's (killing the stage's would end the other scenarios). What each desktop scenario shares is
here; test_gnome_compositor_gone.py, test_sway_compositor_gone.py and test_x_server_gone.py start
their display servers."""

import os
import subprocess

import zelto_client as zc
from desktop_streams import start_stream
from host_harness import HostProcess, stop_process

PIN = "123456"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The host's own line once its display went away.
WAYLAND_GONE = "the desktop session ended (the Wayland compositor went away)"


def own_compositor(case, script, arguments, variables):
    """Starts `script` (scripts/with-own-*.sh) with `arguments`, running a command that prints
    `variables` of the compositor's session, one a line, and then waits until the scenario ends;
    returns {name: value}."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZELTO_GNOME_INNER", "ZELTO_SWAY_INNER", "DBUS_SESSION_BUS_ADDRESS")}
    env["ZELTO_PRIVATE_NETNS"] = "1"  # already in the run's own network namespace
    printed = "; ".join(f'echo "${{{name}}}"' for name in variables)
    compositor = subprocess.Popen(
        [os.path.join(ROOT, "scripts", script), *arguments, "--", "bash", "-c",
         f"{printed}; exec cat >/dev/null"],
        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        text=True)
    case.addCleanup(stop_process, compositor)
    case.addCleanup(compositor.stdin.close)
    values = {name: compositor.stdout.readline().strip() for name in variables}
    case.assertTrue(all(values.values()), f"the scenario's own compositor did not start: {values}")
    return values


def gui_host(case, env):
    """A host on the compositor of `env` as a Qt Wayland program (unless `env` names another
    platform): with QT_QPA_PLATFORM naming one platform, no fallback, it could not have started
    without a connection to that display."""
    host = HostProcess(pin=PIN, env={"QT_QPA_PLATFORM": "wayland", "DISPLAY": None,
                                     "PULSE_SERVER": "unix:/nonexistent/zelto-no-sound", **env})
    case.addCleanup(host.cleanup)
    host.start()
    return host


def streaming_client(case, host):
    """A paired client with a display stream running (its first packet received)."""
    client = host.paired_client(case, "phone")
    got, _ = client.collect(["hostState"], timeout=15)
    displays = got["hostState"]["_0"]["displays"]
    case.assertTrue(displays, got["hostState"])
    start_stream(client, 1, {"display": {"id": displays[0]["id"]}}, max_dimension=640, fps=10,
                 host=host)
    return client


def assert_orderly_end(case, host, client, kill, log_line=WAYLAND_GONE):
    """Kills the display server with `kill` and checks the end as the client and the log see
    it."""
    kill()
    frames = client.recv_until_closed(timeout=30)
    closed = [body["reason"] for name, body in
              (zc.decode_control(payload) for kind, payload in frames if kind == zc.CONTROL)
              if name == "sessionClosed"]
    case.assertEqual(len(closed), 1, f"sessionClosed reasons: {closed}\n{host.stderr_text()}")
    case.assertIn("desktop session", closed[0])
    case.assertIn("ended", closed[0])
    case.assertEqual(host.wait(30), 0, host.stderr_text())
    log = host.stderr_text()
    case.assertIn(log_line, log)
    case.assertNotIn("connection broke", log)
