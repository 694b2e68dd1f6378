"""A desktop of two monitors side by side, as the real host sees it: both listed in the host
state with their sizes, and each streamed on its own, showing its own half of the desktop.

Xvfb cannot show two monitors (it drops `xrandr --setmonitor`), so the scenario starts its own
Xorg with the dummy driver on a free display (-displayfd) and a configuration of its own, lays out
a 3840x1080 desktop as two 1920x1080 monitors with xrandr, paints the left one red and the right
one blue, and stops the server afterwards. Needs Xorg with the dummy driver, xrandr, xsetroot and
ffmpeg (scripts/deps.sh installs them); skips without them.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess, stop_process
from stream_decoding import CODEC_CONFIG, KEYFRAME, decode_first_picture, is_colour, pixel, \
    video_packet

PIN = "123456"
DUMMY_DRIVER = "/usr/lib/xorg/modules/drivers/dummy_drv.so"
XORG_CONF = """\
Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 65536
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 3840 1080
    EndSubSection
EndSection
"""
MONITORS = [("LEFT", "1920/508x1080/286+0+0", "DUMMY0"),
            ("RIGHT", "1920/508x1080/286+1920+0", "none")]


class DummyXorg:
    """An Xorg of the scenario's own on the first free display, with a private configuration
    and log in a temporary folder."""

    START_TIMEOUT = 30.0

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="zelto-e2e-xorg-")
        os.makedirs(os.path.join(self.folder, "conf.d"))
        with open(os.path.join(self.folder, "xorg.conf"), "w") as f:
            f.write(XORG_CONF)
        self.proc = None
        self.display = None

    def start(self):
        read_end, write_end = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xorg", "-config", os.path.join(self.folder, "xorg.conf"),
                 "-configdir", os.path.join(self.folder, "conf.d"),
                 "-logfile", os.path.join(self.folder, "Xorg.log"),
                 "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp", "-novtswitch",
                 "-sharevts"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        number = b""
        deadline = time.monotonic() + self.START_TIMEOUT
        try:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = os.read(read_end, 16)  # ends when Xorg exits and the pipe closes
                if not chunk:
                    break
                number += chunk
        finally:
            os.close(read_end)
        if not number.strip().isdigit():
            self.stop()
            raise AssertionError(f"Xorg did not announce a display:\n{self.log()}")
        self.display = ":" + number.decode().strip()
        return self

    @property
    def env(self):
        return dict(os.environ, DISPLAY=self.display)

    def run(self, *args):
        return subprocess.run(list(args), env=self.env, check=True, capture_output=True,
                              text=True, timeout=20).stdout

    def log(self):
        try:
            with open(os.path.join(self.folder, "Xorg.log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.folder, ignore_errors=True)


def paint_halves(xorg, folder):
    """The left half of the 3840-pixel desktop red, the right half blue: a 3840x1 bitmap, its
    left half set, tiled down the root window."""
    row = bytes([0xFF] * 240 + [0x00] * 240)
    path = os.path.join(folder, "halves.xbm")
    with open(path, "w") as f:
        f.write("#define halves_width 3840\n#define halves_height 1\n")
        f.write("static unsigned char halves_bits[] = {\n")
        f.write(",".join(f"0x{b:02x}" for b in row))
        f.write("};\n")
    xorg.run("xsetroot", "-bitmap", path, "-fg", "#ff0000", "-bg", "#0000ff")


@unittest.skipUnless(shutil.which("Xorg") and os.path.exists(DUMMY_DRIVER),
                     "Xorg with the dummy driver is needed (scripts/deps.sh installs it)")
@unittest.skipUnless(shutil.which("xrandr") and shutil.which("xsetroot") and
                     shutil.which("ffmpeg"), "xrandr, xsetroot and ffmpeg are needed")
class TwoMonitors(unittest.TestCase):
    def setUp(self):
        self.xorg = DummyXorg()
        self.addCleanup(self.xorg.stop)
        self.xorg.start()
        self.xorg.run("xrandr", "--fb", "3840x1080")
        for name, geometry, output in MONITORS:
            self.xorg.run("xrandr", "--setmonitor", name, geometry, output)
        self.assertIn("Monitors: 2", self.xorg.run("xrandr", "--listmonitors"))
        paint_halves(self.xorg, self.xorg.folder)

        self.host = HostProcess(pin=PIN, env={"DISPLAY": self.xorg.display})
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.client = zc.ZeltoClient()
        self.addCleanup(self.client.close)
        self.client.pair(zc.device_info(name="two monitors"), PIN)

    def stream_picture(self, stream_id, display_id):
        """streamStarted and the decoded first key frame of a stream of one display."""
        self.client.send_control("startStream", {"_0": {
            "streamID": stream_id, "target": {"display": {"id": display_id}},
            "config": {"maxDimension": 640, "maxFPS": 30, "codec": "h264", "quality": 0.5,
                       "showsCursor": False}}})
        started, record = None, None
        deadline = time.monotonic() + 20
        while True:
            frame_type, payload = self.client.recv_frame(max(0.1, deadline - time.monotonic()))
            if frame_type == zc.CONTROL:
                name, body = zc.decode_control(payload)
                if name == "streamStarted" and body["_0"]["streamID"] == stream_id:
                    started = body["_0"]
            elif frame_type == zc.VIDEO:
                packet = video_packet(payload)
                if packet[0] != stream_id:
                    continue
                if packet[1] & CODEC_CONFIG:
                    record = packet[3]
                elif packet[1] & KEYFRAME and record is not None and started is not None:
                    width, height = started["pixelWidth"], started["pixelHeight"]
                    return started, decode_first_picture(record, packet[3], width, height)

    def test_both_monitors_are_listed_and_each_streams_its_own_half(self):
        got, _ = self.client.collect(["hostState"], timeout=15)
        displays = got["hostState"]["_0"]["displays"]
        self.assertEqual(len(displays), 2, displays)
        self.assertEqual(len({d["id"] for d in displays}), 2, displays)
        self.assertEqual(sum(1 for d in displays if d["isMain"]), 1, displays)
        for d in displays:
            self.assertEqual((d["pixelWidth"], d["pixelHeight"]), (1920, 1080), d)

        rects, colours = [], []
        for stream_id, display in enumerate(displays, start=1):
            started, picture = self.stream_picture(stream_id, display["id"])
            self.assertEqual((started["pixelWidth"], started["pixelHeight"]), (640, 360))
            rects.append(started["contentRect"])
            width = started["pixelWidth"]
            probes = [pixel(picture, width, x, y) for x, y in ((320, 180), (160, 270), (480, 270))]
            colours.append("red" if all(is_colour(p, "red") for p in probes) else
                           "blue" if all(is_colour(p, "blue") for p in probes) else probes)
        # Each stream shows its own monitor: one the left (red) half at x 0, the other the right
        # (blue) half at x 1920.
        by_x = sorted(zip(rects, colours), key=lambda rc: rc[0][0][0])
        self.assertEqual(by_x, [([[0, 0], [1920, 1080]], "red"),
                                ([[1920, 0], [1920, 1080]], "blue")])


if __name__ == "__main__":
    unittest.main()
