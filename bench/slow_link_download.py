#!/usr/bin/env python3
"""A download on a phone's link, beside the session it shares that link with: the release host,
one paired client behind a link emulator that carries host -> client at a set rate and delays
each direction by 20 ms (tests/e2e/pacing_link.py: the host's socket drains only as fast as the
link carries, through a small receive buffer at the link's far end, as behind a real slow link;
the kernel here has no netem, so the emulator is in user space).

Scenarios, each measured in one run:
  10 Mbit/s, a 24 MiB download: the client pings every 0.5 s, 3 s before the download and all
      through it. Pong round trip during the download, p95 (target <= 400 ms) against the round
      trip before it; the download's payload rate against the link's (target >= 0.9).
  2 Mbit/s, an 8 MiB download: the same (targets: p95 <= 800 ms, >= 0.9 of the link).
  10 Mbit/s, a display stream watched during a 12 MiB download (zelto-x-painter keeps the screen
      changing; H.264 at 1280, 30 fps): the age of each picture at the client (its capture time
      travels in the packet, on the monotonic clock this benchmark shares with the host), p95
      (target <= 1 s), and the download's rate against the link's (target >= 0.5). Needs $DISPLAY
      and the painter; skipped without them.
  loopback (only with --reference-host PATH or $ZELTO_REFERENCE_HOST_BIN, another build to set
      against): 128 MiB uploads and downloads through each host in turn, each run divided by the
      host's own SHA-256 code over the same bytes alone right after it (zelto-sha256-rate); the
      median of this host's ratios against the reference's (target >= 0.95 each way: bulk pacing
      must not slow a fast link).

With --others (figures only, no targets): on 10 Mbit/s, the pong round trip while a terminal
floods 8 MB of text, while the largest directory listing travels, and during an upload.

Run by scripts/bench.sh ($ZELTO_HOST_BIN = the release host; it binds its fixed ports, so run it
in a network namespace of its own). --only NAME runs the scenarios whose name contains NAME.
"""

import argparse
import hashlib
import os
import statistics
import struct
import subprocess
import sys
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import benchtable  # noqa: E402
import file_transfer  # noqa: E402
import zelto_client as zc  # noqa: E402
from frame_reader import FrameReader  # noqa: E402
from host_harness import HostProcess  # noqa: E402
from pacing_link import PacingLink  # noqa: E402

PIN = "123456"
DELAY = 0.02
PING_EVERY = 0.5
BEFORE_SECONDS = 3.0
STREAM = 9
CODEC_CONFIG = 0x02
LOOPBACK_SIZE = 128 << 20
LOOPBACK_RUNS = 3
UPLOAD_CHUNK = 256 << 10
MARK = b"zelto-flood-end"


def p95(values):
    values = sorted(values)
    return values[min(len(values) - 1, len(values) * 95 // 100)]


class LongFrameReader(FrameReader):
    """A FrameReader that passes over a frame longer than its buffer (type, None) instead of
    reading it in part: the host's discovered-agents list can outgrow it on a busy machine."""

    def frame(self):
        if self.pending:
            return self.pending.pop(0)
        self._read_into(self.view[:5])
        frame_type, length = struct.unpack_from(">BI", self.buffer, 0)
        if length <= len(self.buffer):
            payload = self.view[:length]
            self._read_into(payload)
            return frame_type, payload
        while length > 0:
            part = min(length, len(self.buffer))
            self._read_into(self.view[:part])
            length -= part
        return frame_type, None


class Session:
    """A paired client behind the link; one thread reads every frame, another pings."""

    def __init__(self, client):
        self.client = client
        self.reader = LongFrameReader(self.client, timeout=120)
        self.lock = threading.Lock()
        self.pings = {}  # seq -> sent at
        self.rtts = []   # (sent at, round trip in s)
        self.file_bytes = 0
        self.file_started = None
        self.file_done = None
        self.digest = None
        self.ages = []   # (arrival, age in s) of video packets
        self.agents = {}  # name -> id, from agentList
        self.terminal_bytes = 0
        self.terminal_end = None  # when the terminal's end mark arrived
        self.listing = None  # (arrival, payload bytes) of a directoryListing
        self.error = None
        self.stop = threading.Event()
        # Called with (type, payload, arrival) for every frame, on the reading thread; the payload
        # is only valid during the call.
        self.taps = []
        # While set, the client neither reads nor pings, as a phone gone to sleep with its socket
        # still open.
        self.asleep = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._ping, daemon=True).start()

    def _send(self, frame_type, payload):
        with self.lock:
            self.client.sock.sendall(zc.encode_frame(frame_type, payload))

    def send_control(self, name, body):
        self._send(zc.CONTROL, zc.encode_control(name, body))

    def _ping(self):
        seq = 0
        while not self.stop.wait(PING_EVERY):
            if self.asleep.is_set():
                continue
            seq += 1
            self.pings[seq] = time.monotonic()
            try:
                self._send(zc.PING, struct.pack(">I", seq))
            except OSError:
                return

    def _read(self):
        try:
            while not self.stop.is_set():
                if self.asleep.is_set():
                    time.sleep(0.05)
                    continue
                frame_type, payload = self.reader.frame()
                now = time.monotonic()
                if payload is None:
                    continue
                for tap in self.taps:
                    tap(frame_type, payload, now)
                if frame_type == zc.PONG:
                    seq = struct.unpack(">I", bytes(payload[:4]))[0]
                    sent = self.pings.pop(seq, None)
                    if sent is not None:
                        self.rtts.append((sent, now - sent))
                elif frame_type == zc.FILE:
                    self.file_bytes += len(payload) - 24
                elif frame_type == zc.VIDEO:
                    _, flags, pts = struct.unpack_from("<IBQ", payload)
                    if not flags & CODEC_CONFIG:
                        self.ages.append((now, time.monotonic_ns() / 1e9 - pts / 1e6))
                elif frame_type == zc.TERMINAL:
                    self.terminal_bytes += len(payload) - 16  # after the agent's id
                    if MARK in bytes(payload[-64:]):
                        self.terminal_end = now
                elif frame_type == zc.CONTROL:
                    name, body = zc.decode_control(bytes(payload))
                    if name == "agentList":
                        for agent in body["_0"]:
                            self.agents[agent["name"]] = agent["id"]
                    elif name == "directoryListing":
                        self.listing = (now, len(payload))
                    if name == "error":
                        self.error = body
                    elif name == "fileDone":
                        self.digest = zc.unb64(body["_0"]["sha256"])
                        self.file_done = now
        except (SystemExit, OSError) as e:
            if not self.stop.is_set():
                self.error = str(e)

    def request_download(self, path):
        self.file_started = time.monotonic()
        self.send_control("requestFile", {"path": path})

    def download(self, path, size, limit):
        self.request_download(path)
        deadline = self.file_started + limit
        while self.file_done is None and self.error is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.file_done is None:
            raise SystemExit(f"the download did not end within {limit:.0f} s: {self.error}; "
                             f"{self.file_bytes} of {size} bytes")
        if self.file_bytes != size:
            raise SystemExit(f"the download brought {self.file_bytes} of {size} bytes")
        return self.file_done - self.file_started

    def open_terminal(self, name, command):
        """Starts an agent that runs `command` once prompted, then prints MARK; subscribes to its
        terminal and returns the agent's id."""
        self.send_control("agentCommand", {"_0": {"spawn": {"_0": {
            "displayName": name, "workingDirectory": "/", "env": {},
            "command": f"read go; {command}; echo {MARK.decode()}"}}}})
        wait_for(lambda: name in self.agents, 30, "the agent")
        self.send_control("agentCommand", {"_0": {"subscribe": {"id": self.agents[name]}}})
        return self.agents[name]

    def prompt_terminal(self, agent):
        """Lets the agent opened by open_terminal run its command."""
        self.send_control("agentCommand", {"_0": {"prompt": {"id": agent, "text": "go"}}})

    def close(self):
        self.stop.set()
        self.client.close()


def make_file(folder, name, size):
    path = os.path.join(folder, name)
    piece = os.urandom(1 << 20)
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(piece)
            digest.update(piece)
    return path, digest.digest()


def painter_binary():
    return os.environ.get("ZELTO_X_PAINTER") or os.path.join(
        os.path.dirname(os.environ["ZELTO_HOST_BIN"]), "bench", "zelto-x-painter")


def slow_link(name, rate, size, p95_target, share_target, watch_screen=False):
    host = HostProcess(pin=PIN)
    link = None
    session = None
    painter = None
    try:
        host.start()
        downloads = os.path.join(host.home, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        path, digest = make_file(downloads, "big.bin", size)
        link = PacingLink(zc.DEFAULT_PORT, rate, DELAY)
        client = zc.ZeltoClient(port=link.port, timeout=60)
        client.pair(zc.device_info(name="slow link bench"), PIN, timeout=60)
        if watch_screen:
            got, _ = client.collect(["hostState"], timeout=30)
            display = next(d for d in got["hostState"]["_0"]["displays"] if d["isMain"])["id"]
            painter = subprocess.Popen([painter_binary()], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        session = Session(client)
        before_until = time.monotonic() + BEFORE_SECONDS
        while time.monotonic() < before_until:
            time.sleep(0.05)
        if watch_screen:
            session.send_control("startStream", {"_0": {
                "streamID": STREAM, "target": {"display": {"id": display}},
                "config": {"maxDimension": 1280, "maxFPS": 30, "codec": "h264",
                           "quality": 0.5, "showsCursor": False}}})
            time.sleep(2.0)
        link_bytes_per_s = rate / 8
        took = session.download(path, size, limit=size / link_bytes_per_s * 4 + 30)
        if session.digest != digest:
            raise SystemExit("the download's digest differs")
        time.sleep(0.6)
        session.stop.set()
        if session.error:
            raise SystemExit(f"the host answered an error: {session.error}")
        before = [rtt for at, rtt in session.rtts if at < session.file_started]
        during = [rtt for at, rtt in session.rtts
                  if session.file_started <= at <= session.file_done]
        share = size / took / link_bytes_per_s
        mbit = rate / 1e6
        label = f"{mbit:g} Mbit/s, {size >> 20} MiB download"
        print(f"{name}: {label} in {took:.1f} s ({share:.2f} of the link); pong before: median "
              f"{statistics.median(before) * 1000:.0f} ms; during: median "
              f"{statistics.median(during) * 1000:.0f} ms, p95 {p95(during) * 1000:.0f} ms, max "
              f"{max(during) * 1000:.0f} ms over {len(during)} pings")
        if watch_screen:
            ages = [age for at, age in session.ages
                    if session.file_started <= at <= session.file_done]
            if not ages:
                raise SystemExit("no picture reached the client during the download")
            age95 = p95(ages)
            print(f"  pictures during the download: {len(ages)} ({len(ages) / took:.1f}/s), age "
                  f"median {statistics.median(ages) * 1000:.0f} ms, p95 {age95 * 1000:.0f} ms")
            benchtable.row(f"{label} beside a stream: picture age p95 {age95 * 1000:.0f} ms",
                           "1 s target", age95, "<= 1 s", age95 <= 1.0)
        else:
            during95 = p95(during)
            benchtable.row(f"{label}: pong p95 {during95 * 1000:.0f} ms during it",
                           f"{p95_target * 1000:.0f} ms target; "
                           f"{statistics.median(before) * 1000:.0f} ms before",
                           during95 / p95_target, f"<= {p95_target * 1000:.0f} ms",
                           during95 <= p95_target)
        benchtable.row(f"{label}{' beside a stream' if watch_screen else ''}: "
                       f"{size / took * 8 / 1e6:.2f} Mbit/s of payload",
                       f"link {mbit:g} Mbit/s", share, f">= {share_target}",
                       share >= share_target)
    finally:
        if painter:
            painter.kill()
            painter.wait()
        if session:
            session.close()
        if link:
            link.close()
        host.cleanup()


# ---- what else may hold a reply: a terminal flooding output, a large listing, an upload ----

def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f"{what} did not come within {limit:.0f} s")
        time.sleep(0.05)


def during(session, start, end):
    rtts = [rtt for at, rtt in session.rtts if start <= at <= end]
    if not rtts:
        return "no ping"
    return (f"pong median {statistics.median(rtts) * 1000:.0f} ms, p95 {p95(rtts) * 1000:.0f} "
            f"ms, max {max(rtts) * 1000:.0f} ms over {len(rtts)} pings")


def others(rate=10_000_000):
    host = HostProcess(pin=PIN)
    link = session = None
    try:
        host.start()
        link = PacingLink(zc.DEFAULT_PORT, rate, DELAY)
        client = zc.ZeltoClient(port=link.port, timeout=60)
        client.pair(zc.device_info(name="slow link bench"), PIN, timeout=60)
        session = Session(client)
        mbit = rate / 1e6

        # A terminal printing 8 MB of text as fast as it can.
        agent = session.open_terminal("flood", "head -c 6000000 /dev/urandom | base64")
        time.sleep(1.0)
        start = time.monotonic()
        session.prompt_terminal(agent)
        wait_for(lambda: session.terminal_end, 120, "the end of the terminal's output")
        print(f"others, {mbit:g} Mbit/s: a terminal flooding {session.terminal_bytes / 1e6:.1f} MB "
              f"in {session.terminal_end - start:.1f} s: "
              + during(session, start, session.terminal_end))
        time.sleep(1.0)

        # The largest listing there is: a folder of far more entries than a listing holds, with
        # long names.
        folder = os.path.join(host.home, "many")
        os.makedirs(folder)
        for i in range(5000):
            open(os.path.join(folder, f"{i:05d}-" + "n" * 200), "w").close()
        start = time.monotonic()
        session.send_control("requestDirectory", {"path": folder})
        wait_for(lambda: session.listing, 60, "the listing")
        time.sleep(1.0)
        print(f"others, {mbit:g} Mbit/s: a listing of {session.listing[1] / 1e3:.0f} KB came in "
              f"{session.listing[0] - start:.2f} s; "
              + during(session, start - 0.5, session.listing[0] + 0.5))

        # An upload: the client's own chunks lie ahead of its pings on the way to the host.
        size = 6 << 20
        transfer = str(uuid.uuid4()).upper()
        id_bytes = uuid.UUID(transfer).bytes
        piece = os.urandom(UPLOAD_CHUNK)
        start = time.monotonic()
        session.send_control("fileOffer", {"_0": {"transferID": transfer, "fileName": "up.bin",
                                                  "byteCount": size}})
        for offset in range(0, size, UPLOAD_CHUNK):
            session._send(zc.FILE, id_bytes + struct.pack("<Q", offset) + piece)
        sent = time.monotonic()
        session.send_control("fileDone", {"_0": {"transferID": transfer, "sha256": zc.b64(
            hashlib.sha256(piece * (size // UPLOAD_CHUNK)).digest())}})
        wait_for(lambda: os.path.exists(os.path.join(host.home, "Downloads", "up.bin")), 120,
                 "the upload")
        end = time.monotonic()
        print(f"others, {mbit:g} Mbit/s: a {size >> 20} MiB upload in {end - start:.1f} s "
              f"(the client's socket took it all after {sent - start:.1f} s): "
              + during(session, start, end))
    finally:
        if session:
            session.close()
        if link:
            link.close()
        host.cleanup()


# ---- loopback: this host against a reference build ----

def digest_rate(binary, path):
    tool = os.path.join(os.path.dirname(binary), "bench", "zelto-sha256-rate")
    if not os.path.exists(tool):
        tool = os.path.join(os.path.dirname(os.environ["ZELTO_HOST_BIN"]), "bench",
                            "zelto-sha256-rate")
    _, wall_rate, digest = subprocess.run([tool, path, "1"], check=True, capture_output=True,
                                          text=True).stdout.split()
    return float(wall_rate), digest


def loopback_ratios(binary, data, digest):
    """host/digest throughput ratios of each upload and download run through `binary`."""
    host = HostProcess(pin=PIN, binary=binary)
    up, down = [], []
    try:
        host.start()
        downloads = os.path.join(host.home, "Downloads")
        client = zc.ZeltoClient(timeout=60)
        client.pair(zc.device_info(name="bench"), PIN)
        reader = FrameReader(client, timeout=120)
        for run in range(LOOPBACK_RUNS):
            name = f"up-{run}.bin"
            took = upload(reader, data, digest, name)
            rate, got = digest_rate(binary, os.path.join(downloads, name))
            if got != digest.hex():
                raise SystemExit("the upload was saved with other bytes")
            up.append(LOOPBACK_SIZE / took / rate)
        source = os.path.join(downloads, f"up-{LOOPBACK_RUNS - 1}.bin")
        for _ in range(LOOPBACK_RUNS):
            took = download(reader, source, digest)
            rate, _ = digest_rate(binary, source)
            down.append(LOOPBACK_SIZE / took / rate)
        client.close()
    finally:
        host.cleanup()
    return up, down


def upload(reader, data, digest, name):
    return file_transfer.host_upload(reader, data, digest, name, size=LOOPBACK_SIZE)


def download(reader, path, digest):
    return file_transfer.host_download(reader, path, digest, size=LOOPBACK_SIZE)


def loopback(reference):
    data = os.urandom(1 << 20) * 4
    digest = hashlib.sha256()
    for offset in range(0, LOOPBACK_SIZE, 1 << 20):
        digest.update(data[offset % len(data):offset % len(data) + (1 << 20)])
    digest = digest.digest()
    ours_up, ours_down, ref_up, ref_down = [], [], [], []
    # Alternated, so both builds meet the same load of a shared machine.
    for _ in range(2):
        up, down = loopback_ratios(os.environ["ZELTO_HOST_BIN"], data, digest)
        ours_up += up
        ours_down += down
        up, down = loopback_ratios(reference, data, digest)
        ref_up += up
        ref_down += down
    for what, ours, ref in (("upload", ours_up, ref_up), ("download", ours_down, ref_down)):
        o, r = statistics.median(ours), statistics.median(ref)
        print(f"loopback {what} {LOOPBACK_SIZE >> 20} MiB: host/SHA-256 alone, runs: "
              + " ".join(f"{x:.2f}" for x in ours) + f" (median {o:.2f}); reference build: "
              + " ".join(f"{x:.2f}" for x in ref) + f" (median {r:.2f})")
        benchtable.row(f"loopback {what}: host/SHA-256 alone {o:.2f}",
                       f"reference build {r:.2f}", o / r, ">= 0.95", o / r >= 0.95)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference-host", default=os.environ.get("ZELTO_REFERENCE_HOST_BIN"))
    parser.add_argument("--only", default="")
    parser.add_argument("--others", action="store_true",
                        help="also measure a flooding terminal, a large listing and an upload "
                             "beside the pings (figures only, no targets)")
    args, _ = parser.parse_known_args()
    if not os.environ.get("ZELTO_HOST_BIN"):
        raise SystemExit("ZELTO_HOST_BIN is not set")
    scenarios = [
        ("10mbit", lambda: slow_link("10mbit", 10_000_000, 24 << 20, 0.4, 0.9)),
        ("2mbit", lambda: slow_link("2mbit", 2_000_000, 8 << 20, 0.8, 0.9)),
    ]
    if os.environ.get("DISPLAY") and os.path.exists(painter_binary()):
        scenarios.append(("screen", lambda: slow_link("screen", 10_000_000, 12 << 20, None, 0.5,
                                                      watch_screen=True)))
    else:
        print("screen: skipped (needs $DISPLAY and zelto-x-painter)")
    if args.others:
        scenarios.append(("others", others))
    if args.reference_host:
        scenarios.append(("loopback", lambda: loopback(args.reference_host)))
    else:
        print("loopback: skipped (no --reference-host or $ZELTO_REFERENCE_HOST_BIN to set "
              "against)")
    for name, run in scenarios:
        if args.only in name:
            run()


if __name__ == "__main__":
    main()
