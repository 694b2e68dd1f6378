"""A sway (wlroots) Wayland desktop as a client sees it, served through sway's IPC and the
compositor's screencopy: both outputs listed as displays with their names, sizes, places and
scale; a display stream and a window stream that decode to the colours the test window paints;
the window list naming the test window with its application and process, and a window stream
bringing its window to the front; pointer moves, clicks and scrolls landing in the test window
where the stream shows them, keys (the first one included) and typed text arriving there; the log
naming the wlroots backend; the clipboard both ways through the compositor's data control.

Runs inside scripts/with-own-sway.sh with two outputs, the second at scale 2:
    with-own-sway.sh --user NAME --output 1280x720 --output 800x600@1280,0@2 -- \\
        python3 run.py --desktop=sway
and skips outside a sway session.
"""

import json
import os
import shutil
import struct
import subprocess
import time
import unittest

import zelto_client as zc
from desktop_streams import PATIENCE, GtkTestWindow, next_video, panel_box, save_picture, \
    start_stream, sway_windows, wayland_host_env
from host_harness import HostProcess
from stream_decoding import KEYFRAME, decode_first_picture, is_colour, pixel
from wayland_clipboard import DataControlClipboard, wl_clipboard_problem

PIN = "123456"
DOWN, UP, HOVER = 0, 2, 3
LEFT, RIGHT = 0, 1
SHIFT = 0x02


def pointer(stream, phase, button, x, y, clicks=0):
    return struct.pack("<BIBBffBfI", 1, stream, phase, button, x, y, clicks, 0.0, 0)


def scroll(stream, x, y, dx, dy, precise=False):
    return struct.pack("<BIffff?BI", 2, stream, x, y, dx, dy, precise, 0, 0)


def key(code, down, modifiers=0):
    return struct.pack("<BH?I", 4, code, down, modifiers)


def sway_session_problem():
    if not os.environ.get("SWAYSOCK"):
        return "not a sway session (SWAYSOCK is not set)"
    if not shutil.which("swaymsg") or subprocess.run(
            ["swaymsg", "-t", "get_version"], capture_output=True, timeout=10).returncode != 0:
        return "sway's IPC does not answer"
    if not shutil.which("ffmpeg"):
        return "ffmpeg is needed to decode streams"
    return None


class TestWindow(GtkTestWindow):
    """One GTK test window (a process of its own) and its event log."""

    def __init__(self, title):
        super().__init__("zelto-sway-window-", [title], env=dict(os.environ, GDK_BACKEND="wayland"))
        deadline = time.monotonic() + PATIENCE
        while not any(w["pid"] == self.proc.pid for w in sway_windows()):
            if time.monotonic() > deadline:
                raise AssertionError(f"window {title} did not appear: {sway_windows()}")
            time.sleep(0.05)

    def focused(self):
        return any(w["pid"] == self.proc.pid and w["focused"] for w in sway_windows())


class SwayDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = sway_session_problem()
        if problem:
            raise unittest.SkipTest(problem)

    def setUp(self):
        self.window = TestWindow("zt-first")
        self.addCleanup(self.window.close)
        # --verbose: the backend the host chose is a verbose line on standard error.
        self.host = HostProcess(pin=PIN, args=["--verbose"], env=wayland_host_env())
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.client = self.host.paired_client(self, "sway")
        got, _ = self.client.collect(["hostState"], timeout=15)
        self.state = got["hostState"]["_0"]
        self.displays = self.state["displays"]
        self.stream = 0

    def main_display(self):
        return next(d for d in self.displays if d["isMain"])

    def start_stream(self, target, codec="h264", max_dimension=1280, fps=30):
        # Each stream a number of its own: what a stopped one still had on the way is told apart.
        self.stream += 1
        return start_stream(self.client, self.stream, target, codec=codec,
                            max_dimension=max_dimension, fps=fps, host=self.host)

    def next_video(self, want, timeout=PATIENCE):
        return next_video(self.client, self.stream, want, timeout, host=self.host)

    def decoded(self, started, config, codec="h264"):
        width, height = started["pixelWidth"], started["pixelHeight"]
        _, key_frame = self.next_video(KEYFRAME)
        return decode_first_picture(config[3], key_frame[3], width, height, codec=codec), width

    def test_both_outputs_are_displays_and_the_log_names_the_wlroots_backend(self):
        self.assertEqual(len(self.displays), 2, self.displays)
        by_width = sorted(self.displays, key=lambda d: d["pixelWidth"], reverse=True)
        self.assertEqual([(d["pixelWidth"], d["pixelHeight"]) for d in by_width],
                         [(1280, 720), (800, 600)])
        self.assertEqual([d["name"] for d in by_width], ["HEADLESS-1", "HEADLESS-2"])
        self.assertEqual(sum(1 for d in self.displays if d["isMain"]), 1, self.displays)
        self.assertEqual(len({d["id"] for d in self.displays}), 2, self.displays)
        # Where each one lies, and its size in points, show in its stream's content rectangle:
        # side by side, the second at scale 2 (800 x 600 pixels are 400 x 300 points).
        rects = []
        for d in by_width:
            started, _ = self.start_stream({"display": {"id": d["id"]}}, max_dimension=640, fps=5)
            rects.append(started["contentRect"])
            self.client.send_control("stopStream", {"streamID": self.stream})
        self.assertEqual(rects, [[[0, 0], [1280, 720]], [[1280, 0], [400, 300]]])
        self.assertIn("desktop: the wlroots compositor serves", self.host.stderr_text())

    def test_display_stream_decodes_to_the_window(self):
        main = self.main_display()
        self.assertEqual((main["pixelWidth"], main["pixelHeight"]), (1280, 720))
        started, config = self.start_stream({"display": {"id": main["id"]}})
        self.assertEqual((started["pixelWidth"], started["pixelHeight"]), (1280, 720))
        picture, width = self.decoded(started, config)
        for (x, y), colour in [((50, 600), "red"), ((1000, 600), "blue"), ((200, 200), "green")]:
            self.assertTrue(is_colour(pixel(picture, width, x, y), colour),
                            (x, y, colour, pixel(picture, width, x, y)))
        # A host stopped while it streams lets go of its capture and exits cleanly.
        self.assertEqual(self.host.stop(), 0, self.host.stderr_text())
        self.assertNotIn("Sanitizer", self.host.stderr_text())

    def test_window_list_names_the_window_and_a_window_stream_raises_and_shows_it(self):
        ours = [w for w in self.state["windows"] if w.get("title") == "zt-first"]
        self.assertEqual(len(ours), 1, self.state["windows"])
        apps = [a for a in self.state["apps"] if a.get("pid", a.get("processID")) ==
                self.window.proc.pid]
        self.assertEqual(len(apps), 1, self.state["apps"])
        self.assertIn("gnome_test_window", json.dumps(apps[0]))

        # A second window (full screen too) takes the focus and covers the first.
        second = TestWindow("zt-second")
        self.addCleanup(second.close)
        deadline = time.monotonic() + PATIENCE
        while not second.focused():
            self.assertLess(time.monotonic(), deadline, sway_windows())
            time.sleep(0.05)

        # A stream of the first window brings it to the front ...
        self.start_stream({"window": {"id": ours[0]["id"]}}, max_dimension=640, fps=5)
        deadline = time.monotonic() + PATIENCE
        while not self.window.focused():
            self.assertLess(time.monotonic(), deadline, sway_windows())
            time.sleep(0.05)
        self.client.send_control("stopStream", {"streamID": self.stream})

        # ... where sway lays the two out again side by side. Once the window has redrawn at its
        # new size, a stream of it is its rectangle of the output and shows its own picture.
        deadline = time.monotonic() + PATIENCE
        while True:
            rect = next(w["rect"] for w in sway_windows() if w["pid"] == self.window.proc.pid)
            started, config = self.start_stream({"window": {"id": ours[0]["id"]}})
            picture, width = self.decoded(started, config)
            self.client.send_control("stopStream", {"streamID": self.stream})
            # The host's own panel floats in the middle of the output: the points stay clear of it.
            expected = {(50, rect["height"] - 100): "red", (200, 200): "green",
                        (rect["width"] * 3 // 4, 40): "blue"}
            seen = {p: pixel(picture, width, *p) for p in expected}
            if started["contentRect"] == [[rect["x"], rect["y"]], [rect["width"], rect["height"]]] \
                    and all(is_colour(seen[p], c) for p, c in expected.items()):
                break
            self.assertLess(time.monotonic(), deadline, (rect, started, seen))
            time.sleep(0.1)
        self.assertEqual(rect["width"], 640, rect)

    def test_a_second_start_brings_the_panel_back_into_view(self):
        # Without a tray the panel is a window in view from the start (once the test window no
        # longer fills the output: sway shows nothing beside a full-screen window); put away (sway
        # minimizes nothing: its scratchpad is where a window goes out of view), a second start
        # shows it again, in sway's window list and in a picture of the output.
        subprocess.run(["swaymsg", f"[pid={self.window.proc.pid}] fullscreen disable"],
                       check=True, capture_output=True, timeout=10)

        def panels():
            return [w for w in sway_windows()
                    if w["pid"] == self.host.proc.pid and w.get("name") == "Zelto Host"]
        deadline = time.monotonic() + PATIENCE
        while not any(w.get("visible") for w in panels()):
            self.assertLess(time.monotonic(), deadline, (sway_windows(), self.host.stderr_text()))
            time.sleep(0.05)
        subprocess.run(["swaymsg", f"[pid={self.host.proc.pid}] move scratchpad"], check=True,
                       capture_output=True, timeout=10)
        deadline = time.monotonic() + PATIENCE
        while any(w.get("visible") for w in panels()):
            self.assertLess(time.monotonic(), deadline, sway_windows())
            time.sleep(0.05)

        code, stderr = self.host.start_again()
        self.assertEqual(code, 0, stderr)
        self.assertIn("already running", stderr)
        deadline = time.monotonic() + PATIENCE
        while not any(w.get("visible") for w in panels()):
            self.assertLess(time.monotonic(), deadline, (sway_windows(), self.host.stderr_text()))
            time.sleep(0.05)
        panel = next(w for w in panels() if w.get("visible"))
        main = self.main_display()
        started, config = self.start_stream({"display": {"id": main["id"]}})
        picture, width = self.decoded(started, config)
        self.client.send_control("stopStream", {"streamID": self.stream})
        save_picture(picture, width, started["pixelHeight"], "e2e-sway-panel-second-start.png")
        box = panel_box(picture, width, started["pixelHeight"])
        self.assertIsNotNone(box, "no panel in the picture of the output")
        self.assertGreaterEqual(box[2], 200, box)

    def test_pointer_keys_and_typed_text_arrive_in_the_window_first_key_included(self):
        self.window.wait_for(lambda l: l == "mapped")
        main = self.main_display()
        started, _ = self.start_stream({"display": {"id": main["id"]}}, max_dimension=640, fps=5)
        (ox, oy), (w, h) = started["contentRect"]
        send = lambda payload: self.client.send_frame(zc.INPUT, payload)
        # The first key of the host's virtual keyboard: Shift+A typed as a capital.
        send(key(0x00, True, SHIFT))
        send(key(0x00, False, SHIFT))
        self.window.wait_for(lambda l: l.startswith("key-press keyval=A "))
        self.window.wait_for(lambda l: l.startswith("key-release keyval=A "))

        # The window fills the main output: its own coordinates are the output's points.
        send(pointer(self.stream, HOVER, LEFT, 0.25, 0.5))
        x, y = ox + w * 0.25, oy + h * 0.5
        self.window.wait_for(lambda l: l in (f"motion-notify x={x:.1f} y={y:.1f} button=0",
                                             f"enter-notify x={x:.1f} y={y:.1f} button=0"))
        send(pointer(self.stream, DOWN, LEFT, 0.25, 0.5, clicks=1))
        send(pointer(self.stream, UP, LEFT, 0.25, 0.5, clicks=1))
        self.window.wait_for(lambda l: l == f"button-press x={x:.1f} y={y:.1f} button=1")
        self.window.wait_for(lambda l: l == f"button-release x={x:.1f} y={y:.1f} button=1")
        # A right click further along lands where it was sent too.
        x2, y2 = ox + w * 0.75, oy + h * 0.125
        send(pointer(self.stream, DOWN, RIGHT, 0.75, 0.125, clicks=1))
        send(pointer(self.stream, UP, RIGHT, 0.75, 0.125, clicks=1))
        self.window.wait_for(lambda l: l == f"button-press x={x2:.1f} y={y2:.1f} button=3")
        self.window.wait_for(lambda l: l == f"button-release x={x2:.1f} y={y2:.1f} button=3")

        # Two lines down are wheel steps; pixels a smooth scroll.
        send(scroll(self.stream, 0.25, 0.5, 0.0, -2.0))
        self.window.wait_for(lambda l: l.startswith("scroll dir=down "))
        send(scroll(self.stream, 0.25, 0.5, 0.0, -30.0, precise=True))
        self.window.wait_for(lambda l: l.startswith("scroll dir=smooth ") and
                             "d=(0.0," in l and not l.endswith(",0.0)"))

        # Typed text: a plain and a shifted character of the keyboard's layout, and the euro
        # sign, which no key of it carries.
        self.client.send_control("insertText", {"_0": "a!\u20ac"})
        self.window.wait_for(lambda l: l.startswith("key-press keyval=a "))
        self.window.wait_for(lambda l: l.startswith("key-press keyval=exclam "))
        self.window.wait_for(lambda l: l.startswith("key-press keyval=EuroSign "))
        # The shift of the exclamation mark was for that key alone.
        self.client.send_control("insertText", {"_0": "b"})
        self.window.wait_for(lambda l: l.startswith("key-press keyval=b "))

    def test_the_pointer_lands_on_the_scaled_output_where_its_stream_shows_it(self):
        # A window of its own on the second output (400 x 300 points right of the first, at
        # scale 2): its coordinates are that output's points.
        focus = lambda output: subprocess.run(["swaymsg", f"focus output {output}"],
                                              capture_output=True, timeout=10, check=True)
        # The next scenarios' windows open on the first output again.
        self.addCleanup(focus, "HEADLESS-1")
        focus("HEADLESS-2")
        second = TestWindow("zt-scaled")
        self.addCleanup(second.close)
        second.wait_for(lambda l: l == "mapped")
        deadline = time.monotonic() + PATIENCE
        while next(w["rect"] for w in sway_windows() if w["pid"] == second.proc.pid) != \
                {"x": 1280, "y": 0, "width": 400, "height": 300}:
            self.assertLess(time.monotonic(), deadline, sway_windows())
            time.sleep(0.05)
        scaled = next(d for d in self.displays if d["name"] == "HEADLESS-2")
        started, _ = self.start_stream({"display": {"id": scaled["id"]}}, max_dimension=640, fps=5)
        self.assertEqual(started["contentRect"], [[1280, 0], [400, 300]])
        send = lambda payload: self.client.send_frame(zc.INPUT, payload)
        for fx, fy in [(0.25, 0.5), (0.8125, 0.125)]:
            x, y = 400 * fx, 300 * fy
            send(pointer(self.stream, HOVER, LEFT, fx, fy))
            second.wait_for(lambda l: l in (f"motion-notify x={x:.1f} y={y:.1f} button=0",
                                            f"enter-notify x={x:.1f} y={y:.1f} button=0"))
            send(pointer(self.stream, DOWN, LEFT, fx, fy, clicks=1))
            send(pointer(self.stream, UP, LEFT, fx, fy, clicks=1))
            second.wait_for(lambda l: l == f"button-press x={x:.1f} y={y:.1f} button=1")
            second.wait_for(lambda l: l == f"button-release x={x:.1f} y={y:.1f} button=1")


class SwayClipboard(DataControlClipboard, unittest.TestCase):
    """Text both ways and an image both ways through the compositor's data control."""

    @classmethod
    def setUpClass(cls):
        problem = sway_session_problem() or wl_clipboard_problem()
        if problem:
            raise unittest.SkipTest(problem)

    def setUp(self):
        # --verbose: the backend the host chose is a verbose line on standard error.
        self.host = HostProcess(pin=PIN, args=["--verbose"], env=wayland_host_env())
        self.addCleanup(self.host.cleanup)
        self.host.start()


if __name__ == "__main__":
    unittest.main()
