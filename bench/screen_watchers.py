#!/usr/bin/env python3
"""The screen under the release host beyond one fast watcher, in one run (rounds of host and
reference interleaved, each ratio's min/median/max over the rounds):

  watchers:  zelto-x-painter keeps the whole 1920x1080 screen changing; one client watches the
             main display at maxFPS 60, then four clients watch it at once. Host CPU per second
             with four against one (target <= 1.5), and each of the four's frames per second
             against the one's (target >= 0.95).
  changes:   one watcher at maxFPS 60 of a screen where only an 8x16 rectangle changes (a typed
             character), against the whole screen changing: host CPU per frame (target <= 0.35).
             Then the character's painter stops: the last picture the watcher decodes (ffmpeg)
             against the X server's own pixels of the screen (ffmpeg x11grab), PSNR over the
             whole screen and over the character's 64x64 surroundings (target >= 40 dB).
  slow link: a client behind a pacing proxy of 10 Mbit/s with 20 ms each way
             (tests/e2e/pacing_link.py), the screen covered by 4,000 random 24x24 squares a frame
             at 60 frames a second (zelto-x-painter --squares), stream at full size, maxFPS 60,
             quality 0.5: capture -> client age p95 from 5 s on (target <= 150 ms), whether it
             grows (p95 of the last 15 s against 5-20 s, target <= 1.25), pictures a second
             (target >= 10). Then the link turns to 50 Mbit/s: seconds until the stream's rate
             over one second is back at 0.9 of its rate on a 50 Mbit/s link from the start (the
             reference, measured first; target <= 5 s).
  memory:    the host's RSS 30 s after its last stream ended against its RSS before the first
             (target <= +10 MB).

Every packet carries its capture time (CLOCK_MONOTONIC microseconds), which the client compares
with the same clock once the packet is read. Needs $ZELTO_HOST_BIN, $DISPLAY (scripts/bench.sh
starts Xvfb at 1920x1080) and zelto-x-painter built beside the benchmarks. The host binds its fixed
ports: run it in a network namespace of its own when other hosts may run.
$SCREEN_WATCHERS_PARTS (e.g. "changes" or "watchers,changes") runs only those parts.
"""

import os
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import benchtable  # noqa: E402
import zelto_client as zc  # noqa: E402
from display_measure import process_cpu  # noqa: E402
from display_stream import painter_binary, screen_size, stop  # noqa: E402
from frame_reader import FrameReader  # noqa: E402
from host_harness import HostProcess  # noqa: E402
from pacing_link import PacingLink  # noqa: E402
from stream_decoding import decode_last_picture, grab_screen, psnr  # noqa: E402

PIN = "123456"
ROUNDS = 3
WARM_UP = 1.0
SECONDS = 3.0
WATCHERS = 4
SLOW_SECONDS = 60.0
SETTLE = 5.0
CODEC_CONFIG = 0x02


def painter(*args):
    proc = subprocess.Popen([painter_binary(), *args], stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        proc.kill()
        raise SystemExit("zelto-x-painter did not start")
    return proc


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Watcher:
    """One paired client reading its stream on a thread of its own: (pts, arrival, size) of
    each video packet, arrival in monotonic microseconds once the packet is read whole."""

    def __init__(self, name, port=zc.DEFAULT_PORT):
        self.client = zc.ZeltoClient(port=port, timeout=60)
        self.client.pair(zc.device_info(name=name), PIN, timeout=60)
        got, _ = self.client.collect(["hostState"], timeout=60)
        self.display = next(d for d in got["hostState"]["_0"]["displays"] if d["isMain"])
        self.reader = FrameReader(self.client, timeout=120)
        self.lock = threading.Lock()
        self.packets = []
        self.stream = 0
        # While set: the stream's record and access units, (flags, data) as they came.
        self.keep = False
        self.kept = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                frame_type, payload = self.reader.frame()
                arrival = time.monotonic_ns() // 1000
                if frame_type == zc.VIDEO:
                    stream, flags, pts = struct.unpack_from("<IBQ", payload)
                    if stream == self.stream and self.keep:
                        with self.lock:
                            self.kept.append((flags, bytes(payload[13:])))
                    if stream == self.stream and not flags & CODEC_CONFIG:
                        with self.lock:
                            self.packets.append((pts, arrival, len(payload)))
                elif frame_type == zc.CONTROL:
                    name, body = zc.decode_control(bytes(payload))
                    if name == "error":
                        print(f"  the stream failed: {body}", flush=True)
        except (SystemExit, OSError):
            return

    def start(self, stream, fps=60, quality=0.5):
        self.stream = stream
        width = max(self.display["pixelWidth"], self.display["pixelHeight"])
        self.client.send_control("startStream", {"_0": {
            "streamID": stream, "target": {"display": {"id": self.display["id"]}},
            "config": {"maxDimension": width, "maxFPS": fps, "codec": "h264",
                       "quality": quality, "showsCursor": False}}})

    def stop(self):
        self.client.send_control("stopStream", {"streamID": self.stream})
        self.stream = 0

    def since(self, micros):
        with self.lock:
            return [p for p in self.packets if p[1] >= micros]

    def close(self):
        self.client.close()


def now_micros():
    return time.monotonic_ns() // 1000


def measure(pid, watchers, stream):
    """(CPU seconds per second, frames per second of each watcher) over SECONDS."""
    for w in watchers:
        w.start(stream)
    time.sleep(WARM_UP)
    cpu0, start = process_cpu(pid), now_micros()
    time.sleep(SECONDS)
    cpu, elapsed = process_cpu(pid) - cpu0, (now_micros() - start) / 1e6
    fps = [len([p for p in w.since(start) if p[1] < start + elapsed * 1e6]) / elapsed
           for w in watchers]
    for w in watchers:
        w.stop()
    time.sleep(0.3)
    return cpu / elapsed, fps


def spread(ratios):
    return f"min {min(ratios):.2f} / median {statistics.median(ratios):.2f} / max {max(ratios):.2f}"


def watchers_part(pid, watchers):
    proc = painter()
    cpu_ratios, fps_ratios, figures = [], [], []
    stream = 100
    try:
        for _ in range(ROUNDS):
            stream += 1
            one_cpu, one_fps = measure(pid, watchers[:1], stream)
            stream += 1
            all_cpu, all_fps = measure(pid, watchers, stream)
            cpu_ratios.append(all_cpu / one_cpu)
            fps_ratios.append(min(all_fps) / one_fps[0])
            figures.append((one_cpu, one_fps[0], all_cpu, all_fps))
    finally:
        stop(proc)
    for one_cpu, one_fps, all_cpu, all_fps in figures:
        print(f"  1 watcher: {one_fps:.1f} fps, CPU {one_cpu * 100:.0f}%;  {WATCHERS} watchers: "
              f"{', '.join(f'{f:.1f}' for f in all_fps)} fps, CPU {all_cpu * 100:.0f}%")
    cpu = statistics.median(cpu_ratios)
    fps = statistics.median(fps_ratios)
    benchmarks = [
        (f"{WATCHERS} watchers' host CPU ({spread(cpu_ratios)})", "1 watcher", cpu, "<= 1.5",
         cpu <= 1.5),
        (f"{WATCHERS} watchers' slowest fps ({spread(fps_ratios)})", "1 watcher", fps, ">= 0.95",
         fps >= 0.95),
    ]
    for row in benchmarks:
        benchtable.row(*row)


def changes_part(pid, watcher, width, height):
    ratios = []
    stream = 200
    cell = ["--rect", f"8x16+{width // 2}+{height // 2}"]
    for _ in range(ROUNDS):
        per_frame = []
        for args in (cell, []):
            proc = painter(*args)
            try:
                stream += 1
                cpu, fps = measure(pid, [watcher], stream)
            finally:
                stop(proc)
            per_frame.append(cpu * 1000 / max(fps[0], 1e-9))
        print(f"  8x16 changed: {per_frame[0]:.2f} ms CPU/frame; whole screen: "
              f"{per_frame[1]:.2f} ms CPU/frame")
        ratios.append(per_frame[0] / per_frame[1])
    ratio = statistics.median(ratios)
    benchtable.row(f"one typed character's CPU/frame ({spread(ratios)})", "whole screen changed",
                   ratio, "<= 0.35", ratio <= 0.35)
    whole, around = typed_picture_psnr(watcher, width, height, cell)
    print(f"  after the character changes: PSNR {whole:.1f} dB (screen), {around:.1f} dB "
          f"(around the character)")
    worst = min(whole, around)
    benchtable.row(f"typed character's decoded picture: PSNR {worst:.1f} dB", "the X server's "
                   "pixels", worst / 40, ">= 40 dB", worst >= 40)


def typed_picture_psnr(watcher, width, height, cell):
    """(PSNR of the whole screen, PSNR of the 64x64 around the cell) of the last picture the
    watcher decodes once the cell's painter stops, against the screen's pixels then."""
    proc = painter(*cell)
    try:
        with watcher.lock:
            watcher.kept = []
        watcher.keep = True
        watcher.start(250)
        time.sleep(WARM_UP + 1.0)
    finally:
        stop(proc)
    # The screen is still from here on: the stream goes quiet once its last picture is out.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        seen = len(watcher.kept)
        time.sleep(0.5)
        if len(watcher.kept) == seen:
            break
    screen = grab_screen(width, height)
    watcher.keep = False
    watcher.stop()
    with watcher.lock:
        kept, watcher.kept = watcher.kept, []
    record = next(data for flags, data in kept if flags & CODEC_CONFIG)
    first_key = next(n for n, (flags, _) in enumerate(kept) if flags & 0x01)
    units = [data for flags, data in kept[first_key:] if not flags & CODEC_CONFIG]
    decoded = decode_last_picture(record, units, width, height)
    x, y = width // 2, height // 2
    crop = (max(0, x - 28), max(0, y - 24), 64, 64)
    return psnr(decoded, screen, width, height), psnr(decoded, screen, width, height, crop)


def bitrate_windows(packets, start, end):
    """Bits per second over each second from `start` to `end` (monotonic microseconds)."""
    rates = []
    t = start
    while t + 1e6 <= end:
        rates.append(sum(p[2] for p in packets if t <= p[1] < t + 1e6) * 8)
        t += 250_000
    return rates


def slow_link_part():
    proc = painter("--squares", "4000")
    link = PacingLink(zc.DEFAULT_PORT, 50_000_000, 0.02)
    watcher = None
    try:
        watcher = Watcher("slow link", port=link.port)
        # The reference: the stream's own rate where the link carries it.
        watcher.start(301)
        time.sleep(2.0)
        start = now_micros()
        time.sleep(6.0)
        reference = statistics.median(bitrate_windows(watcher.since(start), start, now_micros()))
        watcher.stop()
        time.sleep(1.0)

        link.rate = 10_000_000
        watcher.start(302)
        start = now_micros()
        time.sleep(SLOW_SECONDS)
        switch = now_micros()
        link.rate = 50_000_000
        time.sleep(10.0)
        packets = watcher.since(start)
        watcher.stop()
    finally:
        stop(proc)
        if watcher:
            watcher.close()
        link.close()

    def ages(lo, hi):
        got = sorted((a - p) / 1000 for p, a, _ in packets if start + lo * 1e6 <= a < start + hi * 1e6)
        return got

    settled = ages(SETTLE, SLOW_SECONDS)
    p95 = settled[len(settled) * 95 // 100] if settled else float("inf")
    early = ages(SETTLE, SETTLE + 15)
    late = ages(SLOW_SECONDS - 15, SLOW_SECONDS)
    growth = (late[len(late) * 95 // 100] / early[len(early) * 95 // 100]) if early and late else 0
    fps = len(settled) / (SLOW_SECONDS - SETTLE)
    recovered = None
    t = switch
    while t + 1e6 <= switch + 10e6:
        if sum(p[2] for p in packets if t <= p[1] < t + 1e6) * 8 >= 0.9 * reference:
            recovered = (t + 1e6 - switch) / 1e6
            break
        t += 100_000
    print(f"  10 Mbit/s: age median {statistics.median(settled):.0f} ms, p95 {p95:.0f} ms, "
          f"max {settled[-1]:.0f} ms from {SETTLE:g} s on, {fps:.1f} pictures/s; "
          f"50 Mbit/s reference {reference / 1e6:.1f} Mbit/s, back after "
          f"{'never' if recovered is None else f'{recovered:.1f} s'}")
    benchtable.row(f"slow link: age p95 {p95:.0f} ms", "150 ms target", p95 / 150, "<= 150 ms",
                   p95 <= 150)
    benchtable.row("slow link: age p95 last 15 s", "5-20 s", growth, "<= 1.25 (no growth)",
                   0 < growth <= 1.25)
    benchtable.row(f"slow link: {fps:.1f} pictures/s", "10/s target", fps / 10, ">= 10/s",
                   fps >= 10)
    benchtable.row(f"link to 50 Mbit/s: rate back in "
                   f"{'never' if recovered is None else f'{recovered:.1f} s'}",
                   f"{reference / 1e6:.1f} Mbit/s", (recovered or 99) / 5, "<= 5 s",
                   recovered is not None and recovered <= 5)


def main():
    if not os.environ.get("DISPLAY"):
        print("screen_watchers: skipped (no X display)")
        return 0
    if not os.environ.get("ZELTO_HOST_BIN"):
        raise SystemExit("ZELTO_HOST_BIN is not set")
    width, height = screen_size()
    host = HostProcess(pin=PIN)
    try:
        host.start()
        pid = host.proc.pid
        watchers = [Watcher(f"watcher {n}") for n in range(WATCHERS)]
        time.sleep(2.0)
        idle = rss_mb(pid)
        parts = os.environ.get("SCREEN_WATCHERS_PARTS", "watchers,changes,slow,memory")
        parts = set(parts.split(","))
        if "watchers" in parts:
            watchers_part(pid, watchers)
        if "changes" in parts:
            changes_part(pid, watchers[0], width, height)
        if "slow" in parts:
            slow_link_part()
        if "memory" in parts:
            # The last stream has ended: the memory should follow.
            time.sleep(30.0)
            after = rss_mb(pid)
        for w in watchers:
            w.close()
    finally:
        host.cleanup()
    if "memory" in parts:
        print(f"  RSS {idle:.0f} MB before the first stream, {after:.0f} MB 30 s after the last")
        benchtable.row(f"RSS 30 s after streams: {after:.0f} MB", f"idle {idle:.0f} MB",
                       after / idle if idle else 0.0, "<= idle + 10 MB", after <= idle + 10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
