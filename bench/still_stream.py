#!/usr/bin/env python3
"""What a stream of a still screen costs the release host, in one run.

A paired client on loopback, H.264 streams of the main display at maxFPS 60 and full size. In
ROUNDS rounds, one after the other (so all meet the same load of a shared machine; the figures are
totals over the rounds), each measured for SECONDS from SETTLE seconds after the stream's first
key frame:
  idle:      no stream: the host's CPU (user + system time of its threads);
  still:     a stream of the unchanged screen (nothing is sent): its CPU against the idle host's
             (target <= 2). A capture or watcher that wakes while nothing changes shows here.
  a caret:   a 2x16 caret blinking twice a second (zelto-x-painter --rect 2x16+X+Y --every 500),
             the rest of the screen still, as a desktop with a text field waiting for input:
             the stream's CPU when the capture tells of each change (the cursor not drawn),
             against the same stream looking for changes at every frame tick (the cursor drawn:
             the pointer moves without damage, so the capture cannot tell). Being told must cost
             well under looking 60 times a second (target <= 0.75); a watcher that keeps waking
             between a change and the look that takes it costs more than the looks themselves.
Needs $ZELTO_HOST_BIN, $DISPLAY (scripts/bench.sh starts Xvfb at 1920x1080) and zelto-x-painter
built beside the benchmarks. The host binds its fixed ports: run it in a network namespace of its
own when other hosts may run.
"""

import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import benchtable  # noqa: E402
from display_measure import CODEC_CONFIG, KEYFRAME, PIN, connect  # noqa: E402
from display_stream import painter_binary, screen_size, stop  # noqa: E402
from host_harness import HostProcess  # noqa: E402

ROUNDS = 3
SECONDS = 8.0
SETTLE = 2.0
FPS = 60
STILL_TARGET = 2
BLINK_TARGET = 0.75
BLINK_MS = 500


def thread_cpu_ns(pid):
    """{thread id: nanoseconds on a CPU} of the process's threads now (the scheduler's own count,
    finer than the clock ticks of /proc/<pid>/stat)."""
    times = {}
    folder = f"/proc/{pid}/task"
    for tid in os.listdir(folder):
        try:
            with open(f"{folder}/{tid}/schedstat") as f:
                times[tid] = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return times


def cpu_over(pid, reader, seconds):
    """(CPU seconds of the host over `seconds`, video packets that came meanwhile). A thread that
    started meanwhile counts from zero; one that ended counts up to its last look."""
    before = thread_cpu_ns(pid)
    packets = 0
    last = dict(before)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for flags, _, _ in reader.video(min(deadline, time.monotonic() + 0.5)):
            if not flags & CODEC_CONFIG:
                packets += 1
        last.update(thread_cpu_ns(pid))
    used = sum(ns - before.get(tid, 0) for tid, ns in last.items())
    return used / 1e9, packets


def key_frame(reader):
    deadline = time.monotonic() + 20
    for flags, _, _ in reader.video(deadline):
        if flags & KEYFRAME:
            return
    raise SystemExit("no key frame of the still screen")


def caret(width, height, every_ms):
    """A 2x16 caret in the middle of the screen, a new colour every `every_ms` milliseconds."""
    proc = subprocess.Popen([painter_binary(), "--rect", f"2x16+{width // 2}+{height // 2}",
                             "--every", str(every_ms)], stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        proc.kill()
        raise SystemExit("zelto-x-painter did not start")
    return proc


class Totals:
    def __init__(self):
        self.cpu = 0.0
        self.packets = 0

    def add(self, measured):
        self.cpu += measured[0]
        self.packets += measured[1]


def streamed(client, reader, pid, stream, display, cursor=False):
    """(CPU seconds, packets) of a stream over SECONDS, from SETTLE after its key frame. With
    the cursor drawn in, the capture cannot tell of changes (the pointer moves without damage):
    the stream looks at every frame tick instead."""
    width = max(display["pixelWidth"], display["pixelHeight"])
    client.send_control("startStream", {"_0": {
        "streamID": stream, "target": {"display": {"id": display["id"]}},
        "config": {"maxDimension": width, "maxFPS": FPS, "codec": "h264", "quality": 0.5,
                   "showsCursor": cursor}}})
    key_frame(reader)
    cpu_over(pid, reader, SETTLE)
    measured = cpu_over(pid, reader, SECONDS)
    client.send_control("stopStream", {"streamID": stream})
    cpu_over(pid, reader, SETTLE)
    return measured


def main():
    if not os.environ.get("DISPLAY"):
        print("still_stream: skipped (no X display)")
        return 0
    if not os.environ.get("ZELTO_HOST_BIN"):
        raise SystemExit("ZELTO_HOST_BIN is not set")
    width, height = screen_size()
    host = HostProcess(pin=PIN)
    idle, still, blinking, ticking = Totals(), Totals(), Totals(), Totals()
    try:
        client, display, reader = connect(host)
        pid = host.proc.pid
        # The host's start-up work (the first state pushes, the tray) is over before the first
        # round.
        cpu_over(pid, reader, SETTLE)
        stream = 0
        for _ in range(ROUNDS):
            idle.add(cpu_over(pid, reader, SECONDS))
            stream += 1
            still.add(streamed(client, reader, pid, stream, display))
            painter = caret(width, height, BLINK_MS)
            try:
                for cursor, totals in ((False, blinking), (True, ticking)):
                    stream += 1
                    totals.add(streamed(client, reader, pid, stream, display, cursor))
            finally:
                stop(painter)
        client.close()
    finally:
        host.cleanup()

    seconds = ROUNDS * SECONDS
    idle_rate = idle.cpu / seconds
    still_rate = still.cpu / seconds
    still_ratio = still_rate / idle_rate if idle_rate > 0 else float("inf")
    blink_rate = blinking.cpu / seconds
    tick_rate = ticking.cpu / seconds
    blink_ratio = blink_rate / tick_rate if tick_rate > 0 else float("inf")
    print(f"still screen, {ROUNDS} rounds of {SECONDS:g} s each, H.264 at maxFPS {FPS}")
    print(f"  idle host:    {idle_rate * 1000:.2f} ms CPU per second")
    print(f"  still stream: {still_rate * 1000:.2f} ms CPU per second, {still.packets} packets")
    print(f"  a caret blinking every {BLINK_MS} ms, told by the capture: "
          f"{blink_rate * 1000:.2f} ms CPU per second, {blinking.packets} pictures")
    print(f"  the same, looked for at every tick (cursor drawn): "
          f"{tick_rate * 1000:.2f} ms CPU per second, {ticking.packets} pictures")
    benchtable.row(f"still stream CPU {still_rate * 1000:.2f} ms/s ({still.packets} packets)",
                   f"idle host {idle_rate * 1000:.2f} ms/s", still_ratio, f"<= {STILL_TARGET:g}",
                   still_ratio <= STILL_TARGET)
    benchtable.row(f"blinking caret, told: CPU {blink_rate * 1000:.2f} ms/s",
                   f"looked for every tick {tick_rate * 1000:.2f} ms/s", blink_ratio,
                   f"<= {BLINK_TARGET:g}", blink_ratio <= BLINK_TARGET)
    return 0


if __name__ == "__main__":
    sys.exit(main())
