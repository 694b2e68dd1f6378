#!/usr/bin/env python3
"""Many clients on one host: 1,000 concurrent loopback connections each complete the token
handshake, then every one exchanges an echo while all stay open.

Reports handshakes per second, the host's resident memory per idle authenticated connection and
its thread count before and with the connections. The reference is the same host measured in the
same run with one connection. Targets: under 64 KiB of RSS per idle connection (ratio to 64 KiB
below 1), and a thread count that does not grow with connections (ratio 1).

Clients connect from many loopback addresses (127.0.0.x), keeping the handshakes in flight within
the host's limits on connections waiting to authenticate. Run by scripts/bench.sh (ZELTO_HOST_BIN
= the release host, in a network namespace of its own: the host binds 47900).
"""

import os
import resource
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import benchtable  # noqa: E402
import zelto_client as zc  # noqa: E402
from host_harness import HostProcess  # noqa: E402

CONNECTIONS = 1000
IN_FLIGHT = 32  # handshakes at once, below the 64 the host lets wait
SOURCES = 200   # 127.0.0.1 ... 127.0.0.200, at most a few handshakes each at once
PIN = "123456"


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} for {pid}")


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 8192)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < 2 * CONNECTIONS + 200:
        raise SystemExit(f"descriptor limit {want} is too low for {CONNECTIONS} connections")

    host = HostProcess(pin=PIN)
    host.start()
    try:
        device = zc.device_info("bench")
        first = zc.ZeltoClient()
        _, token, _ = first.pair(device, PIN)
        first.ping(b"warm", skip_controls=True)
        time.sleep(1.0)
        pid = host.proc.pid
        rss0 = status(pid, "VmRSS")
        threads0 = status(pid, "Threads")

        clients = [None] * CONNECTIONS
        errors = []
        gate = threading.Semaphore(IN_FLIGHT)

        def run(i):
            with gate:
                try:
                    c = zc.ZeltoClient(source=f"127.0.0.{1 + i % SOURCES}", timeout=60)
                    c.authenticate(device, token, timeout=60)
                    clients[i] = c
                except Exception as e:  # noqa: BLE001
                    errors.append(repr(e))

        start = time.monotonic()
        workers = [threading.Thread(target=run, args=(i,)) for i in range(CONNECTIONS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        elapsed = time.monotonic() - start
        if errors:
            raise SystemExit(f"{len(errors)} handshakes failed, first: {errors[0]}")

        # Every connection exchanges an echo (pings on all, then the pongs).
        for c in clients:
            c.send_frame(zc.PING, b"echo")
        for c in clients:
            while True:
                kind, data = c.recv_frame(60)
                if kind == zc.PONG:
                    break
        time.sleep(2.0)  # let the pushes of the handshakes settle
        rss1 = status(pid, "VmRSS")
        threads1 = status(pid, "Threads")
        per_connection_kib = (rss1 - rss0) / CONNECTIONS

        print(f"connection_load: {CONNECTIONS} connections, token handshakes "
              f"{CONNECTIONS / elapsed:.0f}/s")
        print(f"connection_load: RSS per idle authenticated connection {per_connection_kib:.1f} KiB"
              f" (ratio to the 64 KiB target {per_connection_kib / 64:.2f}, target < 1)")
        print(f"connection_load: threads {threads0} with one connection, {threads1} with "
              f"{CONNECTIONS + 1} (ratio {threads1 / threads0:.2f}, target 1)")
        benchtable.row(f"RSS per idle connection: {per_connection_kib:.1f} KiB", "64 KiB target",
                       per_connection_kib / 64, "< 1", per_connection_kib < 64)
        benchtable.row(f"threads with {CONNECTIONS + 1} connections: {threads1}",
                       f"{threads0} with one", threads1 / threads0, "1", threads1 <= threads0)
        for c in clients:
            c.close()
        first.close()
    finally:
        host.stop()


if __name__ == "__main__":
    main()
