"""A KDE Plasma Wayland desktop as a client sees it, served through kwin's own Wayland interfaces:
its output listed as a display with its name, size, place and scale; a shifted first key and typed
text arriving in the test window; the log naming the KDE backend; the clipboard both ways through
kwin's data control.
kwin grants fake input and screen casts only to a program its installed desktop entry names: the
scenarios install the host's entry into the session's own data folder, as the README's install
step does for a user.

Runs inside scripts/with-own-kwin.sh:
    with-own-kwin.sh -- python3 run.py --desktop=kde
and skips outside a KDE Plasma Wayland session.
"""

import os
import shutil
import subprocess
import unittest

import zelto_client as zc
from host_harness import HostProcess, host_binary
from test_gnome_desktop import PIN, SHIFT, TestWindow, key
from wayland_clipboard import DataControlClipboard, wl_clipboard_problem

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALL = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "install-desktop-entry.sh")


def kde_session_problem():
    if os.environ.get("XDG_SESSION_TYPE") != "wayland":
        return "not a Wayland session (XDG_SESSION_TYPE is not wayland)"
    if not shutil.which("busctl") or subprocess.run(
            ["busctl", "--user", "status", "org.kde.KWin"],
            capture_output=True, timeout=10).returncode != 0:
        return "no KDE compositor (kwin) on the session bus"
    return None


class KdeDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = kde_session_problem()
        if problem:
            raise unittest.SkipTest(problem)
        # The grant: the host's desktop entry, naming this very binary, in the session's data
        # folder (kwin reads it when the host connects).
        subprocess.run([INSTALL, host_binary()], check=True, capture_output=True, timeout=60)

    def setUp(self):
        self.window = TestWindow()
        self.addCleanup(self.window.close)
        # The compositor's and PipeWire's sockets live in its runtime folder; the host's own
        # stays private.
        runtime = os.environ["XDG_RUNTIME_DIR"]
        self.host = HostProcess(pin=PIN, env={
            "WAYLAND_DISPLAY": os.path.join(runtime, os.environ["WAYLAND_DISPLAY"]),
            "PIPEWIRE_RUNTIME_DIR": runtime,
            "PULSE_SERVER": "unix:/nonexistent/zelto-no-sound"})
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.client = zc.ZeltoClient()
        self.addCleanup(self.client.close)
        self.client.pair(zc.device_info(name="kde"), PIN)
        got, _ = self.client.collect(["hostState"], timeout=15)
        self.displays = got["hostState"]["_0"]["displays"]

    def test_the_output_is_a_display_and_the_log_names_the_kde_backend(self):
        self.assertEqual(len(self.displays), 1, self.host.stderr_text())
        d = self.displays[0]
        self.assertEqual(d["name"], "Virtual-0", d)
        self.assertEqual((d["pixelWidth"], d["pixelHeight"]), (1280, 720), d)
        self.assertTrue(d["isMain"], d)
        self.assertEqual(d["scale"], 1.0, d)
        self.assertIn("desktop: kwin serves the screen, input and displays",
                      self.host.stderr_text())

    def test_keys_and_typed_text_arrive_in_the_window_first_key_included(self):
        # (Pointer positions are a stream's, and kwin's virtual outputs send no pictures to a
        # screen cast: the pointer is covered by the poster's own test against this kwin.)
        send = lambda payload: self.client.send_frame(zc.INPUT, payload)
        # The first key of the host's input session: Shift+A typed as a capital.
        send(key(0x00, True, SHIFT))
        send(key(0x00, False, SHIFT))
        self.window.wait_for(lambda l: l.startswith("key-press keyval=A "))
        self.window.wait_for(lambda l: l.startswith("key-release keyval=A "))
        # Typed text through the keys of kwin's keymap: a shifted character and the Euro sign,
        # which no key of the US layout carries (kwin's keymap has a key of its own for it).
        self.client.send_control("insertText", {"_0": "a!\u20ac"})
        self.window.wait_for(lambda l: l.startswith("key-press keyval=a "))
        self.window.wait_for(lambda l: l.startswith("key-press keyval=exclam "))
        self.window.wait_for(lambda l: l.startswith("key-press keyval=EuroSign "))


class KdeClipboard(DataControlClipboard, unittest.TestCase):
    """Text both ways and an image both ways through kwin's data control, which kwin offers to
    every program (no desktop entry needed)."""

    @classmethod
    def setUpClass(cls):
        problem = kde_session_problem() or wl_clipboard_problem()
        if problem:
            raise unittest.SkipTest(problem)

    def setUp(self):
        runtime = os.environ["XDG_RUNTIME_DIR"]
        self.host = HostProcess(pin=PIN, env={
            "WAYLAND_DISPLAY": os.path.join(runtime, os.environ["WAYLAND_DISPLAY"]),
            "PIPEWIRE_RUNTIME_DIR": runtime,
            "PULSE_SERVER": "unix:/nonexistent/zelto-no-sound"})
        self.addCleanup(self.host.cleanup)
        self.host.start()

    def paired_client(self, name):
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        client.pair(zc.device_info(name=name), PIN)
        return client


if __name__ == "__main__":
    unittest.main()
