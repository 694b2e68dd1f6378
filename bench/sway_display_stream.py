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

import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import benchtable  # noqa: E402
from desktop_streams import GtkTestWindow, sway_windows, wayland_host_env  # noqa: E402
from display_measure import (PATIENCE, PIN, ROUNDS, SECONDS, connect, figures,  # noqa: E402
                             latency_text, percentiles, rates, reference_window, run_host,
                             stamp_lines)
from host_harness import HostProcess  # noqa: E402

FPS = 60
SYSTEM_PYTHON = "/usr/bin/python3"
OUTPUT = "HEADLESS-1"
SIZE = "1920x1080"


def in_sway_session():
    return bool(os.environ.get("SWAYSOCK")) and subprocess.run(
        ["swaymsg", "-t", "get_version"], capture_output=True, timeout=10).returncode == 0


def run_recorder():
    """(frames, seconds, CPU seconds) of wf-recorder over SECONDS after the warm-up."""
    read_end, write_end = os.pipe()
    recorder = subprocess.Popen(
        ["wf-recorder", "-o", OUTPUT, "-c", "libx264", "-p", "preset=ultrafast",
         "-p", "tune=zerolatency", "-x", "yuv420p", "-m", "framecrc", "-f", f"pipe:{write_end}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        pass_fds=[write_end])
    os.close(write_end)
    # framecrc: a header of comments, then one line per packet.
    stamps, reader = stamp_lines(os.fdopen(read_end, "r"),
                                 lambda line: line.strip() and not line.startswith("#"))
    try:
        return reference_window(recorder, stamps, "wf-recorder")
    finally:
        recorder.kill()
        recorder.wait()
        reader.join(5)


def measure():
    window = GtkTestWindow("zelto-sway-bench-", ["bench", "--animate"],
                           env=dict(os.environ, GDK_BACKEND="wayland"))
    host = HostProcess(pin=PIN, env=wayland_host_env())
    try:
        deadline = time.monotonic() + PATIENCE
        while not any(w["pid"] == window.proc.pid for w in sway_windows()):
            if time.monotonic() > deadline or window.proc.poll() is not None:
                raise SystemExit("the test window did not appear")
            time.sleep(0.05)
        client, display, reader = connect(host)
        recorder_rounds, host_rounds, latencies = [], [], []
        for round in range(ROUNDS):
            recorder_rounds.append(run_recorder())
            got, seconds, cpu = run_host(client, reader, host.proc.pid, round + 1, display, FPS)
            latencies += got
            host_rounds.append((len(got), seconds, cpu))
        client.close()
    finally:
        host.cleanup()
        window.close()

    def each(rounds):
        """(fps, ms CPU per frame) of each round."""
        return [rates(*r) for r in rounds]

    def total(rounds):
        return rates(*(sum(r[i] for r in rounds) for i in range(3)))
    rec, host_ = each(recorder_rounds), each(host_rounds)
    fps_ratio = spread([h[0] / r[0] for h, r in zip(host_, rec)])
    cpu_ratio = spread([h[1] / r[1] for h, r in zip(host_, rec)])
    rec_fps, rec_cpu = total(recorder_rounds)
    fps, cpu = total(host_rounds)
    median, p99 = percentiles(latencies)
    print(f"sway screen {display['pixelWidth']}x{display['pixelHeight']} redrawn every 8 ms, "
          f"H.264 ultrafast/zerolatency, {ROUNDS} rounds of {SECONDS:g} s each (totals)")
    print(figures("host:       ", fps, cpu, latency_text(median, p99)))
    print(figures("wf-recorder:", rec_fps, rec_cpu, " (libx264)"))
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
