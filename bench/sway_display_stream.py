#!/usr/bin/env python3
"""The screen of a sway (wlroots) Wayland desktop through the real host against wf-recorder on the
same compositor, in one run.

A headless sway of the benchmark's own (scripts/with-own-sway.sh, one 1920x1080 output at 60 Hz,
run as an unprivileged account: sway refuses root) shows the GTK test window redrawn every 8 ms,
alone on the output and so covering all of it. Then, in three rounds of 3 s each, one after the
other (so both meet the same load of a shared machine):
  wf-recorder: `wf-recorder -o HEADLESS-1 -c libx264 -p preset=ultrafast -p tune=zerolatency
        -x yuv420p`, the recorder a sway user would pick, capturing through the same screencopy
        protocol (only damaged frames, as the host asks) and muxing to framecrc on a pipe: one line
        per encoded frame, which the benchmark timestamps as it arrives; frames per second and CPU
        per frame of the wf-recorder process (all its threads);
  host: the release zelto-host streams the display to a paired client on loopback that asks for
        maxFPS 60 at full size (H.264): video packets per second that reach the client, the host
        process's CPU per packet, and capture -> client latency (every packet carries the
        CLOCK_MONOTONIC time the host took its picture from the compositor, on the frame tick
        after the compositor had it ready, so the wait for that tick is not in it; the client
        reads the same clock once the packet's last byte is read). Median and 99th percentile.
Both are measured over the same 3 s window after a 1 s warm-up. Each ratio is taken within a
round and its min/median/max over the rounds reported, the targets applying to the medians; fps
and CPU per frame are also printed as totals over the rounds.

Targets: host fps >= 0.95 x wf-recorder's, CPU per frame <= 0.8 x wf-recorder's, latency median
<= 10 ms. Needs $ZELTO_HOST_BIN, sway, wf-recorder and Debian's /usr/bin/python3 with GTK (for the
test window); skips without them. Runs itself inside with-own-sway.sh when not already in a sway
session; as root it makes a throw-away account for that and removes it again.
"""

import json
import os
import pwd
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
PATIENCE = 20.0
CODEC_CONFIG = 0x02
TICKS = os.sysconf("SC_CLK_TCK")
SYSTEM_PYTHON = "/usr/bin/python3"
OUTPUT = "HEADLESS-1"
SIZE = "1920x1080"


def in_sway_session():
    return bool(os.environ.get("SWAYSOCK")) and subprocess.run(
        ["swaymsg", "-t", "get_version"], capture_output=True, timeout=10).returncode == 0


def process_cpu(pid):
    """User + system seconds of a process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def sway_window_pids():
    tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree", "-r"], capture_output=True,
                                     text=True, timeout=10, check=True).stdout)
    pids = []

    def walk(node):
        if node.get("pid"):
            pids.append(node["pid"])
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child)
    walk(tree)
    return pids


def run_recorder():
    """(frames, seconds, CPU seconds) of wf-recorder over SECONDS after the warm-up."""
    read_end, write_end = os.pipe()
    recorder = subprocess.Popen(
        ["wf-recorder", "-o", OUTPUT, "-c", "libx264", "-p", "preset=ultrafast",
         "-p", "tune=zerolatency", "-x", "yuv420p", "-m", "framecrc", "-f", f"pipe:{write_end}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        pass_fds=[write_end])
    os.close(write_end)
    stamps = []

    def read():
        with os.fdopen(read_end, "r") as lines:
            for line in lines:
                # framecrc: a header of comments, then one line per packet.
                if line.strip() and not line.startswith("#"):
                    stamps.append(time.monotonic())
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + PATIENCE
        while not stamps and time.monotonic() < deadline and recorder.poll() is None:
            time.sleep(0.05)
        if not stamps:
            raise SystemExit(f"wf-recorder encoded no frame (exit {recorder.poll()})")
        time.sleep(WARM_UP)
        start = time.monotonic()
        cpu0 = process_cpu(recorder.pid)
        time.sleep(SECONDS)
        cpu = process_cpu(recorder.pid) - cpu0
        end = time.monotonic()
    finally:
        recorder.kill()
        recorder.wait()
        reader.join(5)
    frames = sum(1 for t in stamps if start <= t < end)
    return frames, end - start, cpu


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
    folder = tempfile.mkdtemp(prefix="zelto-sway-bench-")
    window = subprocess.Popen([SYSTEM_PYTHON, os.path.join(ROOT, "tests", "e2e",
                                                           "gnome_test_window.py"),
                               os.path.join(folder, "events.log"), "bench", "--animate"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL,
                              env=dict(os.environ, GDK_BACKEND="wayland"))
    host = HostProcess(pin=PIN, env={
        "WAYLAND_DISPLAY": os.path.join(os.environ["XDG_RUNTIME_DIR"],
                                        os.environ["WAYLAND_DISPLAY"]),
        "PULSE_SERVER": "unix:/nonexistent/zelto-no-sound"})
    try:
        deadline = time.monotonic() + PATIENCE
        while window.pid not in sway_window_pids():
            if time.monotonic() > deadline or window.poll() is not None:
                raise SystemExit("the test window did not appear")
            time.sleep(0.05)
        host.start()
        client = zc.ZeltoClient(timeout=30)
        client.pair(zc.device_info(name="bench"), PIN)
        got, _ = client.collect(["hostState"], timeout=15)
        display = next(d for d in got["hostState"]["_0"]["displays"] if d["isMain"])
        reader = VideoReader(client)
        recorder_rounds, host_rounds, latencies = [], [], []
        for round in range(ROUNDS):
            recorder_rounds.append(run_recorder())
            got, seconds, cpu = run_host(client, reader, host.proc.pid, round + 1, display)
            latencies += got
            host_rounds.append((len(got), seconds, cpu))
        client.close()
    finally:
        host.cleanup()
        window.kill()
        window.wait()
        shutil.rmtree(folder, ignore_errors=True)

    def rates(rounds):
        """(fps, ms CPU per frame) of each round."""
        return [(frames / seconds, cpu * 1000 / max(1, frames)) for frames, seconds, cpu in rounds]

    def total(rounds):
        frames, seconds, cpu = (sum(r[i] for r in rounds) for i in range(3))
        return frames / seconds, cpu * 1000 / max(1, frames)
    rec, host_ = rates(recorder_rounds), rates(host_rounds)
    fps_ratio = spread([h[0] / r[0] for h, r in zip(host_, rec)])
    cpu_ratio = spread([h[1] / r[1] for h, r in zip(host_, rec)])
    rec_fps, rec_cpu = total(recorder_rounds)
    fps, cpu = total(host_rounds)
    latencies.sort()
    median = statistics.median(latencies)
    p99 = latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)]
    print(f"sway screen {display['pixelWidth']}x{display['pixelHeight']} redrawn every 8 ms, "
          f"H.264 ultrafast/zerolatency, {ROUNDS} rounds of {SECONDS:g} s each (totals)")
    print(f"  host:        {fps:7.1f} fps  {cpu:6.2f} ms CPU/frame  capture->client median "
          f"{median:.1f} ms, p99 {p99:.1f} ms")
    print(f"  wf-recorder: {rec_fps:7.1f} fps  {rec_cpu:6.2f} ms CPU/frame (libx264)")
    print("  ratio host/wf-recorder per round min/median/max: fps %.2f/%.2f/%.2f "
          "(target: median >= 0.95), CPU per frame %.2f/%.2f/%.2f (target: median <= 0.8)"
          % (fps_ratio + cpu_ratio))
    benchtable.row(f"sway display fps: host {fps:.1f} (ratio min/max {fps_ratio[0]:.2f}/"
                   f"{fps_ratio[2]:.2f})", f"wf-recorder {rec_fps:.1f}", fps_ratio[1], ">= 0.95",
                   fps_ratio[1] >= 0.95)
    benchtable.row(f"sway display CPU/frame: host {cpu:.2f} ms (ratio min/max {cpu_ratio[0]:.2f}/"
                   f"{cpu_ratio[2]:.2f})", f"wf-recorder {rec_cpu:.2f} ms", cpu_ratio[1], "<= 0.8",
                   cpu_ratio[1] <= 0.8)
    benchtable.row(f"sway capture->client median {median:.1f} ms", "10 ms target", median / 10,
                   "<= 10 ms", median <= 10)


def spread(values):
    """(min, median, max) of a list."""
    ordered = sorted(values)
    return ordered[0], statistics.median(ordered), ordered[-1]


def in_own_sway():
    """Runs this script again inside a headless sway of its own; as root, as a throw-away
    account whose rows reach the table through a file of its own."""
    script = os.path.join(ROOT, "scripts", "with-own-sway.sh")
    # By name: the account may not reach the caller's own interpreter.
    command = [script, "--output", SIZE, "--", "python3", os.path.abspath(__file__)]
    if os.getuid() != 0:
        return subprocess.run(command).returncode
    user = f"zeltoswaybench{os.getpid()}"
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                    user], check=True)
    rows = tempfile.NamedTemporaryFile(prefix="zelto-sway-bench-table-", delete=False)
    rows.close()
    try:
        entry = pwd.getpwnam(user)
        os.chown(rows.name, entry.pw_uid, entry.pw_gid)
        status = subprocess.run(command[:1] + ["--user", user] + command[1:],
                                env=dict(os.environ, ZELTO_BENCH_TABLE=rows.name)).returncode
        table = os.environ.get("ZELTO_BENCH_TABLE")
        if table:
            with open(rows.name, encoding="utf-8") as got, open(table, "a", encoding="utf-8") as f:
                f.write(got.read())
        return status
    finally:
        os.unlink(rows.name)
        subprocess.run(["userdel", user], check=False)


def main():
    if not os.environ.get("ZELTO_HOST_BIN"):
        raise SystemExit("ZELTO_HOST_BIN is not set")
    if in_sway_session():
        measure()
        return 0
    if os.environ.get("ZELTO_SWAY_INNER") or not shutil.which("sway") or \
            not shutil.which("wf-recorder"):
        print("sway_display_stream: skipped (no sway compositor or wf-recorder)")
        return 0
    return in_own_sway()


if __name__ == "__main__":
    sys.exit(main())
