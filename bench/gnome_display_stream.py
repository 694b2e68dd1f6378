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
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import benchtable  # noqa: E402
from desktop_streams import GtkTestWindow  # noqa: E402
from display_measure import (PIN, ROUNDS, SECONDS, connect, figures,  # noqa: E402
                             latency_text, percentiles, rates, reference_window, run_host,
                             stamp_lines)
from host_harness import HostProcess  # noqa: E402

FPS = 60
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
        stamps, reader = stamp_lines(gst.stdout, lambda line: "last-message = chain" in line)
        try:
            return reference_window(gst, stamps, "gst-launch")
        finally:
            gst.kill()
            gst.wait()
            reader.join(5)
    finally:
        helper.stdin.close()
        helper.wait(10)


def measure():
    window = GtkTestWindow("zelto-gnome-bench-", ["bench", "--animate"])
    host = HostProcess(pin=PIN, env={"PIPEWIRE_RUNTIME_DIR": os.environ["XDG_RUNTIME_DIR"],
                                     "PULSE_SERVER": "unix:/nonexistent/zelto-no-sound"})
    try:
        client, display, reader = connect(host)
        gst_frames = gst_seconds = gst_cpu = 0
        latencies, host_seconds, host_cpu = [], 0.0, 0.0
        for round in range(ROUNDS):
            frames, seconds, cpu = run_gst()
            gst_frames += frames
            gst_seconds += seconds
            gst_cpu += cpu
            got, seconds, cpu = run_host(client, reader, host.proc.pid, round + 1, display, FPS)
            latencies += got
            host_seconds += seconds
            host_cpu += cpu
        client.close()
    finally:
        host.cleanup()
        window.close()

    gst_fps, gst_cpu = rates(gst_frames, gst_seconds, gst_cpu)
    fps, cpu = rates(len(latencies), host_seconds, host_cpu)
    median, p99 = percentiles(latencies)
    print(f"GNOME screen {display['pixelWidth']}x{display['pixelHeight']} redrawn every 8 ms, "
          f"H.264 ultrafast/zerolatency, {ROUNDS} rounds of {SECONDS:g} s each")
    print(figures("host:", fps, cpu, latency_text(median, p99)))
    print(figures("gst: ", gst_fps, gst_cpu, " (pipewiresrc ! videoconvert ! x264enc)"))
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
