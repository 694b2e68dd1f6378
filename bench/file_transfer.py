#!/usr/bin/env python3
"""File transfer through the host against a plain TCP copy of the same bytes and against the
digest every transfer needs, in one run on loopback: a 256 MiB upload (client to the host's
download folder, digest answered) and a 256 MiB download (requested by path, streamed in file
frames, digest at the end).

The plain reference is a TCP copy between this client and a helper process of its own: for the
upload the helper writes what it receives into a file in the same folder; for the download it
sends the file with sendfile(2). Each direction is timed from the first request to the last
answer. Reports host/plain throughput each way, best of the runs. Target: >= 0.6 each way.

The host hashes every byte it moves (SHA-256, the digest of the whole file that the protocol
answers with) on one thread, which a plain copy does not; so the host can go no faster than that
digest, and it should go as fast: the digest must never wait for the disk or the socket. So each
host run is followed by the same digest code over the same bytes, in the host's chunk size, alone
(zelto-sha256-rate, built beside the host, once over the file in memory), in wall-clock time: the
rate a digest thread reaches on the machine as loaded at that moment. Target: the median of the
runs' host/digest ratios >= 0.9 each way. The digest's rate per second of its own CPU time (what a
thread with a core to itself reaches) is printed beside it.

Run by scripts/bench.sh (ZELTO_HOST_BIN = the release host; the host needs ports 47900/47901
to itself, so run it in a network namespace of its own when other hosts may run).
"""

import hashlib
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import benchtable  # noqa: E402
import zelto_client as zc  # noqa: E402
from frame_reader import FrameReader  # noqa: E402
from host_harness import HostProcess  # noqa: E402

SIZE = 256 << 20
PIECE = 1 << 20
UPLOAD_CHUNK = 256 << 10  # what the host itself sends per file frame
RUNS = 5
DIGEST_TARGET = 0.9
PIN = "123456"
HELLO = b"zelto-plain-bench"  # what the benchmark's own client sends first to the helper


# ---- the plain TCP helper (a process of its own) ----

def serve(mode, path):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        print(listener.getsockname()[1], flush=True)
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve_one, args=(conn, mode, path), daemon=True).start()


def serve_one(conn, mode, path):
    """One connection; only the benchmark's client, which opens with HELLO, is served. Others
    (the host's service scanner probes loopback ports) are hung up on without touching the file."""
    with conn:
        try:
            conn.settimeout(5)
            if conn.recv(len(HELLO), socket.MSG_WAITALL) != HELLO:
                return
            conn.settimeout(None)
            if mode == "receive":
                buffer = bytearray(PIECE)
                view = memoryview(buffer)
                with open(path, "wb") as out:
                    while True:
                        n = conn.recv_into(buffer)
                        if n == 0:
                            break
                        out.write(view[:n])
                conn.sendall(b"k")
            else:
                with open(path, "rb") as f:
                    conn.sendfile(f)
        except OSError:
            pass


def start_helper(mode, path):
    proc = subprocess.Popen([sys.executable, __file__, "--serve", mode, path],
                            stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def plain_upload(port, data):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(HELLO)
        view = memoryview(data)
        for offset in range(0, SIZE, PIECE):
            s.sendall(view[offset % len(data):offset % len(data) + PIECE])
        s.shutdown(socket.SHUT_WR)
        if s.recv(1) != b"k":
            raise SystemExit("the plain receiver did not confirm")
    return time.perf_counter() - start


def plain_download(port):
    buffer = bytearray(PIECE)
    start = time.perf_counter()
    total = 0
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(HELLO)
        while True:
            n = s.recv_into(buffer)
            if n == 0:
                break
            total += n
    elapsed = time.perf_counter() - start
    if total != SIZE:
        raise SystemExit(f"plain download got {total} bytes")
    return elapsed


# ---- through the host ----

def host_upload(reader, data, digest, name, size=SIZE):
    """Seconds to upload `size` bytes (repeating `data`) as `name` through the host."""
    sock = reader.sock
    transfer = str(uuid.uuid4()).upper()
    view = memoryview(data)
    id_bytes = uuid.UUID(transfer).bytes
    start = time.perf_counter()
    sock.sendall(zc.encode_frame(zc.CONTROL, zc.encode_control(
        "fileOffer", {"_0": {"transferID": transfer, "fileName": name, "byteCount": size}})))
    if not reader.control("fileAccept")["accepted"]:
        raise SystemExit("upload refused")
    for offset in range(0, size, UPLOAD_CHUNK):
        piece = view[offset % len(data):offset % len(data) + UPLOAD_CHUNK]
        head = struct.pack(">BI", zc.FILE, 24 + len(piece)) + id_bytes + struct.pack("<Q", offset)
        sock.sendmsg([head, piece])
    sock.sendall(zc.encode_frame(zc.CONTROL, zc.encode_control(
        "fileDone", {"_0": {"transferID": transfer, "sha256": zc.b64(digest)}})))
    done = reader.control("fileDone")
    elapsed = time.perf_counter() - start
    if zc.unb64(done["sha256"]) != digest:
        raise SystemExit("upload digest differs")
    return elapsed


def host_download(reader, path, digest, size=SIZE):
    """Seconds to download the file of `size` bytes at `path` from the host."""
    start = time.perf_counter()
    reader.sock.sendall(zc.encode_frame(zc.CONTROL, zc.encode_control(
        "requestFile", {"path": path})))
    total = 0
    while True:
        frame_type, payload = reader.frame()
        if frame_type == zc.FILE:
            total += len(payload) - 24
            continue
        if frame_type != zc.CONTROL:
            continue
        name, body = zc.decode_control(bytes(payload))
        if name == "error":
            raise SystemExit(f"download refused: {body}")
        if name == "fileDone":
            break
    elapsed = time.perf_counter() - start
    if total != size or zc.unb64(body["_0"]["sha256"]) != digest:
        raise SystemExit(f"download got {total} bytes or a different digest")
    return elapsed


def digest_rate(path, runs=1):
    """Bytes per second of the host's own digest code over the file, per second of its CPU time
    and of wall-clock time (best of `runs`), and its hex digest."""
    tool = os.path.join(os.path.dirname(os.environ["ZELTO_HOST_BIN"]), "bench",
                        "zelto-sha256-rate")
    cpu_rate, wall_rate, digest = subprocess.run([tool, path, str(runs)], check=True,
                                                 capture_output=True, text=True).stdout.split()
    return float(cpu_rate), float(wall_rate), digest


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--serve":
        serve(sys.argv[2], sys.argv[3])
        return
    if not os.environ.get("ZELTO_HOST_BIN"):
        raise SystemExit("ZELTO_HOST_BIN is not set")
    data = os.urandom(PIECE) * 4  # repeated 4 MiB pattern: cheap to make, not all alike
    digest = hashlib.sha256()
    for offset in range(0, SIZE, PIECE):
        digest.update(data[offset % len(data):offset % len(data) + PIECE])
    digest = digest.digest()

    host = HostProcess(pin=PIN)
    helpers = []
    try:
        host.start()
        downloads = os.path.join(host.home, "Downloads")
        plain_dir = tempfile.mkdtemp(prefix="plain-", dir=host.home)
        receiver, receive_port = start_helper("receive", os.path.join(plain_dir, "up.bin"))
        helpers.append(receiver)

        client = zc.ZeltoClient(timeout=60)
        client.pair(zc.device_info(name="bench"), PIN)
        reader = FrameReader(client, timeout=120)

        up = {"host": [], "plain": [], "digest": [], "digest_cpu": []}
        for run in range(RUNS):
            name = f"up-{run}.bin"
            up["host"].append(host_upload(reader, data, digest, name))
            cpu_rate, wall_rate, digest_hex = digest_rate(os.path.join(downloads, name))
            if digest_hex != digest.hex():
                raise SystemExit("the digest tool hashed other bytes")
            up["digest"].append(wall_rate)
            up["digest_cpu"].append(cpu_rate)
            if run < RUNS - 1:
                os.remove(os.path.join(downloads, name))
            up["plain"].append(plain_upload(receive_port, data))

        source = os.path.join(downloads, f"up-{RUNS - 1}.bin")
        sender, send_port = start_helper("send", source)
        helpers.append(sender)
        down = {"host": [], "plain": [], "digest": [], "digest_cpu": []}
        for _ in range(RUNS):
            down["host"].append(host_download(reader, source, digest))
            cpu_rate, wall_rate, _ = digest_rate(source)
            down["digest"].append(wall_rate)
            down["digest_cpu"].append(cpu_rate)
            down["plain"].append(plain_download(send_port))
        client.close()

        mib = SIZE >> 20
        for what, times in (("upload", up), ("download", down)):
            rate = {k: SIZE / min(times[k]) / 1e9 for k in ("host", "plain")}
            host_rates = [SIZE / t for t in times["host"]]
            digest_ratios = [h / d for h, d in zip(host_rates, times["digest"])]
            digest_ratio = statistics.median(digest_ratios)
            digest_gb = statistics.median(times["digest"]) / 1e9
            digest_cpu_gb = max(times["digest_cpu"]) / 1e9
            print(f"{what} {mib} MiB: plain TCP {rate['plain']:.2f} GB/s, host "
                  f"{rate['host']:.2f} GB/s; SHA-256 alone {digest_gb:.2f} GB/s wall-clock "
                  f"({digest_cpu_gb:.2f} GB/s of its CPU time)")
            print(f"  host/plain throughput {rate['host'] / rate['plain']:.2f} (target >= 0.6; "
                  f"the digest alone allows {digest_cpu_gb / rate['plain']:.2f})")
            print(f"  host/digest throughput, runs: "
                  + " ".join(f"{r:.2f}" for r in digest_ratios)
                  + f"; median {digest_ratio:.2f} (target >= {DIGEST_TARGET})")
            ratio = rate['host'] / rate['plain']
            benchtable.row(f"file {what} {mib} MiB: host {rate['host']:.2f} GB/s",
                           f"plain TCP {rate['plain']:.2f} GB/s", ratio, ">= 0.6", ratio >= 0.6)
            benchtable.row(f"file {what} {mib} MiB: host "
                           f"{statistics.median(host_rates) / 1e9:.2f} GB/s",
                           f"SHA-256 alone {digest_gb:.2f} GB/s", digest_ratio,
                           f">= {DIGEST_TARGET}", digest_ratio >= DIGEST_TARGET)
    finally:
        for h in helpers:
            h.kill()
            h.wait()
        host.cleanup()


if __name__ == "__main__":
    main()
