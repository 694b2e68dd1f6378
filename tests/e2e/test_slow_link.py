"""A display stream through a link slower than the picture needs: a window of noise (squares of
random colours repainted about 60 times a second) fills the screen, and the client watches it
through a pacing proxy of 4 Mbit/s with 20 ms each way (tests/e2e/pacing_link.py), asking for a
rate well above that. The host must keep the picture's age at the client bounded (it skips
pictures and lowers its rate while the link holds bytes unsent) instead of letting the link's
queue, and with it the delay, grow; and a key frame asked for still comes.

Every video packet carries its capture time on the monotonic clock the test shares with the
host; a packet's age is the time it is read at the client less that.

Needs an X server ($DISPLAY) and zelto-x-app beside the host executable ($ZELTO_X_APP
overrides); skips without them.
"""

import os
import subprocess
import threading
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess
from pacing_link import PacingLink
from private_desktop import app_binary
from stream_decoding import CODEC_CONFIG, KEYFRAME, video_packet

PIN = "123456"
STREAM = 7
LINK_RATE = 4_000_000
WATCH_SECONDS = 12.0
SETTLE_SECONDS = 5.0
# Without pacing the age grows by more than a second every second on this link; paced it stays
# near a tenth of that. A bound far from both.
MAX_AGE_P95 = 1.5


def monotonic_micros():
    return time.monotonic_ns() // 1000


@unittest.skipUnless(os.environ.get("DISPLAY"), "no X display (DISPLAY is not set)")
class SlowLink(unittest.TestCase):
    def setUp(self):
        self.host = HostProcess(pin=PIN)
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.link = PacingLink(zc.DEFAULT_PORT, LINK_RATE, 0.02)
        self.addCleanup(self.link.close)
        self.client = zc.ZeltoClient(port=self.link.port, timeout=30)
        self.addCleanup(self.client.close)
        self.client.pair(zc.device_info(name="slow link"), PIN, timeout=30)
        got, _ = self.client.collect(["hostState"], timeout=30)
        self.main = next(d for d in got["hostState"]["_0"]["displays"] if d["isMain"])
        width, height = self.main["pixelWidth"], self.main["pixelHeight"]
        self.noise = subprocess.Popen(
            [app_binary(), "--class", "ZeltoNoise", "--title", "Noise", "--noise", "4000",
             "--window", f"{width}x{height}+0+0:000000"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(self.stop_noise)
        line = self.noise.stdout.readline().decode()
        self.assertTrue(line.startswith("ready"), line)

    def stop_noise(self):
        self.noise.stdin.close()
        try:
            self.noise.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.noise.kill()
            self.noise.wait()

    def video(self, until):
        """(flags, age in seconds) of the stream's video packets up to the monotonic `until`;
        an error from the host fails the test."""
        while time.monotonic() < until:
            try:
                frame_type, payload = self.client.recv_frame(max(0.05, until - time.monotonic()))
            except TimeoutError:
                continue
            if frame_type == zc.CONTROL:
                name, body = zc.decode_control(payload)
                self.assertNotEqual(name, "error", body)
            elif frame_type == zc.VIDEO:
                stream, flags, pts, _ = video_packet(payload)
                if stream == STREAM:
                    yield flags, (monotonic_micros() - pts) / 1e6

    def test_picture_age_stays_bounded_and_key_frames_still_come(self):
        full = max(self.main["pixelWidth"], self.main["pixelHeight"])
        # Quality 1 at 60 frames a second asks for several times what the link carries.
        self.client.send_control("startStream", {"_0": {
            "streamID": STREAM, "target": {"display": {"id": self.main["id"]}},
            "config": {"maxDimension": min(full, 1280), "maxFPS": 60, "codec": "h264",
                       "quality": 1.0, "showsCursor": False}}})
        start = time.monotonic()
        late = []
        for flags, age in self.video(start + WATCH_SECONDS):
            if not flags & CODEC_CONFIG and time.monotonic() - start >= SETTLE_SECONDS:
                late.append(age)
        self.assertGreater(len(late), 5, "the stream stalled")
        late.sort()
        p95 = late[len(late) * 95 // 100]
        print(f"\n  picture age from {SETTLE_SECONDS:g} s on: median {late[len(late) // 2]:.3f} s, "
              f"p95 {p95:.3f} s, max {late[-1]:.3f} s, {len(late)} packets", flush=True)
        self.assertLess(p95, MAX_AGE_P95,
                        f"picture age p95 {p95:.2f} s, max {late[-1]:.2f} s over "
                        f"{len(late)} packets after {SETTLE_SECONDS:g} s")

        self.client.send_control("requestKeyframe", {"streamID": STREAM})
        deadline = time.monotonic() + 30
        self.assertTrue(any(flags & KEYFRAME for flags, _ in self.video(deadline)),
                        "no key frame within 30 s of asking")

    def test_a_fast_watcher_keeps_its_picture_rate_beside_a_slow_one(self):
        """A second watcher of the same display on a fast link, with the same settings (so the
        two share one encoder until the slow link falls behind): its picture rate beside the slow
        watcher stays near its rate alone, measured in the same run. The slow watcher, on an
        encoder of its own capped to its link, gets small pictures near the same rate; left on
        the shared encoder it would get its large ones, fewer than half as many.

        Both ask for 15 pictures a second: the two encoders of noise this takes beside each other
        fit on two cores, so the rates compare the pacing and not the processor (asked for 60,
        the sanitized host on a busy two-core machine made about 35 alone and 22 beside, one
        encoder's work against two). Dragged to the slow link's pace, the fast watcher would
        still fall to a few pictures a second."""
        full = max(self.main["pixelWidth"], self.main["pixelHeight"])
        settings = {"target": {"display": {"id": self.main["id"]}},
                    "config": {"maxDimension": min(full, 1280), "maxFPS": 15, "codec": "h264",
                               "quality": 1.0, "showsCursor": False}}
        fast = zc.ZeltoClient(timeout=30)
        self.addCleanup(fast.close)
        fast.pair(zc.device_info(name="fast link"), PIN, timeout=30)
        stop = threading.Event()
        arrivals = {"fast": [], "slow": []}

        def read(client, times):
            while not stop.is_set():
                try:
                    frame_type, payload = client.recv_frame(0.2)
                except TimeoutError:
                    continue
                except (OSError, EOFError, ConnectionError):
                    return
                if frame_type == zc.VIDEO:
                    stream, flags, _, _ = video_packet(payload)
                    if stream == STREAM and not flags & CODEC_CONFIG:
                        times.append(time.monotonic())

        readers = [threading.Thread(target=read, args=(fast, arrivals["fast"]), daemon=True),
                   threading.Thread(target=read, args=(self.client, arrivals["slow"]),
                                    daemon=True)]
        for reader in readers:
            reader.start()

        def stop_readers():
            stop.set()
            for reader in readers:
                reader.join(10)
        self.addCleanup(stop_readers)

        def rate(times, begin, end):
            return sum(1 for t in times if begin <= t < end) / (end - begin)

        fast.send_control("startStream", {"_0": dict(settings, streamID=STREAM)})
        alone_from = time.monotonic() + 2.0
        time.sleep(2.0 + 6.0)
        alone = rate(arrivals["fast"], alone_from, time.monotonic())
        self.client.send_control("startStream", {"_0": dict(settings, streamID=STREAM)})
        beside_from = time.monotonic() + SETTLE_SECONDS
        time.sleep(SETTLE_SECONDS + 6.0)
        now = time.monotonic()
        beside = rate(arrivals["fast"], beside_from, now)
        slow = rate(arrivals["slow"], beside_from, now)
        stop_readers()
        print(f"\n  fast watcher: {alone:.1f} pictures/s alone, {beside:.1f} beside the slow one; "
              f"slow watcher {slow:.1f}", flush=True)
        self.assertGreater(alone, 5, "the fast watcher's stream stalled")
        self.assertGreaterEqual(beside, 0.7 * alone,
                                f"the fast watcher fell from {alone:.1f} to {beside:.1f} "
                                "pictures/s beside the slow one")
        self.assertGreaterEqual(slow, 0.6 * beside,
                                f"the slow watcher got {slow:.1f} pictures/s beside the fast one's "
                                f"{beside:.1f}: it never got an encoder paced to its link")


if __name__ == "__main__":
    unittest.main()
