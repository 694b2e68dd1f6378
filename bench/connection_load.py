#!/usr/bin/env python3
"""Many clients on one host: 1,000 concurrent loopback connections each complete the token
handshake, then every one exchanges an echo while all stay open.

Reports handshakes per second, the host's resident memory per idle authenticated connection and
its thread count before and with the connections. The reference is the same host measured in the
same run with one connection. Targets: under 64 KiB of RSS per idle connection (ratio to 64 KiB
below 1), and a thread count that does not grow with connections (ratio 1).

The host is measured twice in one run: headless (no X display), and as the desktop application
with its icon in a system tray (trayer on $DISPLAY), where the tray application must keep an idle
client under 16 KiB (ratio to 16 KiB below 1). Without a display or trayer the tray run is left
out and says so.

Clients connect from many loopback addresses (127.0.0.x), keeping the handshakes in flight within
the host's limits on connections waiting to authenticate. Run by scripts/bench.sh (ZELTO_HOST_BIN
= the release host, in a network namespace of its own: the host binds 47900).
"""

import os
import resource
import shutil
import subprocess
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
# A device holds at most this many connections (a newer one closes its oldest), so the load is
# spread over enough paired devices to keep every connection open.
PER_DEVICE = 8
DEVICES = -(-CONNECTIONS // PER_DEVICE)
PIN = "123456"


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} for {pid}")


TRAY_TARGET_KIB = 16


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f"connection_load: {what} within {timeout:.0f} s")
        time.sleep(0.1)


def tray_running():
    found = subprocess.run(["xdotool", "search", "--class", "trayer"], capture_output=True,
                           text=True)
    return found.returncode == 0 and found.stdout.strip() != ""


def start_tray():
    """trayer on $DISPLAY once it runs: the one scripts/bench.sh started (then None), or one of
    our own (then its process); False when there is no display, trayer or xdotool."""
    if not os.environ.get("DISPLAY") or not shutil.which("trayer") or not shutil.which("xdotool"):
        return False
    if tray_running():
        return None
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--SetDockType",
                             "true", "--transparent", "false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(tray_running, 10, "trayer did not start")
    return tray


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 8192)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < 2 * CONNECTIONS + 200:
        raise SystemExit(f"descriptor limit {want} is too low for {CONNECTIONS} connections")

    headless = measure("headless", {"DISPLAY": ""})
    tray = start_tray()
    if tray is False:
        print("connection_load: with the tray: not measured (needs $DISPLAY, trayer and xdotool)")
        return
    try:
        with_tray = measure("with the tray", {})
    finally:
        if tray is not None:
            tray.terminate()
            tray.wait()
    print(f"connection_load: the tray application's own cost per idle client "
          f"{with_tray - headless:.1f} KiB, with the tray {with_tray:.1f} KiB in all (ratio to "
          f"the {TRAY_TARGET_KIB} KiB target {with_tray / TRAY_TARGET_KIB:.2f}, target < 1)")
    benchtable.row(f"RSS per idle connection with the tray: {with_tray:.1f} KiB",
                   f"{TRAY_TARGET_KIB} KiB target", with_tray / TRAY_TARGET_KIB, "< 1",
                   with_tray < TRAY_TARGET_KIB)


def measure(label, env):
    """Runs the load against one host; returns its RSS per idle authenticated connection."""
    # --verbose: that the tray icon is shown is a verbose line on standard error.
    host = HostProcess(pin=PIN, args=["--verbose"], env=env)
    host.start()
    try:
        if env.get("DISPLAY") != "":
            wait_for(lambda: "tray icon shown" in host.stderr_text(), 30,
                     "the host did not show its tray icon")
        device = zc.device_info("bench")
        first = zc.ZeltoClient()
        _, token, _ = first.pair(device, PIN)
        first.ping(b"warm", skip_controls=True)
        devices = []
        for d in range(DEVICES):
            other = zc.device_info(f"bench {d}")
            pairing = zc.ZeltoClient()
            _, other_token, _ = pairing.pair(other, PIN)
            pairing.close()
            devices.append((other, other_token))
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
                    c.authenticate(*devices[i % DEVICES], timeout=60)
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

        print(f"connection_load ({label}): {CONNECTIONS} connections, token handshakes "
              f"{CONNECTIONS / elapsed:.0f}/s")
        print(f"connection_load ({label}): RSS per idle authenticated connection "
              f"{per_connection_kib:.1f} KiB (ratio to the 64 KiB target "
              f"{per_connection_kib / 64:.2f}, target < 1)")
        print(f"connection_load ({label}): threads {threads0} with one connection, {threads1} "
              f"with {CONNECTIONS + 1} (ratio {threads1 / threads0:.2f}, target 1)")
        benchtable.row(f"RSS per idle connection ({label}): {per_connection_kib:.1f} KiB",
                       "64 KiB target", per_connection_kib / 64, "< 1", per_connection_kib < 64)
        benchtable.row(f"threads with {CONNECTIONS + 1} connections ({label}): {threads1}",
                       f"{threads0} with one", threads1 / threads0, "1", threads1 <= threads0)
        for c in clients:
            c.close()
        first.close()
        return per_connection_kib
    finally:
        host.stop()
        host.cleanup()


if __name__ == "__main__":
    main()
