"""Input injection through the whole host: a paired client streaming the display sends pointer
input frames over loopback, and a recording X client notes when each resulting event reaches it.

Reports
- latency: from the moment a pointer frame is handed to the socket until the recording client
  has read the motion event (median and 90th percentile), against the same measurement for a
  motion the recording client posts itself through XTEST (the direct path, no host in between);
  the target is a median under 1 ms;
- throughput: pointer frames injected per second in a burst, against the rate of the direct path.

Needs $ZELTO_HOST_BIN, an X server ($DISPLAY) and zelto-x-recorder (scripts/bench.sh provides all
three).
"""

import os
import statistics
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools"))

import benchtable  # noqa: E402
import zelto_client as zc  # noqa: E402
from host_harness import HostProcess  # noqa: E402
from test_input import HOVER, LEFT, pointer, start_display_stream  # noqa: E402
from x_recorder import XRecorder  # noqa: E402

PIN = "123456"
LATENCY_SAMPLES = 400
BURST = 5000


def motion_time(recorder, x, y):
    """The time stamp of the motion event to (x, y)."""
    while True:
        line = recorder.read_line()
        if line is None:
            raise AssertionError(f"no motion to {x},{y}")
        text, stamp = XRecorder.split_time(line)
        fields = text.split()
        if fields[:3] == ["motion", str(x), str(y)]:
            return stamp


def direct_latency(recorder, x, y):
    recorder.proc.stdin.write(f"fake 1 {x} {y}\n".encode())
    start = None
    seen = None
    while start is None or seen is None:
        line = recorder.read_line()
        if line is None:
            raise AssertionError("the recorder did not post")
        text, stamp = XRecorder.split_time(line)
        if text == "fake":
            start = stamp
        elif text.split()[:3] == ["motion", str(x), str(y)]:
            seen = stamp
    return seen - start


def report(name, values_ns):
    values = sorted(values_ns)
    median = statistics.median(values) / 1e6
    p90 = values[int(len(values) * 0.9)] / 1e6
    print(f"{name:<34} median {median:8.3f} ms   p90 {p90:8.3f} ms")
    return median


def main():
    if not os.environ.get("DISPLAY"):
        print("input_injection: skipped (no X display)")
        return 0
    try:
        recorder = XRecorder()
    except unittest.SkipTest as e:
        print(f"input_injection: skipped ({e})")
        return 0
    host = HostProcess(pin=PIN)
    try:
        host.start()
        client = zc.ZeltoClient()
        client.pair(zc.device_info(name="bench"), PIN)
        (ox, oy), (w, h) = start_display_stream(client)

        # Every point lies in the right half of the screen: a host without a tray shows its
        # panel at the top left, over the recorder, and motions under it would never reach the
        # recorder.
        def at(fx, fy):
            return round(ox + w * fx), round(oy + h * fy)

        # Latency, one frame at a time, alternating between two columns so every frame moves.
        host_ns, direct_ns = [], []
        direct_x, direct_y = at(0.8, 0.8)
        for i in range(LATENCY_SAMPLES):
            fx = 0.625 if i % 2 else 0.875
            x, y = at(fx, 0.5)
            start = time.monotonic_ns()
            client.send_frame(zc.INPUT, pointer(HOVER, LEFT, fx, 0.5))
            host_ns.append(motion_time(recorder, x, y) - start)
            direct_ns.append(direct_latency(recorder, direct_x + i % 2, direct_y))
        host_median = report("host: frame sent -> X event read", host_ns)
        direct_median = report("direct XTEST post -> X event read", direct_ns)
        print(f"latency ratio host/direct: {host_median / direct_median:.2f}   "
              f"host median {'meets' if host_median < 1.0 else 'MISSES'} the 1 ms target")

        # Throughput: a burst of frames, until the last one's event has been read.
        start = time.monotonic_ns()
        for i in range(BURST):
            client.send_frame(zc.INPUT, pointer(HOVER, LEFT, 0.625 + 0.125 * (i % 2), 0.25))
        client.send_frame(zc.INPUT, pointer(HOVER, LEFT, 0.75, 0.75))
        end = motion_time(recorder, *at(0.75, 0.75))
        host_rate = (BURST + 1) / ((end - start) / 1e9)
        recorder.proc.stdin.write(f"fake {BURST} {direct_x} {direct_y}\n".encode())
        last_x, last_y = at(0.9, 0.9)
        recorder.proc.stdin.write(f"fake 1 {last_x} {last_y}\n".encode())
        first = None
        while True:
            text, stamp = XRecorder.split_time(recorder.read_line())
            if text == "fake" and first is None:
                first = stamp
            if text.split()[:3] == ["motion", str(last_x), str(last_y)]:
                break
        direct_rate = (BURST + 1) / ((stamp - first) / 1e9)
        print(f"throughput: host {host_rate:10.0f} frames/s   direct {direct_rate:10.0f} events/s"
              f"   ratio {host_rate / direct_rate:.2f}")
        benchtable.row(f"input latency median: host {host_median:.3f} ms",
                       f"direct XTEST {direct_median:.3f} ms", host_median / direct_median,
                       "host < 1 ms", host_median < 1.0)
        benchtable.row(f"input burst: host {host_rate:.0f} frames/s",
                       f"direct XTEST {direct_rate:.0f} events/s", host_rate / direct_rate, "-",
                       None)
        client.close()
    finally:
        host.cleanup()
        recorder.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
