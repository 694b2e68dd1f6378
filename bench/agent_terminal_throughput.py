#!/usr/bin/env python3
"""Agent terminal output through the host against reading the same command straight from a
pseudo-terminal, in one run: 256 MiB of base64 text streamed to 1 and to 4 subscribed loopback
clients.

The command is `cat` of a file of base64 text written before the run, so the reference is as fast
as a pseudo-terminal carries text (making the text while it is read, `head | base64`, reaches only
a fraction of that and would hide the host's cost). The reference runs the command on a
pseudo-terminal of this script's own and reads the master until the end. The reference, one client
and four clients take turns in rounds; each ratio is taken within a round and the min/median/max
over the rounds reported, the targets applying to the medians. Through the host, an agent runs `read go; <command>; echo <mark>`; every client
subscribes, then a separate client sends the prompt that starts the output, and the time runs
until every client has seen the mark. Reports host/direct throughput for 1 client, 4-client/
1-client, and the host's CPU time per MiB delivered. Targets: host/direct >= 0.5 with one client;
4 clients no slower than 0.8 of one.

Run by scripts/bench.sh (ZELTO_HOST_BIN = the release host, in a network namespace of its own
when other hosts may run: the host binds 47900/47901).
"""

import multiprocessing
import os
import pty
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import benchtable  # noqa: E402
import zelto_client as zc  # noqa: E402
from host_harness import HostProcess  # noqa: E402

SIZE = 256 << 20
ROUNDS = 3
MARK = b"ZELTO-BENCH-END"
PIN = "123456"
CLIENT_TIMEOUT = 300.0


def write_text(path):
    """SIZE bytes of zeros, base64-encoded in lines of 76 as base64(1) writes them."""
    subprocess.run(f"head -c {SIZE} /dev/zero | base64 > {path}", shell=True, check=True)


def direct_seconds(command):
    """Seconds to read the command's whole output from a pseudo-terminal master."""
    master, slave = pty.openpty()
    start = time.monotonic()
    proc = subprocess.Popen(["/bin/sh", "-c", command], stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    total = 0
    while True:
        try:
            data = os.read(master, 1 << 16)
        except OSError:  # EIO: the other side is gone
            break
        if not data:
            break
        total += len(data)
    proc.wait()
    os.close(master)
    return time.monotonic() - start, total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def watcher(agent_id, ready, results):
    """One subscribed client: counts the agent's terminal bytes until the mark has passed."""
    client = zc.ZeltoClient(timeout=CLIENT_TIMEOUT)
    client.pair(zc.device_info(name=f"bench {os.getpid()}"), PIN)
    client.send_control("agentCommand", {"_0": {"subscribe": {"id": agent_id}}})
    ready.put(True)
    sock = client.sock
    sock.settimeout(CLIENT_TIMEOUT)
    buffer = bytearray(8 << 20)
    view = memoryview(buffer)
    held = bytes(client._deframer._buffer)
    buffer[:len(held)] = held
    filled = len(held)
    want_id = uuid.UUID(agent_id).bytes
    received = 0
    tail = b""
    while True:
        offset = 0
        while filled - offset >= 5:
            frame_type, length = struct.unpack_from(">BI", buffer, offset)
            if filled - offset - 5 < length:
                break
            start = offset + 5
            if frame_type == zc.TERMINAL and buffer[start:start + 16] == want_id:
                received += length - 16
                tail = (tail + bytes(view[max(start + 16, start + length - 64):start + length]))[-64:]
            offset = start + length
        if MARK in tail:
            results.put((received, time.monotonic()))
            client.close()
            return
        if offset:
            buffer[:filled - offset] = buffer[offset:filled]
            filled -= offset
        if filled == len(buffer):
            buffer.extend(bytearray(len(buffer)))
            view = memoryview(buffer)
        n = sock.recv_into(view[filled:])
        if n == 0:
            results.put((received, None))
            return
        filled += n


def through_host(host, clients, command):
    """Seconds from the start prompt until every subscribed client saw the whole output, the bytes
    each received, and the host's CPU seconds meanwhile."""
    control = zc.ZeltoClient(timeout=30)
    control.pair(zc.device_info(name="bench control"), PIN)
    name = f"bench-{uuid.uuid4().hex[:8]}"
    control.send_control("agentCommand", {"_0": {"spawn": {"_0": {
        "displayName": name, "command": f"read go; {command}; echo {MARK.decode()}",
        "workingDirectory": "/", "env": {}}}}})
    agent_id = None
    deadline = time.monotonic() + 30
    while agent_id is None and time.monotonic() < deadline:
        frame_type, payload = control.recv_frame(30)
        if frame_type != zc.CONTROL:
            continue
        msg, body = zc.decode_control(payload)
        if msg == "agentList":
            for agent in body["_0"]:
                if agent["name"] == name:
                    agent_id = agent["id"]
    if agent_id is None:
        raise SystemExit("the agent was not listed")
    ready = multiprocessing.Queue()
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=watcher, args=(agent_id, ready, results))
             for _ in range(clients)]
    for p in procs:
        p.start()
    for _ in procs:
        ready.get(timeout=60)
    time.sleep(0.5)  # every subscription has reached the registry
    cpu_before = cpu_seconds(host.proc.pid)
    start = time.monotonic()
    control.send_control("agentCommand", {"_0": {"prompt": {"id": agent_id, "text": "go"}}})
    outcomes = [results.get(timeout=CLIENT_TIMEOUT) for _ in procs]
    cpu = cpu_seconds(host.proc.pid) - cpu_before
    for p in procs:
        p.join()
    control.close()
    if any(end is None for _, end in outcomes):
        raise SystemExit("a client was disconnected before the end of the output")
    seconds = max(end for _, end in outcomes) - start
    return seconds, [received for received, _ in outcomes], cpu


def spread(values):
    ordered = sorted(values)
    return ordered[0], statistics.median(ordered), ordered[-1]


def main():
    multiprocessing.set_start_method("fork")
    folder = tempfile.mkdtemp(prefix="zelto-terminal-bench-")
    text = os.path.join(folder, "text.b64")
    write_text(text)
    command = f"cat {text}"
    direct, one, four, one_cpu, four_cpu = [], [], [], [], []
    host = HostProcess(pin=PIN)
    try:
        host.start()
        for round_number in range(ROUNDS):
            turns = ["direct", "one", "four"]
            turns = turns[round_number % 3:] + turns[:round_number % 3]
            for turn in turns:
                if turn == "direct":
                    seconds, direct_bytes = direct_seconds(command)
                    direct.append(seconds)
                elif turn == "one":
                    seconds, one_bytes, cpu = through_host(host, 1, command)
                    one.append(seconds)
                    one_cpu.append(cpu)
                else:
                    seconds, four_bytes, cpu = through_host(host, 4, command)
                    four.append(seconds)
                    four_cpu.append(cpu)
    finally:
        host.stop()
        host.cleanup()
        shutil.rmtree(folder, ignore_errors=True)
    mib = direct_bytes / (1 << 20)
    host_ratio = spread([d / o for d, o in zip(direct, one)])
    fan_ratio = spread([o / f for o, f in zip(one, four)])
    median = {name: statistics.median(v) for name, v in
              (("direct", direct), ("one", one), ("four", four))}
    print(f"output: {mib:.0f} MiB on the terminal (of {SIZE >> 20} MiB base64-encoded), "
          f"{ROUNDS} rounds")
    print(f"direct from a pty (cat): {median['direct']:7.2f} s  {mib / median['direct']:8.1f} MiB/s"
          " (median)")
    print(f"host, 1 client:          {median['one']:7.2f} s  {mib / median['one']:8.1f} MiB/s  "
          f"(received {one_bytes[0] / (1 << 20):.0f} MiB)")
    print(f"host, 4 clients:         {median['four']:7.2f} s  {mib / median['four']:8.1f} MiB/s "
          f"each  (received {min(four_bytes) / (1 << 20):.0f}-{max(four_bytes) / (1 << 20):.0f} "
          "MiB)")
    print("ratio host/direct (1 client) min/median/max %.2f/%.2f/%.2f  (target: median >= 0.5)"
          % host_ratio)
    print("ratio 4 clients / 1 client   min/median/max %.2f/%.2f/%.2f  (target: median >= 0.8)"
          % fan_ratio)
    print(f"host CPU per MiB (median): 1 client {statistics.median(one_cpu) / mib * 1000:.2f} ms, "
          f"4 clients {statistics.median(four_cpu) / mib * 1000:.2f} ms")
    benchtable.row(f"terminal output, 1 client: {mib / median['one']:.1f} MiB/s (ratio min/max "
                   f"{host_ratio[0]:.2f}/{host_ratio[2]:.2f})",
                   f"cat on a pty {mib / median['direct']:.1f} MiB/s", host_ratio[1], ">= 0.5",
                   host_ratio[1] >= 0.5)
    benchtable.row(f"terminal output, 4 clients: {mib / median['four']:.1f} MiB/s each (ratio "
                   f"min/max {fan_ratio[0]:.2f}/{fan_ratio[2]:.2f})",
                   f"1 client {mib / median['one']:.1f} MiB/s", fan_ratio[1], ">= 0.8",
                   fan_ratio[1] >= 0.8)


if __name__ == "__main__":
    main()
