#!/usr/bin/env python3
"""System audio through the release host as a client hears it: the host's CPU per second of sound
while one client is subscribed and a tone plays into the sound server, against two references
measured in the same rounds:

- the same encoder run continuously over the same sound (zelto-aac-encode-cpu --for, built beside
  the host: AacEncoder encoding the tone in one tight loop for the whole round, beside the host).
  Target: the host at most 1.5 times this. An encoder that never waits is the encoder at its
  cheapest; what the host spends beyond it is capturing, batching and sending, and encoding on a
  core that sleeps between pieces of sound.
- ffmpeg's own AAC encoder (the ffmpeg command, -c:a aac at the host's bit rate) over the same
  sound, as CPU per second of sound (two encodes of different lengths, so the program's start
  drops out), also beside the host. No target: it says where the host stands against a common
  encoder outside it.

Rounds by turns, so a change in the machine's load weighs on all alike: the host at rest with the
client connected but not subscribed, then the host streaming while both references run beside it.
The host's CPU is the sum of its threads' scheduler time (/proc/PID/task/*/schedstat); what the
host spends at rest (its scans and timers, which have nothing to do with sound) is taken off the
streaming rounds at the rate the rest round beside them measured. Each ratio is the median of the
rounds' ratios. Beside them, without targets: the host's thread wakes (voluntary context switches)
per second of sound beyond rest, and the packets per second the client received (46.9 for 48 kHz).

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
SINK = "zelto_null"
ROUNDS = 5
ROUND_SECONDS = 4.0
SETTLE_SECONDS = 1.0
TARGET = 1.5
# The host's AAC bit rate (AacEncoder::kBitRate), which ffmpeg is given too.
AAC_BIT_RATE = 160000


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


def tone_s16_bytes():
    """One second of the tone as the null sink carries it: 16-bit stereo, whole periods."""
    values = []
    for i in range(48000):
        v = round(0.5 * math.sin(2 * math.pi * 1000 * i / 48000) * 32767)
        values += (v, v)
    return struct.pack(f"<{len(values)}h", *values)


class ContinuousBeside:
    """The host's encoder encoding the tone continuously over the seconds of a round, in a
    process of its own."""

    def __init__(self, seconds):
        self.proc = subprocess.Popen([offline_tool(), "--for", str(seconds)],
                                     stdout=subprocess.PIPE, text=True)

    def cpu_per_second_of_sound(self):
        out, _ = self.proc.communicate()
        if self.proc.returncode != 0:
            raise SystemExit(f"the continuous encode failed (exit {self.proc.returncode})")
        cpu, _, sound = out.split()
        return float(cpu) / float(sound)


# The lengths of sound of ffmpeg's two encodes: the difference of their CPU is the encoding alone.
FFMPEG_SHORT_SECONDS = 2
FFMPEG_LONG_SECONDS = 22


def ffmpeg_cpu(tone_file, seconds):
    """The CPU seconds (user and system) of ffmpeg encoding `seconds` of the tone with its AAC
    encoder into nothing."""
    proc = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "s16le", "-ar",
         "48000", "-ac", "2", "-stream_loop", str(seconds - 1), "-i", tone_file, "-c:a", "aac",
         "-b:a", str(AAC_BIT_RATE), "-threads", "1", "-f", "null", "-"],
        stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"ffmpeg's AAC encode failed (exit {proc.returncode})")
    return usage.ru_utime + usage.ru_stime


class FfmpegBeside:
    """ffmpeg's AAC encoder over the tone, CPU per second of sound, on a thread during a round."""

    def __init__(self, tone_file):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(tone_file,), daemon=True)
        self.thread.start()

    def _run(self, tone_file):
        short = ffmpeg_cpu(tone_file, FFMPEG_SHORT_SECONDS)
        long = ffmpeg_cpu(tone_file, FFMPEG_LONG_SECONDS)
        self.result = (long - short) / (FFMPEG_LONG_SECONDS - FFMPEG_SHORT_SECONDS)

    def cpu_per_second_of_sound(self):
        self.thread.join(120)
        if self.result is None:
            raise SystemExit("ffmpeg's AAC encode gave no figure")
        return self.result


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
    if not shutil.which("ffmpeg"):
        raise SystemExit("no ffmpeg, the second reference (scripts/deps.sh --bench)")
    tone_file = tempfile.NamedTemporaryFile(prefix="zelto-tone-", suffix=".s16")
    tone_file.write(tone_s16_bytes())
    tone_file.flush()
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
        ffmpeg_rates, ffmpeg_ratios = [], []
        for _ in range(ROUNDS):
            rest_cpu, rest_switches = host_usage(pid, ROUND_SECONDS)

            client.send_control("audioControl", {"enabled": True})
            time.sleep(SETTLE_SECONDS)
            first = counter.count()
            start = time.monotonic()
            continuous = ContinuousBeside(ROUND_SECONDS)
            ffmpeg = FfmpegBeside(tone_file.name)
            cpu, switches = host_usage(pid, ROUND_SECONDS)
            seconds = time.monotonic() - start
            packets = counter.count() - first
            reference = continuous.cpu_per_second_of_sound()
            ffmpeg_reference = ffmpeg.cpu_per_second_of_sound()
            client.send_control("audioControl", {"enabled": False})
            if packets < 0.8 * seconds * 48000 / 1024:
                raise SystemExit(f"only {packets} audio packets in {seconds:.1f} s")
            streaming = (cpu - rest_cpu * seconds / ROUND_SECONDS) / seconds
            host_rates.append(streaming * 1000)
            ref_rates.append(reference * 1000)
            ratios.append(streaming / reference)
            ffmpeg_rates.append(ffmpeg_reference * 1000)
            ffmpeg_ratios.append(streaming / ffmpeg_reference)
            wakes.append((switches - rest_switches * seconds / ROUND_SECONDS) / seconds)
            packet_rates.append(packets / seconds)
            rest_ms = rest_cpu * 1000 / ROUND_SECONDS
            print(f"  round: host {host_rates[-1]:.1f} ms/s (at rest {rest_ms:.1f} ms/s taken "
                  f"off), continuous encode {ref_rates[-1]:.1f} ms/s, ratio {ratios[-1]:.2f}; "
                  f"ffmpeg -c:a aac {ffmpeg_rates[-1]:.1f} ms/s, ratio {ffmpeg_ratios[-1]:.2f}; "
                  f"{wakes[-1]:.0f} wakes/s, {packet_rates[-1]:.1f} packets/s")
        ratio = statistics.median(ratios)
        host_ms = statistics.median(host_rates)
        ref_ms = statistics.median(ref_rates)
        ffmpeg_ms = statistics.median(ffmpeg_rates)
        ffmpeg_ratio = statistics.median(ffmpeg_ratios)
        print(f"audio through the host: {host_ms:.1f} ms of CPU per second of sound; the same "
              f"encoder continuously {ref_ms:.1f} ms/s: ratio {ratio:.2f} (rounds "
              f"{min(ratios):.2f}-{max(ratios):.2f}; target <= {TARGET}); ffmpeg -c:a aac "
              f"{ffmpeg_ms:.1f} ms/s: ratio {ffmpeg_ratio:.2f} (rounds {min(ffmpeg_ratios):.2f}-"
              f"{max(ffmpeg_ratios):.2f})")
        benchtable.row(f"audio streaming host CPU: {host_ms:.1f} ms/s",
                       f"same AAC encoder, continuous loop {ref_ms:.1f} ms/s", ratio,
                       f"<= {TARGET}", ratio <= TARGET)
        benchtable.row(f"audio streaming host CPU: {host_ms:.1f} ms/s",
                       f"ffmpeg -c:a aac {ffmpeg_ms:.1f} ms/s", ffmpeg_ratio, "-", None)
        benchtable.row(f"audio streaming host wakes: {statistics.median(wakes):.0f}/s",
                       f"packets {statistics.median(packet_rates):.1f}/s",
                       statistics.median(wakes) / max(statistics.median(packet_rates), 1e-9),
                       "-", None)
        client.close()
    finally:
        if tone:
            tone.stop()
        host.cleanup()
        tone_file.close()


if __name__ == "__main__":
    main()
