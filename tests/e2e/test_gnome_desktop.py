"""A GNOME Wayland desktop as a client sees it, served through the compositor's own remote-desktop
and screen-cast services: both monitors listed as displays with their names, sizes and places; a
display stream that decodes to the colours the test window paints, in H.264 and HEVC; nothing
sent after the key frame while the screen stays still; pointer, clicks, scrolls, keys and typed
text arriving in the test window (the first key included); the log naming the GNOME backend; a
compositor that goes away ending the stream with an error rather than a hang (in a compositor of
its own, started for that case alone).

Runs inside scripts/with-own-gnome.sh with two monitors:
    with-own-gnome.sh --monitor 1280x720 --monitor 800x600 -- python3 run.py test_gnome_desktop
and skips outside a GNOME Wayland session.
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

import zelto_client as zc
from desktop_streams import PATIENCE, GtkTestWindow, next_video, panel_box, save_picture, \
    start_stream, wayland_host_env
from host_harness import HostProcess
from stream_decoding import KEYFRAME, decode_first_picture, is_colour, pixel, video_packet

PIN = "123456"
STREAM = 7
HERE = os.path.dirname(os.path.abspath(__file__))
DOWN, MOVED, UP, HOVER = 0, 1, 2, 3
LEFT, RIGHT = 0, 1
SHIFT = 0x02
OPTION = 0x08


def gnome_session_problem():
    if os.environ.get("XDG_SESSION_TYPE") != "wayland":
        return "not a Wayland session (XDG_SESSION_TYPE is not wayland)"
    if not shutil.which("busctl") or subprocess.run(
            ["busctl", "--user", "status", "org.gnome.Mutter.RemoteDesktop"],
            capture_output=True, timeout=10).returncode != 0:
        return "no GNOME compositor (mutter) on the session bus"
    if not shutil.which("ffmpeg"):
        return "ffmpeg is needed to decode streams"
    return None


# Arranges the two monitors through the compositor's display service: "swapped" puts the small one
# (Meta-1) first, "stacked" puts it below the big one (Meta-0, which stays where it was), "restore"
# puts them back side by side as the compositor started them.
LAYOUT_HELPER = r"""
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
def call(method, args=None):
    return bus.call_sync('org.gnome.Mutter.DisplayConfig', '/org/gnome/Mutter/DisplayConfig',
                         'org.gnome.Mutter.DisplayConfig', method, args, None, 0, 5000, None)
serial, monitors, logical, props = call('GetCurrentState').unpack()
mode = {m[0][0]: [x[0] for x in m[1] if x[6].get('is-current')][0] for m in monitors}
if sys.argv[1] == 'swapped':
    layout = [(0, 0, 1.0, 0, False, [('Meta-1', mode['Meta-1'], {})]),
              (800, 0, 1.0, 0, True, [('Meta-0', mode['Meta-0'], {})])]
elif sys.argv[1] == 'stacked':
    layout = [(0, 0, 1.0, 0, True, [('Meta-0', mode['Meta-0'], {})]),
              (0, 720, 1.0, 0, False, [('Meta-1', mode['Meta-1'], {})])]
else:
    layout = [(0, 0, 1.0, 0, True, [('Meta-0', mode['Meta-0'], {})]),
              (1280, 0, 1.0, 0, False, [('Meta-1', mode['Meta-1'], {})])]
call('ApplyMonitorsConfig', GLib.Variant('(uua(iiduba(ssa{sv}))a{sv})', (serial, 1, layout, {})))
"""


def arrange_monitors(how):
    subprocess.run(["/usr/bin/python3", "-c", LAYOUT_HELPER, how], check=True, timeout=30)


def pointer(phase, button, x, y, clicks=0, modifiers=0):
    return struct.pack("<BIBBffBfI", 1, STREAM, phase, button, x, y, clicks, 0.0, modifiers)


def scroll(x, y, dx, dy, precise=False):
    return struct.pack("<BIffff?BI", 2, STREAM, x, y, dx, dy, precise, 0, 0)


def key(code, down, modifiers=0):
    return struct.pack("<BH?I", 4, code, down, modifiers)


class TestWindow(GtkTestWindow):
    """The GTK test window (full screen on the first monitor) and its event log."""

    def __init__(self):
        super().__init__("zelto-gnome-window-")
        self.wait_for(lambda line: line == "mapped")


class GnomeDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = gnome_session_problem()
        if problem:
            raise unittest.SkipTest(problem)

    def setUp(self):
        self.window = TestWindow()
        self.addCleanup(self.window.close)
        # PipeWire's socket lives in the compositor's runtime folder; the host's own stays private.
        # This session has no sound server: audio is not what is tested here.
        # --verbose: the backend the host chose is a verbose line on standard error.
        self.host = HostProcess(pin=PIN, args=["--verbose"], env={
            "PIPEWIRE_RUNTIME_DIR": os.environ["XDG_RUNTIME_DIR"],
            "PULSE_SERVER": "unix:/nonexistent/zelto-no-sound"})
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.client = self.host.paired_client(self, "gnome")
        got, _ = self.client.collect(["hostState"], timeout=15)
        self.displays = got["hostState"]["_0"]["displays"]

    def main_display(self):
        return next(d for d in self.displays if d["isMain"])

    def start_stream(self, display, codec="h264", max_dimension=1280, fps=30, target=None,
                     cursor=False):
        return start_stream(self.client, STREAM, target or {"display": {"id": display["id"]}},
                            codec=codec, max_dimension=max_dimension, fps=fps, cursor=cursor,
                            host=self.host)

    def next_video(self, want, timeout=PATIENCE):
        return next_video(self.client, STREAM, want, timeout, host=self.host)

    def test_both_monitors_are_displays_and_the_log_names_the_gnome_backend(self):
        self.assertEqual(len(self.displays), 2, self.displays)
        sizes = sorted((d["pixelWidth"], d["pixelHeight"]) for d in self.displays)
        self.assertEqual(sizes, [(800, 600), (1280, 720)])
        self.assertEqual(sum(1 for d in self.displays if d["isMain"]), 1, self.displays)
        for d in self.displays:
            self.assertTrue(d["name"], d)
        self.assertEqual(len({d["id"] for d in self.displays}), 2, self.displays)
        # Where each one lies shows in its stream's content rectangle: side by side.
        rects = []
        for d in sorted(self.displays, key=lambda d: d["pixelWidth"], reverse=True):
            started, _ = self.start_stream(d, max_dimension=640, fps=5)
            rects.append(started["contentRect"])
            self.client.send_control("stopStream", {"streamID": STREAM})
        self.assertEqual(rects[0][1], [1280, 720])
        self.assertEqual(rects[1][1], [800, 600])
        self.assertEqual({tuple(r[0]) for r in rects}, {(0, 0), (1280, 0)}, rects)
        self.assertIn("desktop: GNOME's remote-desktop service serves", self.host.stderr_text())

    def check_stream_shows_the_window(self, codec, target=None):
        main = self.main_display()
        self.assertEqual((main["pixelWidth"], main["pixelHeight"]), (1280, 720))
        started, config = self.start_stream(main, codec=codec, target=target)
        width, height = started["pixelWidth"], started["pixelHeight"]
        self.assertEqual((width, height), (1280, 720))
        _, key_frame = self.next_video(KEYFRAME)
        picture = decode_first_picture(config[3], key_frame[3], width, height, codec=codec)
        for (x, y), colour in [((50, 600), "red"), ((1000, 600), "blue"), ((200, 200), "green")]:
            self.assertTrue(is_colour(pixel(picture, width, x, y), colour),
                            (codec, x, y, colour, pixel(picture, width, x, y)))

    def test_display_stream_decodes_to_the_window_in_h264(self):
        self.check_stream_shows_the_window("h264")

    def test_unified_stream_of_the_main_display_decodes_to_the_window_in_hevc(self):
        self.check_stream_shows_the_window("hevc", target={"unified": {}})

    def test_the_cursor_is_in_the_picture_only_when_asked_for(self):
        main = self.main_display()
        # The pointer in the middle of the green square (which spans 100..300 on both axes).
        started, _ = self.start_stream(main, max_dimension=640, fps=5)
        self.client.send_frame(zc.INPUT, pointer(HOVER, LEFT, 200 / 1280, 200 / 720))
        self.window.wait_for(lambda l: l.endswith("x=200.0 y=200.0 button=0"))
        self.client.send_control("stopStream", {"streamID": STREAM})

        def not_green_near_the_pointer(cursor):
            started, config = self.start_stream(main, cursor=cursor)
            width, height = started["pixelWidth"], started["pixelHeight"]
            _, key_frame = self.next_video(KEYFRAME)
            self.client.send_control("stopStream", {"streamID": STREAM})
            picture = decode_first_picture(config[3], key_frame[3], width, height)
            return sum(1 for x in range(200, 212) for y in range(200, 216)
                       if not is_colour(pixel(picture, width, x, y), "green"))

        self.assertEqual(not_green_near_the_pointer(False), 0)
        self.assertGreater(not_green_near_the_pointer(True), 20)

    def test_a_change_of_monitors_reaches_running_and_new_streams_and_input(self):
        big = next(d for d in self.displays if d["pixelWidth"] == 1280)
        started, _ = self.start_stream(big, max_dimension=640, fps=5)
        self.assertEqual(started["contentRect"], [[0, 0], [1280, 720]])
        self.next_video(KEYFRAME)
        self.addCleanup(arrange_monitors, "restore")

        # The compositor ends its screen casts whenever its monitors change: a stream whose
        # monitor stayed in place goes on (the new session's first picture arrives, no error) ...
        arrange_monitors("stacked")
        self.next_video(0)
        # ... one whose monitor moved ends with the reason.
        arrange_monitors("swapped")
        deadline = time.monotonic() + PATIENCE
        error = None
        while error is None:
            frame_type, payload = self.client.recv_frame(max(0.1, deadline - time.monotonic()))
            if frame_type == zc.CONTROL and zc.decode_control(payload)[0] == "error":
                error = zc.decode_control(payload)[1]["_0"]
        self.assertEqual(error["code"], "stream.capture", error)

        # A new stream starts where the monitor is now, and the host's input session (opened
        # before the change) follows too: the window went with its monitor, and a point of the
        # stream lands at the same place in it, not 800 points off.
        started, _ = self.start_stream(big, max_dimension=640, fps=5)
        self.assertEqual(started["contentRect"], [[800, 0], [1280, 720]])
        deadline = time.monotonic() + PATIENCE
        while True:
            self.client.send_frame(zc.INPUT, pointer(HOVER, LEFT, 0.25, 0.5))
            try:
                self.window.wait_for(lambda l: l.endswith(" x=320.0 y=360.0 button=0"),
                                     timeout=0.5)
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise

    def test_a_still_screen_sends_nothing_after_the_key_frame(self):
        self.start_stream(self.main_display(), max_dimension=640, fps=30)
        self.next_video(KEYFRAME)
        # The compositor may paint the screen once more as its screen cast settles (seen on a
        # busy machine): the screen counts as still from the first second without a picture, at
        # most five seconds after the key frame.
        settle_by = time.monotonic() + 5.0
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 1.0:
            self.assertLess(time.monotonic(), settle_by, "the screen never fell still")
            try:
                frame_type, _ = self.client.recv_frame(
                    max(0.05, 1.0 - (time.monotonic() - quiet_since)))
            except TimeoutError:
                break
            if frame_type == zc.VIDEO:
                quiet_since = time.monotonic()
        # Two seconds of a still screen at 30 frames a second: any picture would show here.
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            try:
                frame_type, payload = self.client.recv_frame(max(0.05, deadline - time.monotonic()))
            except TimeoutError:
                break
            if frame_type == zc.VIDEO:
                self.fail(f"a video packet for a still screen: flags {video_packet(payload)[1]}")
        # A host stopped while it streams lets go of its sessions and exits cleanly.
        self.assertEqual(self.host.stop(), 0, self.host.stderr_text())
        self.assertNotIn("Sanitizer", self.host.stderr_text())

    def test_input_arrives_in_the_window_first_key_included(self):
        started, _ = self.start_stream(self.main_display(), max_dimension=640, fps=5)
        (ox, oy), (w, h) = started["contentRect"]
        send = lambda payload: self.client.send_frame(zc.INPUT, payload)
        # The first key of the host's input session, once the compositor has given the window
        # the keyboard: Shift+A typed as a capital.
        self.window.wait_for_focus()
        send(key(0x00, True, SHIFT))
        send(key(0x00, False, SHIFT))
        self.window.wait_for(lambda l: l.startswith("key-press keyval=A "))
        self.window.wait_for(lambda l: l.startswith("key-release keyval=A "))

        send(pointer(HOVER, LEFT, 0.25, 0.5))
        x, y = ox + w * 0.25, oy + h * 0.5
        # The pointer's first arrival in the window is its entry there.
        self.window.wait_for(lambda l: l in (f"motion-notify x={x:.1f} y={y:.1f} button=0",
                                             f"enter-notify x={x:.1f} y={y:.1f} button=0"))
        send(pointer(DOWN, LEFT, 0.25, 0.5, clicks=1))
        send(pointer(UP, LEFT, 0.25, 0.5, clicks=1))
        self.window.wait_for(lambda l: l == f"button-press x={x:.1f} y={y:.1f} button=1")
        self.window.wait_for(lambda l: l == f"button-release x={x:.1f} y={y:.1f} button=1")
        send(pointer(DOWN, RIGHT, 0.25, 0.5, clicks=1))
        send(pointer(UP, RIGHT, 0.25, 0.5, clicks=1))
        self.window.wait_for(lambda l: l == f"button-press x={x:.1f} y={y:.1f} button=3")

        # Two lines down, then a smooth scroll of pixels.
        send(scroll(0.25, 0.5, 0.0, -2.0))
        self.window.wait_for(lambda l: l.startswith("scroll dir=down "))
        send(scroll(0.25, 0.5, 0.0, -30.0, precise=True))
        self.window.wait_for(lambda l: l.startswith("scroll dir=smooth ") and
                             "d=(0.0," in l and not l.endswith(",0.0)"))

        # Typed text with a character no key of the layout carries.
        self.client.send_control("insertText", {"_0": "a\u20ac"})
        self.window.wait_for(lambda l: l.startswith("key-press keyval=a "))
        self.window.wait_for(lambda l: l.startswith("key-press keyval=EuroSign "))


class PanelOnGnome(unittest.TestCase):
    """The host's panel on a GNOME desktop without a tray: a window in view from the start, and
    after it was closed, brought back by a second start. Seen in pictures of the screen, taken
    through the host's own display streams (mutter has no window list to ask)."""

    @classmethod
    def setUpClass(cls):
        problem = gnome_session_problem()
        if problem:
            raise unittest.SkipTest(problem)

    def setUp(self):
        # The compositor's socket by its full path: the host's runtime folder is a private one.
        self.host = HostProcess(pin=PIN, env=wayland_host_env(pipewire=True))
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.client = self.host.paired_client(self, "gnome panel")
        got, _ = self.client.collect(["hostState"], timeout=15)
        self.displays = got["hostState"]["_0"]["displays"]

    def panel_in_view(self, name):
        """The panel's box in a picture of one of the displays, or None; the pictures are saved."""
        for display in self.displays:
            started, config = start_stream(self.client, STREAM, {"display": {"id": display["id"]}},
                                           max_dimension=display["pixelWidth"], fps=5,
                                           host=self.host)
            width, height = started["pixelWidth"], started["pixelHeight"]
            _, key_frame = next_video(self.client, STREAM, KEYFRAME, host=self.host)
            self.client.send_control("stopStream", {"streamID": STREAM})
            picture = decode_first_picture(config[3], key_frame[3], width, height)
            save_picture(picture, width, height, f"e2e-gnome-{name}-{width}x{height}.png")
            box = panel_box(picture, width, height)
            if box:
                return box
        return None

    def wait_for_panel(self, shown, name):
        deadline = time.monotonic() + PATIENCE
        while (self.panel_in_view(name) is not None) != shown:
            self.assertLess(time.monotonic(), deadline,
                            f"panel {'never' if shown else 'still'} in view\n"
                            f"{self.host.stderr_text()}")
            time.sleep(0.2)

    def test_the_panel_is_in_view_at_start_and_a_second_start_brings_it_back(self):
        self.wait_for_panel(True, "panel-at-start")
        # Closed as a person closes the window in front: Alt+F4 (Option is Alt).
        for payload in (key(0x3A, True), key(0x76, True, OPTION), key(0x76, False, OPTION),
                        key(0x3A, False)):
            self.client.send_frame(zc.INPUT, payload)
        self.wait_for_panel(False, "panel-closed")
        self.assertIsNone(self.host.proc.poll(), "closing the panel never ends the host")
        code, stderr = self.host.start_again()
        self.assertEqual(code, 0, stderr)
        self.assertIn("already running", stderr)
        self.wait_for_panel(True, "panel-second-start")


def compositor_pid():
    """The process that owns the compositor's remote-desktop service on this session bus."""
    out = subprocess.run(["busctl", "--user", "status", "org.gnome.Mutter.RemoteDesktop"],
                         capture_output=True, text=True, timeout=10, check=True).stdout
    for line in out.splitlines():
        if line.startswith("PID="):
            return int(line[4:])
    raise AssertionError(f"no PID in busctl's answer: {out}")


class CompositorGone(unittest.TestCase):
    """The compositor ends while a display stream runs: the client hears the stream's error. The
    case ends its compositor, so it runs in one of its own (a second scripts/with-own-gnome.sh
    inside this one)."""

    @classmethod
    def setUpClass(cls):
        problem = gnome_session_problem()
        if problem:
            raise unittest.SkipTest(problem)

    def test_a_compositor_that_goes_away_ends_the_stream_with_an_error(self):
        if not os.environ.get("ZELTO_GNOME_DISPOSABLE"):
            env = dict(os.environ, ZELTO_GNOME_DISPOSABLE="1", ZELTO_PRIVATE_NETNS="1")
            env.pop("ZELTO_GNOME_INNER", None)
            script = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts",
                                  "with-own-gnome.sh")
            result = subprocess.run(
                [script, "--monitor", "640x480", "--", sys.executable, os.path.join(HERE, "run.py"),
                 "test_gnome_desktop.CompositorGone"], cwd=HERE, env=env, capture_output=True,
                text=True, timeout=300)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("OK", result.stderr)
            self.assertNotIn("skipped", result.stderr)
            return
        host = HostProcess(pin=PIN, env={
            "PIPEWIRE_RUNTIME_DIR": os.environ["XDG_RUNTIME_DIR"],
            "PULSE_SERVER": "unix:/nonexistent/zelto-no-sound"})
        self.addCleanup(host.cleanup)
        host.start()
        client = host.paired_client(self, "gnome")
        got, _ = client.collect(["hostState"], timeout=15)
        main = next(d for d in got["hostState"]["_0"]["displays"] if d["isMain"])
        client.send_control("startStream", {"_0": {
            "streamID": STREAM, "target": {"display": {"id": main["id"]}},
            "config": {"maxDimension": 640, "maxFPS": 30, "codec": "h264", "quality": 0.5,
                       "showsCursor": False}}})
        deadline = time.monotonic() + PATIENCE
        while True:
            frame_type, payload = client.recv_frame(max(0.1, deadline - time.monotonic()))
            if frame_type == zc.VIDEO and video_packet(payload)[1] & KEYFRAME:
                break
        os.kill(compositor_pid(), signal.SIGKILL)
        deadline = time.monotonic() + PATIENCE
        errors = []
        while not errors:
            frame_type, payload = client.recv_frame(max(0.1, deadline - time.monotonic()))
            if frame_type == zc.CONTROL:
                name, body = zc.decode_control(payload)
                if name == "error":
                    errors.append(body["_0"])
        self.assertEqual(errors[0]["code"], "stream.capture", errors)
        self.assertTrue(errors[0]["message"].startswith(f"stream {STREAM}: "), errors)
        # The host itself carries on.
        client.send_frame(zc.PING, b"alive")
        while client.recv_frame(PATIENCE)[0] != zc.PONG:
            pass


if __name__ == "__main__":
    unittest.main()
