"""The measuring loop the display benchmarks share: the release host streams a display to a paired
client on loopback, and the client counts the video packets that reach it, the host process's CPU
per packet (user + system time of all its threads, from /proc) and capture -> client latency
(every packet carries the CLOCK_MONOTONIC time of its picture, in microseconds; the client reads
the same clock once the packet's last byte is read from the socket). The reference a benchmark
sets against it is timed over the same window: `reference_window`.

    client, display, reader = connect(host)
    latencies, seconds, cpu = run_host(client, reader, host.proc.pid, 1, display, fps=60)
"""

import os
import select
import statistics
import struct
import threading
import time

import zelto_client as zc
from frame_reader import FrameReader

PIN = "123456"
SECONDS = 3.0
ROUNDS = 3
WARM_UP = 1.0
# A reference's first frame on a busy machine.
PATIENCE = 20.0
KEYFRAME = 0x01
CODEC_CONFIG = 0x02
TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """User + system seconds of a process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class VideoReader(FrameReader):
    """Frames from the client's socket, each read whole before it is time-stamped."""

    def __init__(self, client):
        super().__init__(client, timeout=10)

    def video(self, until):
        """(flags, pts, arrival in monotonic microseconds) of the video packets up to the
        monotonic time `until`; an error from the host ends the benchmark."""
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


def main_display(client):
    """The main display of the host's first hostState."""
    got, _ = client.collect(["hostState"], timeout=15)
    return next(d for d in got["hostState"]["_0"]["displays"] if d["isMain"])


def connect(host):
    """Starts `host` (a HostProcess) and pairs a client with it: (the client, the main display,
    a VideoReader of the client's socket)."""
    host.start()
    client = zc.ZeltoClient(timeout=30)
    client.pair(zc.device_info(name="bench"), PIN)
    display = main_display(client)
    return client, display, VideoReader(client)


def start_stream(client, stream_id, display, fps, max_dimension=None):
    """An H.264 stream of `display` (a hostState display), at its full size unless
    `max_dimension` says otherwise, cursor hidden."""
    if max_dimension is None:
        max_dimension = max(display["pixelWidth"], display["pixelHeight"])
    client.send_control("startStream", {"_0": {
        "streamID": stream_id, "target": {"display": {"id": display["id"]}},
        "config": {"maxDimension": max_dimension, "maxFPS": fps, "codec": "h264",
                   "quality": 0.5, "showsCursor": False}}})


def run_host(client, reader, pid, stream_id, display, fps, max_dimension=None):
    """(latencies in ms, seconds, CPU seconds of the host process `pid`) of one stream over
    SECONDS after the warm-up; the stream is stopped again."""
    start_stream(client, stream_id, display, fps, max_dimension)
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


def percentiles(latencies):
    """(median, 99th percentile) of `latencies`, which it sorts."""
    latencies.sort()
    return (statistics.median(latencies),
            latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)])


def rates(frames, seconds, cpu):
    """(frames per second, ms CPU per frame)."""
    return frames / seconds, cpu * 1000 / max(1, frames)


def figures(label, fps, cpu, rest=""):
    """One line of the printed figures: `label` then fps and ms CPU per frame."""
    return f"  {label} {fps:7.1f} fps  {cpu:6.2f} ms CPU/frame{rest}"


def latency_text(median, p99):
    return f"  capture->client median {median:.1f} ms, p99 {p99:.1f} ms"


def stamp_lines(lines, counts):
    """Starts a thread noting the monotonic time of each line of `lines` (an iterable a
    reference process writes, one line per encoded frame among others) that `counts` accepts;
    returns (the list of times it fills, the thread)."""
    stamps = []

    def read():
        for line in lines:
            if counts(line):
                stamps.append(time.monotonic())
    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return stamps, thread


def reference_window(proc, stamps, name):
    """(frames, seconds, CPU seconds) of the reference process `proc` over SECONDS after the
    warm-up that follows its first frame; `stamps` as from stamp_lines."""
    deadline = time.monotonic() + PATIENCE
    while not stamps and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    if not stamps:
        raise SystemExit(f"{name} encoded no frame (exit {proc.poll()})")
    time.sleep(WARM_UP)
    start = time.monotonic()
    cpu0 = process_cpu(proc.pid)
    time.sleep(SECONDS)
    cpu = process_cpu(proc.pid) - cpu0
    end = time.monotonic()
    return sum(1 for t in stamps if start <= t < end), end - start, cpu
