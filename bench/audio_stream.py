#!/usr/bin/env python3
"""System audio through the release host as a client hears it: the host's CPU per second of sound
while one client is subscribed and a tone plays into the sound server, against the same encoder's
offline encode of the same sound (zelto-aac-encode-cpu, built beside the host: AacEncoder in one
tight loop). Target: at most 1.5 times the offline encode.

Rounds by turns, so a change in the machine's load weighs on all alike: the host at rest with the
client connected but not subscribed, then the host streaming while the offline encode runs beside
it, one second of sound in its tight loop at the start of each second of the round. On a shared
machine a core that wakes from idle runs at one of two speeds for seconds at a time (here 21 or 31
ms/s for the host's capture thread, 15 or 23 for the offline encode, one or the other from one
window of 4 s to the next): an encode run after the round lands in a phase of its own, which made
single rounds read from 0.9 to 2.3, and a reference taken in the same seconds as the host meets
the same phases. The encode run once after the round, as before, is printed beside it. The host's
CPU is
the sum of its threads' scheduler time (/proc/PID/task/*/schedstat); what the host spends at rest
(its scans and timers, which have nothing to do with sound) is taken off the streaming rounds at
the rate the rest round beside them measured. The ratio is the median of the rounds' ratios.
Beside it, without targets: the host's thread wakes (voluntary context switches) per second of
sound beyond rest, and the packets per second the client received (46.9 for 48 kHz).

The tone is played by pacat into the sink "zelto_null" of scripts/services.sh with a 20 ms
buffer, as a player that keeps its latency low does: the server then hands the recording its sound
in pieces of a few milliseconds. Run by scripts/bench.sh (ZELTO_HOST_BIN = the release host).
"""

import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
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
SINK = "zelto_null"
ROUNDS = 5
ROUND_SECONDS = 4.0
SETTLE_SECONDS = 1.0
TARGET = 1.5


def tone_bytes():
    """One second of the 1 kHz tone at half scale, float stereo: whole periods, so it loops."""
    values = []
    for i in range(48000):
        v = 0.5 * math.sin(2 * math.pi * 1000 * i / 48000)
        values += (v, v)
    return struct.pack(f"<{len(values)}f", *values)


class Tone:
    """pacat playing the tone into the sink until stopped; pacat's pipe paces the writes."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["pacat", "--playback", f"--device={SINK}", "--format=float32le", "--rate=48000",
             "--channels=2", "--latency-msec=20", "--raw"], stdin=subprocess.PIPE)
        self.thread = threading.Thread(target=self._feed, args=(tone_bytes(),), daemon=True)
        self.thread.start()

    def _feed(self, second):
        try:
            while True:
                self.proc.stdin.write(second)
        except (BrokenPipeError, ValueError, OSError):
            pass

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def host_threads(pid):
    """{tid: (CPU nanoseconds, sleeps)} of the host's threads now."""
    out = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"{base}/{tid}/status") as f:
                status = f.read()
        except OSError:
            continue  # the thread ended meanwhile
        # A voluntary switch is a sleep, and so a wake after it; the others are preemptions.
        switches = sum(int(line.split()[1]) for line in status.splitlines()
                       if line.startswith("voluntary_ctxt_switches:"))
        out[tid] = (ns, switches)
    return out


def host_usage(pid, seconds):
    """(CPU seconds, wakes) of the host over `seconds` from now; a thread that starts
    meanwhile counts whole, one that ends is not counted (none does while a round runs)."""
    before = host_threads(pid)
    time.sleep(seconds)
    after = host_threads(pid)
    cpu = switches = 0
    for tid, (ns, sw) in after.items():
        ns0, sw0 = before.get(tid, (0, 0))
        cpu += ns - ns0
        switches += sw - sw0
    return cpu / 1e9, switches


def offline_tool():
    return os.path.join(os.path.dirname(os.environ["ZELTO_HOST_BIN"]), "bench",
                        "zelto-aac-encode-cpu")


def offline_encode_cpu(seconds):
    out = subprocess.run([offline_tool(), str(seconds)], check=True, capture_output=True,
                         text=True).stdout
    return float(out.split()[0])


class OfflineBeside:
    """The offline encode over the seconds of a round: one second of sound in a tight loop at the
    start of each second, in a process of its own."""

    def __init__(self, seconds):
        self.proc = subprocess.Popen([offline_tool(), "--each-second", str(int(seconds))],
                                     stdout=subprocess.PIPE, text=True)

    def cpu_per_second_of_sound(self):
        out, _ = self.proc.communicate()
        if self.proc.returncode != 0:
            raise SystemExit(f"the offline encode failed (exit {self.proc.returncode})")
        cpu, _, sound = out.split()
        return float(cpu) / float(sound)


class PacketCounter:
    def __init__(self, client):
        self.reader = FrameReader(client, timeout=60)
        self.packets = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            while True:
                frame_type, _ = self.reader.frame()
                if frame_type == zc.AUDIO:
                    with self.lock:
                        self.packets += 1
        except (OSError, SystemExit):
            pass

    def count(self):
        with self.lock:
            return self.packets


def main():
    if not os.environ.get("ZELTO_HOST_BIN"):
        raise SystemExit("ZELTO_HOST_BIN is not set")
    if not shutil.which("pacat") or subprocess.run(
            ["pactl", "list", "short", "sinks"], capture_output=True, text=True
    ).stdout.find(SINK) < 0:
        raise SystemExit(f"no PulseAudio server with the sink {SINK} (scripts/services.sh)")
    host = HostProcess(pin=PIN)
    tone = None
    try:
        host.start()
        pid = host.proc.pid
        client = zc.ZeltoClient(timeout=60)
        client.pair(zc.device_info(name="listener"), PIN)
        counter = PacketCounter(client)
        tone = Tone()
        time.sleep(SETTLE_SECONDS)
        ratios, host_rates, ref_rates, wakes, packet_rates = [], [], [], [], []
        after_rates, after_ratios = [], []
        for _ in range(ROUNDS):
            rest_cpu, rest_switches = host_usage(pid, ROUND_SECONDS)

            client.send_control("audioControl", {"enabled": True})
            time.sleep(SETTLE_SECONDS)
            first = counter.count()
            start = time.monotonic()
            beside = OfflineBeside(ROUND_SECONDS)
            cpu, switches = host_usage(pid, ROUND_SECONDS)
            seconds = time.monotonic() - start
            packets = counter.count() - first
            reference = beside.cpu_per_second_of_sound() * ROUND_SECONDS
            client.send_control("audioControl", {"enabled": False})
            after = offline_encode_cpu(ROUND_SECONDS)
            if packets < 0.8 * seconds * 48000 / 1024:
                raise SystemExit(f"only {packets} audio packets in {seconds:.1f} s")
            streaming = (cpu - rest_cpu * seconds / ROUND_SECONDS) / seconds
            host_rates.append(streaming * 1000)
            ref_rates.append(reference / ROUND_SECONDS * 1000)
            ratios.append(streaming / (reference / ROUND_SECONDS))
            after_rates.append(after / ROUND_SECONDS * 1000)
            after_ratios.append(streaming / (after / ROUND_SECONDS))
            wakes.append((switches - rest_switches * seconds / ROUND_SECONDS) / seconds)
            packet_rates.append(packets / seconds)
            rest_ms = rest_cpu * 1000 / ROUND_SECONDS
            print(f"  round: host {host_rates[-1]:.1f} ms/s (at rest {rest_ms:.1f} ms/s taken "
                  f"off), offline encode {ref_rates[-1]:.1f} ms/s, ratio "
                  f"{ratios[-1]:.2f}; {wakes[-1]:.0f} wakes/s, {packet_rates[-1]:.1f} packets/s; "
                  f"encode after the round {after_rates[-1]:.1f} ms/s, ratio "
                  f"{after_ratios[-1]:.2f}")
        ratio = statistics.median(ratios)
        host_ms = statistics.median(host_rates)
        ref_ms = statistics.median(ref_rates)
        print(f"audio through the host: {host_ms:.1f} ms of CPU per second of sound, offline "
              f"encode {ref_ms:.1f} ms/s: ratio {ratio:.2f} (rounds {min(ratios):.2f}-"
              f"{max(ratios):.2f}; target <= {TARGET}); against the encode after each round "
              f"{statistics.median(after_ratios):.2f} (rounds {min(after_ratios):.2f}-"
              f"{max(after_ratios):.2f})")
        benchtable.row(f"audio streaming host CPU: {host_ms:.1f} ms/s",
                       f"offline AAC encode {ref_ms:.1f} ms/s", ratio, f"<= {TARGET}",
                       ratio <= TARGET)
        benchtable.row(f"audio streaming host CPU: {host_ms:.1f} ms/s",
                       f"offline AAC encode after each round "
                       f"{statistics.median(after_rates):.1f} ms/s",
                       statistics.median(after_ratios), "-", None)
        benchtable.row(f"audio streaming host wakes: {statistics.median(wakes):.0f}/s",
                       f"packets {statistics.median(packet_rates):.1f}/s",
                       statistics.median(wakes) / max(statistics.median(packet_rates), 1e-9),
                       "-", None)
        client.close()
    finally:
        if tone:
            tone.stop()
        host.cleanup()


if __name__ == "__main__":
    main()
