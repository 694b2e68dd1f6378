"""The screen as a client sees it: the displays in the host state, and a live display stream over
TCP and then over the UDP side channel, decoded back with the ffmpeg command-line tool.

Needs an X server ($DISPLAY, e.g. the Xvfb that scripts/test.sh starts), xsetroot to paint the
screen and ffmpeg to decode; skips without them.
"""

import os
import shutil
import socket
import struct
import subprocess
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess
from stream_decoding import CODEC_CONFIG, KEYFRAME, decode_first_picture, video_packet

PIN = "123456"


def paint(colour):
    subprocess.run(["xsetroot", "-solid", colour], check=True, timeout=10)


@unittest.skipUnless(os.environ.get("DISPLAY"), "no X display (DISPLAY is not set)")
@unittest.skipUnless(shutil.which("xsetroot") and shutil.which("ffmpeg"),
                     "xsetroot and ffmpeg are needed")
class DisplayStream(unittest.TestCase):
    def setUp(self):
        self.host = HostProcess(pin=PIN)
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.client = zc.ZeltoClient()
        self.addCleanup(self.client.close)
        self.client.pair(zc.device_info(name="screen"), PIN)

    def next_video(self, want, timeout=15.0):
        """Frames until a video packet with all `want` flags; returns (controls, packet)."""
        deadline = time.monotonic() + timeout
        controls = []
        while True:
            frame_type, payload = self.client.recv_frame(max(0.1, deadline - time.monotonic()))
            if frame_type == zc.CONTROL:
                controls.append(zc.decode_control(payload))
            elif frame_type == zc.VIDEO:
                packet = video_packet(payload)
                if packet[1] & want == want:
                    return controls, packet

    def test_host_state_lists_the_display_and_a_stream_decodes_to_the_painted_screen(self):
        got, _ = self.client.collect(["hostState"], timeout=15)
        displays = got["hostState"]["_0"]["displays"]
        root = subprocess.run(["xdpyinfo"], capture_output=True, text=True, timeout=10).stdout
        self.assertIn("dimensions:", root)
        self.assertEqual(sum(1 for d in displays if d["isMain"]), 1, displays)
        main = next(d for d in displays if d["isMain"])
        self.assertIn(f"{main['pixelWidth']}x{main['pixelHeight']} pixels", root)
        self.assertEqual(main["scale"], 1)

        paint("#ff0000")
        self.client.send_control("startStream", {"_0": {
            "streamID": 7, "target": {"display": {"id": main["id"]}},
            "config": {"maxDimension": 640, "maxFPS": 30, "codec": "h264", "quality": 0.5,
                       "showsCursor": False}}})
        controls, config = self.next_video(CODEC_CONFIG)
        started = [body["_0"] for name, body in controls if name == "streamStarted"]
        self.assertEqual(len(started), 1, controls)
        width, height = started[0]["pixelWidth"], started[0]["pixelHeight"]
        expected_h = main["pixelHeight"] * 640 // main["pixelWidth"]
        self.assertEqual((width, height), (640, expected_h - expected_h % 2))
        self.assertEqual(started[0]["contentRect"],
                         [[0, 0], [main["pixelWidth"], main["pixelHeight"]]])
        self.assertEqual(config[0], 7)
        _, key = self.next_video(KEYFRAME)
        picture = decode_first_picture(config[3], key[3], width, height)
        middle = (height // 2 * width + width // 2) * 3
        r, g, b = picture[middle:middle + 3]
        self.assertTrue(r > 200 and g < 60 and b < 60, (r, g, b))

        # Announce a UDP port: further pictures arrive there as fragments.
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.bind(("127.0.0.1", 0))
        udp.settimeout(10)
        self.client.send_control("videoTransport", {"udpPort": udp.getsockname()[1]})
        deadline = time.monotonic() + 15
        datagram = b""
        colours = ["#0000ff", "#00ff00"]
        while time.monotonic() < deadline and not datagram:
            paint(colours[0])
            colours.reverse()
            self.client.send_control("requestKeyframe", {"streamID": 7})
            try:
                datagram, _ = udp.recvfrom(2048)
            except socket.timeout:
                continue
        self.assertTrue(datagram, "no UDP video fragment arrived")
        magic, stream_id = struct.unpack_from("<BI", datagram)
        self.assertEqual((magic, stream_id), (0xBD, 7))

        # Stopping leaves the connection working.
        self.client.send_control("stopStream", {"streamID": 7})
        self.client.send_frame(zc.PING, b"after stop")
        while True:
            frame_type, payload = self.client.recv_frame(10)
            if frame_type == zc.PONG:
                self.assertEqual(payload, b"after stop")
                break


if __name__ == "__main__":
    unittest.main()
