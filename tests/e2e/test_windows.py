"""Window and application streams as a client sees them, on a desktop of their own: a private
Xvfb with the openbox window manager, and zelto-x-app (tests/tools/XTestApp.cpp), an application
of its own process with one coloured window that prints the pointer presses it receives.

A `window` stream fitted to a 2:1 client screen resizes the real window, decodes to the window's
own colour at the fitted size, and a press at the stream's centre lands inside that window; the
window gets its own frame back when the client goes away and when the host stops. An `app` stream
named by the identifier the host state lists streams the application's window at its own size.

The private display keeps the window manager away from every other scenario. Needs Xvfb, openbox,
xwininfo and ffmpeg, and zelto-x-app beside the host executable ($ZELTO_X_APP overrides); skips
without them.
"""

import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess
from private_desktop import START_PATIENCE, PrivateDesktop, app_binary, read_line, stop_app
from waiting import eventually
from test_screen import CODEC_CONFIG, KEYFRAME, decode_first_picture, video_packet

PIN = "123456"
STREAM = 5
DOWN, UP = 0, 2
LEFT = 0
APP_CLASS = "ZeltoE2EWindow"
PATIENCE = 20.0  # a sanitizer build on a busy machine


def pointer(phase, x, y, stream=STREAM):
    return struct.pack("<BIBBffBfI", 1, stream, phase, LEFT, x, y, 1, 0.0, 0)


class TestApp:
    """zelto-x-app with one window, returned once the window manager has taken it in."""

    def __init__(self, desktop, colour, geometry="400x300+100+100", app_class=APP_CLASS):
        self.proc = subprocess.Popen(
            [app_binary(), "--class", app_class, "--title", "E2E window", "--window",
             f"{geometry}:{colour}", "--managed"], env=desktop.env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, bufsize=0)
        self._buffer = b""
        line = self.read_line(timeout=START_PATIENCE)
        if not line or not line.startswith("ready "):
            self.close()
            raise AssertionError(f"zelto-x-app did not start: {line!r}")
        self.window = int(line.split()[1])
        line = self.read_line(timeout=START_PATIENCE)
        if line != "managed":
            self.close()
            raise AssertionError(f"openbox did not take the test window in: {line!r}")

    def read_line(self, timeout=PATIENCE):
        line, self._buffer = read_line(self.proc, self._buffer, time.monotonic() + timeout)
        return line

    def close(self):
        stop_app(self.proc)


@unittest.skipUnless(all(shutil.which(tool) for tool in ("Xvfb", "openbox", "xwininfo", "xprop",
                                                         "ffmpeg")),
                     "Xvfb, openbox, xwininfo, xprop and ffmpeg are needed")
class WindowStreams(unittest.TestCase):
    def setUp(self):
        app_binary()
        self.desktop = PrivateDesktop()
        self.addCleanup(self.desktop.close)
        self.app = TestApp(self.desktop, "ff0000")
        self.addCleanup(self.app.close)
        self.original = self.desktop.geometry(self.app.window)
        self.assertEqual(self.original[2:], (400, 300))
        self.host = HostProcess(pin=PIN, env={"DISPLAY": self.desktop.display})
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.client = self.connect()

    def connect(self):
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        client.pair(zc.device_info(name="windows"), PIN)
        return client

    def start_stream(self, target, client_size=None):
        request = {"streamID": STREAM, "target": target,
                   "config": {"maxDimension": 1280, "maxFPS": 10, "codec": "h264",
                              "quality": 0.5, "showsCursor": False}}
        if client_size:
            request["clientPointWidth"], request["clientPointHeight"] = client_size
        self.client.send_control("startStream", {"_0": request})

    def first_picture(self):
        """(streamStarted record, fitState values, RGB bytes of the first key frame)."""
        started, fit_states, config = None, [], None
        deadline = time.monotonic() + PATIENCE
        while True:
            frame_type, payload = self.client.recv_frame(max(0.1, deadline - time.monotonic()))
            if frame_type == zc.CONTROL:
                name, body = zc.decode_control(payload)
                if name == "error":
                    raise AssertionError(f"the stream failed: {body}")
                if name == "streamStarted" and started is None:
                    started = body["_0"]
                if name == "fitState":
                    fit_states.append(body["fitted"])
            elif frame_type == zc.VIDEO:
                packet = video_packet(payload)
                if packet[1] & CODEC_CONFIG:
                    config = packet
                elif packet[1] & KEYFRAME and config is not None:
                    width, height = started["pixelWidth"], started["pixelHeight"]
                    return started, fit_states, decode_first_picture(config[3], packet[3],
                                                                     width, height)

    def assert_red(self, picture, width, height):
        for fx, fy in ((0.5, 0.5), (0.1, 0.1), (0.9, 0.9)):
            at = (int(height * fy) * width + int(width * fx)) * 3
            r, g, b = picture[at:at + 3]
            self.assertTrue(r > 200 and g < 60 and b < 60, (fx, fy, r, g, b))

    def start_fitted_window_stream(self):
        self.start_stream({"window": {"id": self.app.window}}, client_size=(1180, 590))
        started, fit_states, picture = self.first_picture()
        self.assertEqual((started["pixelWidth"], started["pixelHeight"]), (1280, 640))
        self.assertEqual(fit_states, [True])
        self.assert_red(picture, 1280, 640)
        # The window manager has made the window 2:1 and as wide as the screen.
        self.assertTrue(eventually(
            lambda: self.desktop.geometry(self.app.window)[2:] == (1280, 640)),
            self.desktop.geometry(self.app.window))
        return started

    def test_a_fitted_window_stream_takes_input_and_is_put_back_when_the_client_leaves(self):
        self.start_fitted_window_stream()
        self.client.send_frame(zc.INPUT, pointer(DOWN, 0.5, 0.5))
        self.client.send_frame(zc.INPUT, pointer(UP, 0.5, 0.5))
        press = self.app.read_line()
        self.assertIsNotNone(press, "the press did not reach the window")
        kind, button, x, y, window = press.split()
        self.assertEqual((kind, button, int(window)), ("press", "1", self.app.window))
        # Near the middle of the 1280 x 640 window.
        self.assertLess(abs(int(x) - 640), 16, press)
        self.assertLess(abs(int(y) - 320), 16, press)

        self.client.close()
        self.assertTrue(eventually(lambda: self.desktop.geometry(self.app.window) ==
                                   self.original),
                        (self.desktop.geometry(self.app.window), self.original))

    def test_a_fitted_window_is_put_back_when_the_host_stops(self):
        self.start_fitted_window_stream()
        self.assertEqual(self.host.stop(signal.SIGTERM), 0)
        self.assertTrue(eventually(lambda: self.desktop.geometry(self.app.window) ==
                                   self.original, timeout=5),
                        (self.desktop.geometry(self.app.window), self.original))

    def test_an_app_stream_by_its_listed_identifier_shows_its_window_at_its_own_size(self):
        got, _ = self.client.collect(["hostState"], timeout=PATIENCE)
        apps = [a for a in got["hostState"]["_0"]["apps"] if a.get("name") == APP_CLASS or
                APP_CLASS in str(a.get("bundleID", a.get("id", "")))]
        self.assertEqual(len(apps), 1, got["hostState"]["_0"]["apps"])
        identifier = apps[0].get("bundleID", apps[0].get("id"))
        self.start_stream({"app": {"bundleID": identifier}})
        started, fit_states, picture = self.first_picture()
        self.assertEqual((started["pixelWidth"], started["pixelHeight"]), (400, 300))
        (x, y), (w, h) = started["contentRect"]
        self.assertEqual((x, y, w, h), self.original)
        self.assertEqual(fit_states, [])
        self.assert_red(picture, 400, 300)


@unittest.skipUnless(all(shutil.which(tool) for tool in ("Xvfb", "openbox")),
                     "Xvfb and openbox are needed")
class LongTitles(unittest.TestCase):
    """Any program may give its windows titles of hundreds of kilobytes, or of control bytes that
    take six bytes each in a control message: the host state still comes, with every window, each
    title cut to what a person reads."""

    WINDOWS = 41
    TITLE = b"\x01" * (200 * 1024)

    def test_windows_titled_with_200_kib_of_control_bytes_are_all_listed(self):
        app_binary()
        desktop = PrivateDesktop()
        self.addCleanup(desktop.close)
        with tempfile.NamedTemporaryFile(prefix="zelto-title-", delete=False) as title:
            title.write(self.TITLE)
        self.addCleanup(os.unlink, title.name)
        args = [app_binary(), "--class", "LongTitles", "--title-file", title.name, "--managed"]
        for i in range(self.WINDOWS):
            args += ["--window", f"200x100+{i * 20}+{i * 10}:3366cc"]
        app = subprocess.Popen(args, env=desktop.env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, bufsize=0)
        self.addCleanup(stop_app, app)
        buffer = b""
        for expected in ("ready", "managed"):
            line, buffer = read_line(app, buffer, time.monotonic() + START_PATIENCE)
            self.assertTrue(line and line.startswith(expected), line)

        host = HostProcess(pin=PIN, env={"DISPLAY": desktop.display})
        self.addCleanup(host.cleanup)
        host.start()
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        client.pair(zc.device_info(name="long titles"), PIN)
        client.send_control("requestHostState")
        # The answer, then the next push: neither leaves a window out.
        for which in ("the answer", "the next push"):
            deadline = time.monotonic() + PATIENCE
            while True:
                frame_type, payload = client.recv_frame(max(0.1, deadline - time.monotonic()))
                if frame_type == zc.CONTROL and zc.decode_control(payload)[0] == "hostState":
                    break
            state = zc.decode_control(payload)[1]["_0"]
            windows = [w for w in state["windows"] if w.get("appName") == "LongTitles"]
            self.assertEqual(len(windows), self.WINDOWS, (which, len(payload)))
            # 84 control bytes of six bytes of JSON each, and "…": within the 512 bytes a title
            # may take.
            self.assertEqual({w["title"] for w in windows}, {"\x01" * 84 + "\u2026"}, which)
            apps = [a for a in state["apps"] if a["name"] == "LongTitles"]
            self.assertEqual([a["windowCount"] for a in apps], [self.WINDOWS], which)
            self.assertLess(len(payload), 100_000, which)


if __name__ == "__main__":
    unittest.main()
