"""Typing into a window as a client does it, watched through display streams: a paired client
streams the whole screen (H.264) twice, at 30 and at 4 frames a second (one capture for both, so
the slower stream's encoder skips most of the pictures the capture takes), and types keys through
the host's input into a window of zelto-x-app, which draws each key as the next 8x16 character
cell, three lines' worth, keys sent without waiting, so the capture sees some characters between
its pictures. Once a picture taken after the last character was drawn has come
(or the stream has gone quiet), the last picture decoded equals the X server's own pixels of the
window and the rows around it (PSNR): no changed row was left out of a grab, a conversion or an
encode. (The host's own panel, at the screen's top left without a tray, changes by itself: the
window stays clear of it.)

Needs an X server ($DISPLAY, e.g. the Xvfb that scripts/test.sh starts), ffmpeg (to decode, and
its x11grab for the server's pixels) and zelto-x-app beside the host executable ($ZELTO_X_APP
overrides); skips without them.
"""

import os
import select
import shutil
import struct
import subprocess
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess
from stream_decoding import (CODEC_CONFIG, KEYFRAME, decode_last_picture, grab_screen, psnr,
                             video_packet)
from test_slow_link import app_binary

PIN = "123456"
# Stream ID: frames a second.
STREAMS = {7: 30, 8: 4}
# Client key codes of letters (a, s, d, f, h, g, z, x, c, v, b, q, w, e, r, y, t).
LETTERS = [0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x0E,
           0x0F, 0x10, 0x11]
# Ten cells a line: 25 keys fill two lines and part of a third.
WINDOW = (80, 64, 600, 136)  # width, height, x, y: lines start off the 16-row grid
# The window with the rows and columns around it.
AROUND = (WINDOW[2] - 32, WINDOW[3] - 32, WINDOW[0] + 64, WINDOW[1] + 64)
KEYS = 25
MIN_PSNR = 40.0
QUIET = 1.0


def key(code, down):
    return struct.pack("<BH?I", 4, code, down, 0)


@unittest.skipUnless(os.environ.get("DISPLAY"), "no X display (DISPLAY is not set)")
@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is needed")
class Typing(unittest.TestCase):
    def setUp(self):
        width, height, x, y = WINDOW
        self.app = subprocess.Popen(
            [app_binary(), "--class", "ZeltoTyping", "--title", "Typing", "--typing",
             "--window", f"{width}x{height}+{x}+{y}:e8e8d0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.addCleanup(self.stop_app)
        self.buffer = b""
        line = self.app_line(20)
        self.assertTrue(line and line.startswith("ready"), line)
        self.host = HostProcess(pin=PIN)
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.client = zc.ZeltoClient(timeout=30)
        self.addCleanup(self.client.close)
        self.client.pair(zc.device_info(name="typing"), PIN, timeout=30)
        got, _ = self.client.collect(["hostState"], timeout=30)
        self.main = next(d for d in got["hostState"]["_0"]["displays"] if d["isMain"])
        # Per stream: the avcC record and the access units from the first key frame on.
        self.records = {}
        self.units = {stream: [] for stream in STREAMS}
        self.sizes = {}

    def stop_app(self):
        self.app.stdin.close()
        try:
            self.app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.app.kill()
            self.app.wait()
        self.app.stdout.close()

    def app_line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.app.stdout], [], [], left)
            if ready:
                chunk = os.read(self.app.stdout.fileno(), 4096)
                if not chunk:
                    return None
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def take(self, timeout):
        """Reads frames for up to `timeout` seconds; the capture time (monotonic microseconds) of
        the last video packet that came, 0 when none did."""
        deadline = time.monotonic() + timeout
        video = 0
        while time.monotonic() < deadline:
            try:
                frame_type, payload = self.client.recv_frame(max(0.01, deadline - time.monotonic()))
            except TimeoutError:
                break
            if frame_type == zc.CONTROL:
                name, body = zc.decode_control(payload)
                if name == "streamStarted":
                    started = body["_0"]
                    self.sizes[started["streamID"]] = (started["pixelWidth"],
                                                       started["pixelHeight"])
                self.assertNotEqual(name, "error", body)
                continue
            if frame_type != zc.VIDEO:
                continue
            stream, flags, pts, data = video_packet(payload)
            if stream not in STREAMS:
                continue
            if flags & CODEC_CONFIG:
                self.records[stream] = data
            elif self.units[stream] or flags & KEYFRAME:
                self.units[stream].append(data)
                if stream == min(STREAMS, key=STREAMS.get):
                    video = max(video, pts)
        return video

    def test_typed_characters_reach_the_decoded_picture_as_on_the_screen(self):
        width, height = self.main["pixelWidth"], self.main["pixelHeight"]
        for stream, fps in STREAMS.items():
            self.client.send_control("startStream", {"_0": {
                "streamID": stream, "target": {"display": {"id": self.main["id"]}},
                "config": {"maxDimension": max(width, height), "maxFPS": fps, "codec": "h264",
                           "quality": 1.0, "showsCursor": False}}})
        deadline = time.monotonic() + 30
        while not all(self.units.values()) and time.monotonic() < deadline:
            self.take(0.5)
        self.assertTrue(all(self.units.values()), "no key frame")
        self.assertEqual(self.sizes, {stream: (width, height) for stream in STREAMS})

        # Keys in bursts, the stream read in between: pictures of some characters are taken, of
        # others skipped.
        for n in range(KEYS):
            code = LETTERS[n % len(LETTERS)]
            self.client.send_frame(zc.INPUT, key(code, True))
            self.client.send_frame(zc.INPUT, key(code, False))
            if n % 4 == 3:
                self.take(0.03)
        typed = []
        while len(typed) < KEYS:
            line = self.app_line(20)
            self.assertIsNotNone(line, f"only {len(typed)} keys reached the window")
            if line.startswith("typed "):
                typed.append(line)
        self.assertEqual(typed[-1].split()[1:], [str(KEYS), "32", "32"])

        # Every character is on the screen: a picture taken from now on shows them all (waited
        # for on the slower stream, whose pictures come last).
        drawn = time.monotonic_ns() // 1000
        deadline = time.monotonic() + 30
        while True:
            pts = self.take(QUIET)
            if pts == 0 or pts > drawn:
                break
            self.assertLess(time.monotonic(), deadline, "no picture after the last character")
        self.take(0.3)
        screen = grab_screen(width, height)
        w, h, x, y = WINDOW
        for stream in STREAMS:
            with self.subTest(stream=stream, fps=STREAMS[stream]):
                decoded = decode_last_picture(self.records[stream], self.units[stream], width,
                                              height)
                window = psnr(decoded, screen, width, height, crop=(x, y, w, h))
                around = psnr(decoded, screen, width, height, crop=AROUND)
                self.assertGreaterEqual(window, MIN_PSNR, f"the window: {window:.1f} dB")
                self.assertGreaterEqual(around, MIN_PSNR, f"around the window: {around:.1f} dB")


if __name__ == "__main__":
    unittest.main()
