"""A GNOME compositor that goes away under a running host. A host without a window on it (its
display is not the compositor's): the clipboard answers nothing, never hangs, and the host keeps
serving. A host that shows its panel on it: every client is told why and the host exits with
status 0 (see gui_compositor_gone.py). The compositor here is one of the scenario's own (killing the
stage's would end the other scenarios'), started with scripts/with-own-gnome.sh inside the stage's."""

import os
import signal
import subprocess
import time
import unittest

import zelto_client as zc
from gui_compositor_gone import assert_orderly_end, gui_host, own_compositor, streaming_client
from host_harness import HostProcess, stop_process
from test_gnome_clipboard import gnome_ready
from waiting import eventually

PIN = "123456"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def mutter_pid(bus):
    """The process of the compositor that serves the session bus `bus`, or None."""
    status = subprocess.run(["busctl", "--user", "status", "org.gnome.Mutter.RemoteDesktop"],
                            env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus),
                            capture_output=True, text=True, timeout=10)
    for line in status.stdout.splitlines():
        if line.startswith("PID="):
            return int(line[4:])
    return None


class CompositorGone(unittest.TestCase):
    def setUp(self):
        if not gnome_ready():
            self.skipTest("no GNOME compositor with its remote-desktop service "
                          "(scripts/test.sh runs this inside scripts/with-own-gnome.sh)")
        # A compositor, bus and runtime folder of its own; it ends when its standard input does.
        env = {k: v for k, v in os.environ.items()
               if k not in ("ZELTO_GNOME_INNER", "DBUS_SESSION_BUS_ADDRESS")}
        env["ZELTO_PRIVATE_NETNS"] = "1"  # already in the run's own network namespace
        self.compositor = subprocess.Popen(
            [os.path.join(ROOT, "scripts", "with-own-gnome.sh"), "--", "bash", "-c",
             'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        self.addCleanup(stop_process, self.compositor)
        self.addCleanup(self.compositor.stdin.close)
        self.bus = self.compositor.stdout.readline().strip()
        self.assertTrue(self.bus, "the scenario's own compositor did not start")

    def compositor_pid(self):
        return mutter_pid(self.bus)

    def controls_before_pong(self, client):
        """The names of the control messages that arrive before the answer to a ping."""
        client.send_frame(zc.PING, b"still there")
        deadline = time.monotonic() + 20
        names = []
        while True:
            kind, payload = client.recv_frame(max(0.1, deadline - time.monotonic()))
            if kind == zc.PONG:
                return names
            if kind == zc.CONTROL:
                names.append(zc.decode_control(payload)[0])

    def test_the_clipboard_answers_nothing_and_the_host_keeps_serving(self):
        host = HostProcess(pin=PIN, env={"DBUS_SESSION_BUS_ADDRESS": self.bus,
                                         "WAYLAND_DISPLAY": "wayland-0"})
        self.addCleanup(host.cleanup)
        host.start()
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        client.pair(zc.device_info(name="phone"), PIN)
        client.send_control("clipboard", {"_0": {"content": {"text": {"_0": "before"}}}})
        client.send_control("requestClipboard")
        self.assertEqual(self.wait_for_clipboard(client), {"text": {"_0": "before"}})

        pid = self.compositor_pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(eventually(lambda: "GNOME clipboard ended" in host.stderr_text()),
                        host.stderr_text())

        # A client's copy changes nothing, a request is answered with nothing, and the host
        # still answers at once.
        client.send_control("clipboard", {"_0": {"content": {"text": {"_0": "after"}}}})
        client.send_control("requestClipboard")
        self.assertNotIn("clipboard", self.controls_before_pong(client))

    def wait_for_clipboard(self, client, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            name, body = client.recv_control(max(0.1, deadline - time.monotonic()))
            if name == "clipboard":
                return body["_0"]["content"]


class CompositorGoneUnderThePanel(unittest.TestCase):
    def setUp(self):
        if not gnome_ready():
            self.skipTest("no GNOME compositor with its remote-desktop service "
                          "(scripts/test.sh runs this inside scripts/with-own-gnome.sh)")
        self.session = own_compositor(
            self, "with-own-gnome.sh", [],
            ["DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"])

    def test_clients_are_told_and_the_host_exits_with_status_0(self):
        runtime = self.session["XDG_RUNTIME_DIR"]
        bus = self.session["DBUS_SESSION_BUS_ADDRESS"]
        host = gui_host(self, {
            "DBUS_SESSION_BUS_ADDRESS": bus, "PIPEWIRE_RUNTIME_DIR": runtime,
            "WAYLAND_DISPLAY": os.path.join(runtime, self.session["WAYLAND_DISPLAY"]),
            "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "wayland"})
        client = streaming_client(self, host)
        pid = mutter_pid(bus)
        self.assertIsNotNone(pid)
        assert_orderly_end(self, host, client, lambda: os.kill(pid, signal.SIGKILL))


if __name__ == "__main__":
    unittest.main()
