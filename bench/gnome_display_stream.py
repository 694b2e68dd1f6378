#!/usr/bin/env python3
"""The screen of a GNOME Wayland desktop through the real host against GStreamer on the same
compositor, in one run.

A headless GNOME compositor of the benchmark's own (scripts/with-own-gnome.sh, one 1920x1080
monitor at 60 Hz) shows the GTK test window redrawn every 8 ms, full screen. Then, in three
rounds of 3 s each, one after the other (so both meet the same load of a shared machine; the
figures are totals over the rounds):
  gst:  a screen-cast session of its own on the compositor's ScreenCast service (RecordMonitor,
        cursor hidden), read by `gst-launch-1.0 pipewiresrc path=N ! videoconvert ! x264enc
        speed-preset=ultrafast tune=zerolatency ! fakesink`: encoded frames per second (an
        `identity` before the sink reports each one) and CPU per frame of the gst-launch process;
  host: the release zelto-host streams the display to a paired client on loopback that asks for
        maxFPS 60 at full size (H.264): video packets per second that reach the client, the host
        process's CPU per packet, and capture -> client latency (every packet carries the
        CLOCK_MONOTONIC time its picture arrived from PipeWire; the client reads the same clock
        once the packet's last byte is read). Median and 99th percentile.
Both are measured over the same 3 s window after a 1 s warm-up.

Targets: host fps >= 0.95 x gst's, CPU per frame <= 0.8 x gst's, latency median <= 10 ms.
Needs $ZELTO_HOST_BIN, mutter, pipewire, wireplumber, gst-launch-1.0 with the PipeWire plugin and
x264enc, and Debian's /usr/bin/python3 with GTK (for the test window and the session helper);
skips without a compositor. Runs itself inside with-own-gnome.sh when not already in a GNOME
session.
"""

import os
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import benchtable  # noqa: E402
import zelto_client as zc  # noqa: E402
from frame_reader import FrameReader  # noqa: E402
from host_harness import HostProcess  # noqa: E402

PIN = "123456"
SECONDS = 3.0
ROUNDS = 3
WARM_UP = 1.0
CODEC_CONFIG = 0x02
TICKS = os.sysconf("SC_CLK_TCK")
SYSTEM_PYTHON = "/usr/bin/python3"

# A screen-cast session of its own for the reference: prints the stream's PipeWire node, keeps
# the session until its standard input closes.
SESSION_HELPER = r"""
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
def call(path, iface, method, args=None):
    return bus.call_sync('org.gnome.Mutter.ScreenCast', path, iface, method, args, None, 0, 5000, None)
connector = bus.call_sync('org.gnome.Mutter.DisplayConfig', '/org/gnome/Mutter/DisplayConfig',
    'org.gnome.Mutter.DisplayConfig', 'GetCurrentState', None, None, 0, 5000, None).unpack()[1][0][0][0]
session = call('/org/gnome/Mutter/ScreenCast', 'org.gnome.Mutter.ScreenCast', 'CreateSession',
               GLib.Variant('(a{sv})', ({},))).unpack()[0]
stream = call(session, 'org.gnome.Mutter.ScreenCast.Session', 'RecordMonitor',
              GLib.Variant('(sa{sv})', (connector, {'cursor-mode': GLib.Variant('u', 0)}))).unpack()[0]
loop = GLib.MainLoop()
def added(conn, sender, path, iface, signal, params):
    print(params.unpack()[0], flush=True); loop.quit()
bus.signal_subscribe(None, 'org.gnome.Mutter.ScreenCast.Stream', 'PipeWireStreamAdded', stream, None, 0, added)
call(session, 'org.gnome.Mutter.ScreenCast.Session', 'Start')
GLib.timeout_add(10000, loop.quit); loop.run()
sys.stdin.read()
call(session, 'org.gnome.Mutter.ScreenCast.Session', 'Stop')
"""


def in_gnome_session():
    return os.environ.get("XDG_SESSION_TYPE") == "wayland" and subprocess.run(
        ["busctl", "--user", "status", "org.gnome.Mutter.ScreenCast"],
        capture_output=True, timeout=10).returncode == 0


def process_cpu(pid):
    """User + system seconds of a process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def run_gst():
    """(frames, seconds, CPU seconds) of gst-launch over SECONDS after the warm-up."""
    helper = subprocess.Popen([SYSTEM_PYTHON, "-c", SESSION_HELPER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        node = int(helper.stdout.readline())
        gst = subprocess.Popen(
            ["gst-launch-1.0", "-v", "pipewiresrc", f"path={node}", "!", "videoconvert", "!",
             "x264enc", "speed-preset=ultrafast", "tune=zerolatency", "!", "identity",
             "silent=false", "!", "fakesink"], stdout=subprocess.PIPE, text=True)
        stamps = []

        def read():
            for line in gst.stdout:
                if "last-message = chain" in line:
                    stamps.append(time.monotonic())
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = time.monotonic() + 20
        while not stamps and time.monotonic() < deadline:
            time.sleep(0.05)
        if not stamps:
            gst.kill()
            raise SystemExit("gst-launch encoded no frame")
        time.sleep(WARM_UP)
        start = time.monotonic()
        cpu0 = process_cpu(gst.pid)
        time.sleep(SECONDS)
        cpu = process_cpu(gst.pid) - cpu0
        end = time.monotonic()
        gst.kill()
        gst.wait()
        reader.join(5)
        frames = sum(1 for t in stamps if start <= t < end)
        return frames, end - start, cpu
    finally:
        helper.stdin.close()
        helper.wait(10)


class VideoReader(FrameReader):
    def __init__(self, client):
        super().__init__(client, timeout=10)

    def video(self, until):
        """(flags, pts, arrival) of the video packets up to the monotonic time `until`."""
        while time.monotonic() < until:
            if not self.pending and not self.leftover:
                ready, _, _ = select.select([self.sock], [], [],
                                            min(0.2, max(0, until - time.monotonic())))
                if not ready:
                    continue
            frame_type, payload = self.frame()
            arrival = time.monotonic_ns() // 1000
            if frame_type == zc.VIDEO:
                _, flags, pts = struct.unpack_from("<IBQ", payload)
                yield flags, pts, arrival
            elif frame_type == zc.CONTROL:
                name, body = zc.decode_control(bytes(payload))
                if name == "error":
                    raise SystemExit(f"the stream failed: {body}")


def run_host(client, reader, pid, stream_id, display):
    """(latencies in ms, seconds, CPU seconds) of one stream over SECONDS after the warm-up."""
    client.send_control("startStream", {"_0": {
        "streamID": stream_id, "target": {"display": {"id": display["id"]}},
        "config": {"maxDimension": max(display["pixelWidth"], display["pixelHeight"]),
                   "maxFPS": 60, "codec": "h264", "quality": 0.5, "showsCursor": False}}})
    for _ in reader.video(time.monotonic() + WARM_UP):
        pass
    latencies = []
    cpu0 = process_cpu(pid)
    start = time.monotonic()
    for flags, pts, arrival in reader.video(start + SECONDS):
        if not flags & CODEC_CONFIG:
            latencies.append((arrival - pts) / 1000)
    elapsed = time.monotonic() - start
    cpu = process_cpu(pid) - cpu0
    client.send_control("stopStream", {"streamID": stream_id})
    for _ in reader.video(time.monotonic() + 0.3):
        pass
    if not latencies:
        raise SystemExit("no video reached the client")
    return latencies, elapsed, cpu


def measure():
    folder = tempfile.mkdtemp(prefix="zelto-gnome-bench-")
    window = subprocess.Popen([SYSTEM_PYTHON, os.path.join(ROOT, "tests", "e2e",
                                                           "gnome_test_window.py"),
                               os.path.join(folder, "events.log"), "bench", "--animate"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    host = HostProcess(pin=PIN, env={"PIPEWIRE_RUNTIME_DIR": os.environ["XDG_RUNTIME_DIR"],
                                     "PULSE_SERVER": "unix:/nonexistent/zelto-no-sound"})
    try:
        host.start()
        client = zc.ZeltoClient(timeout=30)
        client.pair(zc.device_info(name="bench"), PIN)
        got, _ = client.collect(["hostState"], timeout=15)
        display = next(d for d in got["hostState"]["_0"]["displays"] if d["isMain"])
        reader = VideoReader(client)
        gst_frames = gst_seconds = gst_cpu = 0
        latencies, host_seconds, host_cpu = [], 0.0, 0.0
        for round in range(ROUNDS):
            frames, seconds, cpu = run_gst()
            gst_frames += frames
            gst_seconds += seconds
            gst_cpu += cpu
            got, seconds, cpu = run_host(client, reader, host.proc.pid, round + 1, display)
            latencies += got
            host_seconds += seconds
            host_cpu += cpu
        client.close()
    finally:
        host.cleanup()
        window.kill()
        window.wait()
        shutil.rmtree(folder, ignore_errors=True)

    gst_fps = gst_frames / gst_seconds
    gst_cpu = gst_cpu * 1000 / max(1, gst_frames)
    fps = len(latencies) / host_seconds
    cpu = host_cpu * 1000 / len(latencies)
    latencies.sort()
    median = statistics.median(latencies)
    p99 = latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)]
    print(f"GNOME screen {display['pixelWidth']}x{display['pixelHeight']} redrawn every 8 ms, "
          f"H.264 ultrafast/zerolatency, {ROUNDS} rounds of {SECONDS:g} s each")
    print(f"  host: {fps:7.1f} fps  {cpu:6.2f} ms CPU/frame  capture->client median "
          f"{median:.1f} ms, p99 {p99:.1f} ms")
    print(f"  gst:  {gst_fps:7.1f} fps  {gst_cpu:6.2f} ms CPU/frame (pipewiresrc ! videoconvert ! "
          f"x264enc)")
    benchmarks = [
        (f"GNOME display fps: host {fps:.1f}", f"gst {gst_fps:.1f}", fps / gst_fps, ">= 0.95",
         fps / gst_fps >= 0.95),
        (f"GNOME display CPU/frame: host {cpu:.2f} ms", f"gst {gst_cpu:.2f} ms", cpu / gst_cpu,
         "<= 0.8", cpu / gst_cpu <= 0.8),
        (f"GNOME capture->client median {median:.1f} ms", "10 ms target", median / 10,
         "<= 10 ms", median <= 10),
    ]
    for measure_, reference, ratio, target, met in benchmarks:
        benchtable.row(measure_, reference, ratio, target, met)


def main():
    if not os.environ.get("ZELTO_HOST_BIN"):
        raise SystemExit("ZELTO_HOST_BIN is not set")
    if in_gnome_session():
        measure()
        return 0
    script = os.path.join(ROOT, "scripts", "with-own-gnome.sh")
    if os.environ.get("ZELTO_GNOME_INNER") or not shutil.which("mutter") or \
            not shutil.which("gst-launch-1.0"):
        print("gnome_display_stream: skipped (no GNOME compositor or gst-launch-1.0)")
        return 0
    return subprocess.run([script, "--monitor", "1920x1080", "--", sys.executable,
                           os.path.abspath(__file__)]).returncode


if __name__ == "__main__":
    sys.exit(main())
