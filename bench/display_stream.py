#!/usr/bin/env python3
"""The screen through the real host against ffmpeg on the same display, in one run.

zelto-x-painter keeps the whole 1920x1080 screen changing (several times per 120 Hz tick). Then,
in three rounds of 3 s each, one after the other (so both meet the same load of a shared machine;
the figures are totals over the rounds):
  ffmpeg: `ffmpeg -f x11grab -framerate 120 -video_size WxH -i $DISPLAY -c:v libx264
          -preset ultrafast -tune zerolatency -pix_fmt yuv420p -f null -`: frames per second and
          CPU per frame of the child (its rusage);
  host:   the release zelto-host streams the main display to a paired client on loopback that asks
          for maxFPS 120 at full size (H.264): video packets per second that reach the client, the
          host process's CPU per packet (user + system time of all its threads, from /proc), and
          capture -> client latency: every packet carries its capture time (CLOCK_MONOTONIC, in
          microseconds), taken as the host grabs the screen; the client reads the same clock once
          the packet's last byte is read from the socket. Median and 99th percentile.
Then the painter stops, and a new stream of the unchanged screen is watched for 3 s after its
first key frame: the video packets it sends (target 0).

Targets: host fps >= 0.95 x ffmpeg's, CPU per frame <= 0.7 x ffmpeg's, latency median <= 8 ms and
p99 <= 16 ms. Needs $ZELTO_HOST_BIN, $DISPLAY (scripts/bench.sh starts Xvfb at 1920x1080),
ffmpeg on PATH and zelto-x-painter (built beside the benchmarks). The host binds its fixed ports:
run it in a network namespace of its own when other hosts may run.
"""

import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import benchtable  # noqa: E402
from display_measure import (CODEC_CONFIG, KEYFRAME, PIN, ROUNDS, SECONDS,  # noqa: E402
                             connect, figures, latency_text, percentiles, rates, run_host,
                             start_stream)
from host_harness import HostProcess  # noqa: E402

IDLE_SECONDS = 3.0
FPS = 120


def painter_binary():
    path = os.environ.get("ZELTO_X_PAINTER", "")
    if not path:
        path = os.path.join(os.path.dirname(os.environ["ZELTO_HOST_BIN"]), "bench",
                            "zelto-x-painter")
    if not os.access(path, os.X_OK):
        raise SystemExit(f"zelto-x-painter is not built ({path})")
    return path


def start_painter():
    proc = subprocess.Popen([painter_binary()], stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        proc.kill()
        raise SystemExit("zelto-x-painter did not start")
    return proc


def stop(proc):
    proc.kill()
    proc.wait()


def screen_size():
    out = subprocess.run(["xdpyinfo"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if "dimensions:" in line:
            w, h = line.split()[1].split("x")
            return int(w), int(h)
    raise SystemExit("xdpyinfo gave no screen size")


def run_ffmpeg(width, height):
    """(frames, CPU seconds) of ffmpeg encoding the display for SECONDS."""
    proc = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-v", "error", "-progress", "pipe:1", "-f", "x11grab",
         "-framerate", "120", "-video_size", f"{width}x{height}", "-i", os.environ["DISPLAY"],
         "-t", f"{SECONDS:g}", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
         "-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-f", "null", "-"],
        stdout=subprocess.PIPE, text=True)
    progress = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    frames = 0
    for line in progress.splitlines():
        if line.startswith("frame="):
            frames = int(line[6:])
    if proc.returncode != 0 or frames == 0:
        raise SystemExit(f"ffmpeg failed ({proc.returncode}, {frames} frames)")
    return frames, usage.ru_utime + usage.ru_stime


def idle_packets(reader):
    """Video packets of an unchanged screen after its first key frame, over IDLE_SECONDS."""
    seen_key = False
    after = 0
    deadline = time.monotonic() + 15
    for flags, _, _ in reader.video(deadline):
        if flags & KEYFRAME:
            seen_key = True
            deadline = time.monotonic() + IDLE_SECONDS
            break
    if not seen_key:
        raise SystemExit("no key frame of the unchanged screen")
    for flags, _, _ in reader.video(deadline):
        if not flags & CODEC_CONFIG:
            after += 1
    return after


def main():
    if not os.environ.get("DISPLAY"):
        print("display_stream: skipped (no X display)")
        return 0
    if not os.environ.get("ZELTO_HOST_BIN"):
        raise SystemExit("ZELTO_HOST_BIN is not set")
    width, height = screen_size()
    painter = start_painter()
    host = HostProcess(pin=PIN)
    try:
        client, display, reader = connect(host)
        ffmpeg_frames = ffmpeg_cpu = 0
        latencies, host_seconds, host_cpu = [], 0.0, 0.0
        for round in range(ROUNDS):
            frames, cpu = run_ffmpeg(width, height)
            ffmpeg_frames += frames
            ffmpeg_cpu += cpu
            got, seconds, cpu = run_host(client, reader, host.proc.pid, round + 1, display, FPS,
                                         max(width, height))
            latencies += got
            host_seconds += seconds
            host_cpu += cpu
        stop(painter)
        painter = None
        # The painter waited for a round trip after every step, so at most one step was in
        # flight when it was killed; a round trip of our own lets the server finish with it.
        screen_size()
        start_stream(client, ROUNDS + 1, display, FPS, max(width, height))
        idle = idle_packets(reader)
        client.close()
    finally:
        if painter:
            stop(painter)
        host.cleanup()

    ffmpeg_fps, ffmpeg_cpu = rates(ffmpeg_frames, ROUNDS * SECONDS, ffmpeg_cpu)
    fps, cpu = rates(len(latencies), host_seconds, host_cpu)
    median, p99 = percentiles(latencies)
    print(f"screen {width}x{height} changing every frame, H.264 4:2:0 ultrafast/zerolatency, "
          f"{ROUNDS} rounds of {SECONDS:g} s each")
    print(figures("host:  ", fps, cpu, latency_text(median, p99) +
                  " (capture time carried in each packet)"))
    print(figures("ffmpeg:", ffmpeg_fps, ffmpeg_cpu, " (x11grab -framerate 120)"))
    print(f"  unchanged screen: {idle} video packets in {IDLE_SECONDS:g} s after the key frame")
    benchmarks = [
        (f"display fps: host {fps:.1f}", f"ffmpeg {ffmpeg_fps:.1f}", fps / ffmpeg_fps, ">= 0.95",
         fps / ffmpeg_fps >= 0.95),
        (f"display CPU/frame: host {cpu:.2f} ms", f"ffmpeg {ffmpeg_cpu:.2f} ms", cpu / ffmpeg_cpu,
         "<= 0.7", cpu / ffmpeg_cpu <= 0.7),
        (f"capture->client median {median:.1f} ms", "8 ms target", median / 8, "<= 8 ms",
         median <= 8),
        (f"capture->client p99 {p99:.1f} ms", "16 ms target", p99 / 16, "<= 16 ms", p99 <= 16),
        (f"unchanged screen: {idle} packets in {IDLE_SECONDS:g} s", "0 packets", float(idle), "0",
         idle == 0),
    ]
    for measure, reference, ratio, target, met in benchmarks:
        benchtable.row(measure, reference, ratio, target, met)
    return 0


if __name__ == "__main__":
    sys.exit(main())
