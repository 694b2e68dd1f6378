"""Display streams beyond the first H.264 picture: an HEVC stream decoded back, and a running
stream changed by updateStream, first in quality (the key frames of a detailed picture shrink),
then in size (a new streamStarted, and pictures of the new size).

Needs an X server ($DISPLAY), xsetroot to paint the screen and ffmpeg to decode; skips without
them.
"""

import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess
from stream_decoding import (CODEC_CONFIG, HEVC_PPS, HEVC_SPS, HEVC_VPS, KEYFRAME,
                             decode_first_picture, hvcc_parameter_sets, is_colour, pixel,
                             video_packet)

PIN = "123456"
STREAM = 5


def paint(colour):
    subprocess.run(["xsetroot", "-solid", colour], check=True, timeout=10)


def paint_noise(folder):
    """Tiles the screen with a fixed random black-and-white bitmap: a picture no encoder can
    make small, so its key frames grow and shrink with the bit rate."""
    side = 256
    rng = random.Random(29)
    data = bytes(rng.getrandbits(8) for _ in range(side * side // 8))
    path = os.path.join(folder, "noise.xbm")
    with open(path, "w") as f:
        f.write(f"#define noise_width {side}\n#define noise_height {side}\n")
        f.write("static unsigned char noise_bits[] = {\n")
        f.write(",".join(f"0x{b:02x}" for b in data))
        f.write("};\n")
    subprocess.run(["xsetroot", "-bitmap", path, "-fg", "white", "-bg", "black"], check=True,
                   timeout=10)


def config(codec="h264", max_dimension=640, quality=0.5, fps=30):
    return {"maxDimension": max_dimension, "maxFPS": fps, "codec": codec, "quality": quality,
            "showsCursor": False}


class Watcher:
    """A second client's view of its stream: its controls and the decoded key frames."""

    def __init__(self, client):
        self.client = client
        self.controls = []
        self.record = None

    def next_video(self, want, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            frame_type, payload = self.client.recv_frame(max(0.1, deadline - time.monotonic()))
            if frame_type == zc.CONTROL:
                self.controls.append(zc.decode_control(payload))
            elif frame_type == zc.VIDEO:
                packet = video_packet(payload)
                if packet[0] == STREAM and packet[1] & CODEC_CONFIG:
                    self.record = packet[3]
                if packet[0] == STREAM and packet[1] & want == want:
                    return packet

    def picture(self, codec):
        key = self.next_video(KEYFRAME)
        started = [body["_0"] for name, body in self.controls if name == "streamStarted"]
        width, height = started[-1]["pixelWidth"], started[-1]["pixelHeight"]
        return width, height, decode_first_picture(self.record, key[3], width, height, codec)


@unittest.skipUnless(os.environ.get("DISPLAY"), "no X display (DISPLAY is not set)")
@unittest.skipUnless(shutil.which("xsetroot") and shutil.which("ffmpeg"),
                     "xsetroot and ffmpeg are needed")
class Streams(unittest.TestCase):
    def setUp(self):
        self.host = HostProcess(pin=PIN)
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.client = zc.ZeltoClient()
        self.addCleanup(self.client.close)
        self.client.pair(zc.device_info(name="streams"), PIN)
        got, _ = self.client.collect(["hostState"], timeout=15)
        self.main = next(d for d in got["hostState"]["_0"]["displays"] if d["isMain"])
        self.controls = []

    def start(self, stream_config):
        self.client.send_control("startStream", {"_0": {
            "streamID": STREAM, "target": {"display": {"id": self.main["id"]}},
            "config": stream_config}})

    def next_frame(self, deadline):
        """The next video packet of the stream, or None after a control message (kept in
        self.controls)."""
        frame_type, payload = self.client.recv_frame(max(0.1, deadline - time.monotonic()))
        if frame_type == zc.CONTROL:
            self.controls.append(zc.decode_control(payload))
        elif frame_type == zc.VIDEO:
            packet = video_packet(payload)
            if packet[0] == STREAM:
                return packet
        return None

    def next_video(self, want, timeout=20.0):
        """Frames until a video packet of the stream with all `want` flags."""
        deadline = time.monotonic() + timeout
        while True:
            packet = self.next_frame(deadline)
            if packet is not None and packet[1] & want == want:
                return packet

    def started(self):
        return [body["_0"] for name, body in self.controls if name == "streamStarted"]

    def picture(self, codec):
        """(width, height, RGB) of the next key frame, decoded with the latest record."""
        record = self.next_video(CODEC_CONFIG)[3]
        key = self.next_video(KEYFRAME)
        width, height = self.started()[-1]["pixelWidth"], self.started()[-1]["pixelHeight"]
        return width, height, decode_first_picture(record, key[3], width, height, codec)

    def test_hevc_stream_decodes_to_the_painted_screen(self):
        paint("#00ff00")
        self.start(config(codec="hevc"))
        record = self.next_video(CODEC_CONFIG)[3]
        _, types = hvcc_parameter_sets(record)
        self.assertEqual(types, [HEVC_VPS, HEVC_SPS, HEVC_PPS])
        key = self.next_video(KEYFRAME)
        self.assertEqual(len(self.started()), 1, self.controls)
        width, height = self.started()[0]["pixelWidth"], self.started()[0]["pixelHeight"]
        expected_h = self.main["pixelHeight"] * 640 // self.main["pixelWidth"]
        self.assertEqual((width, height), (640, expected_h - expected_h % 2))
        picture = decode_first_picture(record, key[3], width, height, "hevc")
        # Away from the top edge, where the test run's tray sits.
        for x, y in ((width // 2, height // 2), (width // 4, height * 3 // 4),
                     (width * 3 // 4, height * 3 // 4)):
            self.assertTrue(is_colour(pixel(picture, width, x, y), "green"),
                            (x, y, pixel(picture, width, x, y)))

    def test_two_watchers_of_one_display_both_decode(self):
        """A second client watching the display the first one watches (one capture serves both)
        gets its own record and key frame at once, and both follow the screen as it changes."""
        paint("#ff0000")
        self.start(config())
        second = zc.ZeltoClient()
        self.addCleanup(second.close)
        second.pair(zc.device_info(name="second watcher"), PIN)
        watchers = [Watcher(self.client), Watcher(second)]
        width, height, picture = watchers[0].picture("h264")
        self.assertTrue(is_colour(pixel(picture, width, width // 2, height // 2), "red"))
        second.send_control("startStream", {"_0": {
            "streamID": STREAM, "target": {"display": {"id": self.main["id"]}},
            "config": config()}})
        width, height, picture = watchers[1].picture("h264")
        self.assertTrue(is_colour(pixel(picture, width, width // 2, height // 2), "red"))

        paint("#0000ff")
        # A key frame asked for just after the change may still show the old picture; one asked
        # for later shows the new.
        for watcher in watchers:
            deadline = time.monotonic() + 20
            while True:
                watcher.client.send_control("requestKeyframe", {"streamID": STREAM})
                width, height, picture = watcher.picture("h264")
                if is_colour(pixel(picture, width, width // 2, height // 2), "blue"):
                    break
                self.assertLess(time.monotonic(), deadline, "a watcher never saw the change")

    def test_update_stream_changes_quality_then_size(self):
        folder = tempfile.mkdtemp(prefix="zelto-e2e-noise-")
        self.addCleanup(shutil.rmtree, folder, True)
        paint_noise(folder)
        full = max(self.main["pixelWidth"], self.main["pixelHeight"])
        # At full size and 60 frames a second the quality decides the bit rate (below that the
        # encoder's floor of 2 Mbit/s holds whatever the quality).
        self.start(config(max_dimension=full, quality=1.0, fps=60))
        self.next_video(KEYFRAME)
        self.client.send_control("requestKeyframe", {"streamID": STREAM})
        high = len(self.next_video(KEYFRAME)[3])

        self.client.send_control("updateStream", {"_0": {
            "streamID": STREAM, "config": config(max_dimension=full, quality=0.0, fps=60)}})
        # The new rate holds from the next frame on; the key frame asked for after it is coded
        # under it. The update changes no size: no new streamStarted.
        self.client.send_control("requestKeyframe", {"streamID": STREAM})
        self.next_video(KEYFRAME)
        self.client.send_control("requestKeyframe", {"streamID": STREAM})
        low = len(self.next_video(KEYFRAME)[3])
        self.assertLess(low * 2, high, f"key frames: {high} bytes at quality 1, {low} at 0")
        self.assertEqual(len(self.started()), 1, self.controls)

        paint("#0000ff")
        self.client.send_control("updateStream", {"_0": {
            "streamID": STREAM, "config": config(max_dimension=320, quality=0.5)}})
        # Frames of the old size may still come until the new streamStarted.
        deadline = time.monotonic() + 20
        while len(self.started()) < 2:
            self.next_frame(deadline)
        width, height, picture = self.picture("h264")
        expected_h = self.main["pixelHeight"] * 320 // self.main["pixelWidth"]
        self.assertEqual((width, height), (320, expected_h - expected_h % 2))
        self.assertTrue(is_colour(pixel(picture, width, width // 2, height // 2), "blue"))


if __name__ == "__main__":
    unittest.main()
