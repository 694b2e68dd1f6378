#!/usr/bin/env python3
"""An idle host costs nothing: the CPU a host at rest spends over 60 s, with what its child
processes spent, as milliseconds of CPU per second.

Measured four ways, one host each: headless (no X display) with no client, headless with one
paired client connected, and as the desktop application with its icon in a system tray (trayer on
$DISPLAY) with no client and with one. A host at rest starts no program and wakes only for what is
new, so the target is the absolute one of at most 1 ms of CPU a second in every case (ratio to
1 ms/s below 1); the reference beside it is the tray program itself at rest, measured over the
same 60 s. Without a display or trayer the tray runs are left out and say so.

The host's CPU is the run time of its threads as the scheduler counts it (schedstat, to the
nanosecond; the tick-sampled utime and stime overcharge short timer wakes), plus cutime + cstime
of the children it reaped and the run time of children still running, read from /proc at the
start and the end of the window after the host has settled. Run by scripts/bench.sh (ZELTO_HOST_BIN = the release
host, in a network namespace of its own).
"""

import os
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

WINDOW = float(os.environ.get("ZELTO_IDLE_SECONDS", "60"))
# The first scans of agents and services run in the first seconds; the window starts after them.
SETTLE = 12.0
TARGET_MS_PER_S = 1.0
PIN = "123456"
TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the name, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rindex(")") + 2:].split()


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(int(entry))
            if fields and int(fields[1]) == pid:
                found.append(int(entry))
    return found


def run_seconds(pid):
    """CPU seconds the threads of the process now running have spent, as the scheduler counts
    them to the nanosecond (/proc/<pid>/task/*/schedstat). The tick-sampled utime and stime would
    charge a whole tick to a thread a timer wakes right at a tick, which is when timers wake."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return total / 1e9


def thread_seconds(pid):
    """{thread name: CPU seconds so far} of the process's threads, threads of one name summed."""
    by_name = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return by_name
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                ns = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
        by_name[name] = by_name.get(name, 0.0) + ns / 1e9
    return by_name


def busiest_threads(before, after, elapsed, count=5):
    """The threads that ran most over the window, as "name ms/s" texts."""
    spent = {name: (seconds - before.get(name, 0.0)) * 1000 / elapsed
             for name, seconds in after.items()}
    ranked = sorted(spent.items(), key=lambda item: -item[1])[:count]
    return ", ".join(f"{name} {ms:.2f}" for name, ms in ranked)


def cpu_seconds(pid, with_children=True):
    """CPU seconds the process spent so far, with what its children spent: those running (and
    theirs) by the scheduler's count, those it reaped by cutime + cstime."""
    seconds = run_seconds(pid)
    if with_children:
        fields = stat_fields(pid)
        if fields is not None:
            # After the name: state(0) ppid(1) ... cutime(13) cstime(14).
            seconds += (int(fields[13]) + int(fields[14])) / TICKS
        seconds += sum(cpu_seconds(child) for child in children_of(pid))
    return seconds


def tray_pid():
    """The trayer on this run's display: other runs on the machine may have theirs."""
    found = subprocess.run(["pgrep", "-x", "trayer"], capture_output=True, text=True)
    wanted = f"DISPLAY={os.environ.get('DISPLAY', '')}".encode()
    for pid in (int(p) for p in found.stdout.split()):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    return pid
        except OSError:
            continue
    return None


def start_tray():
    """trayer on $DISPLAY: the one scripts/bench.sh started (then None), or one of our own (then
    its process); False when there is no display or trayer."""
    if not os.environ.get("DISPLAY") or not shutil.which("trayer"):
        return False
    if tray_pid() is not None:
        return None
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--SetDockType",
                             "true", "--transparent", "false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while tray_pid() is None:
        if time.monotonic() > deadline:
            raise SystemExit("idle_cpu: trayer did not start within 10 s")
        time.sleep(0.1)
    return tray


class ConnectedClient:
    """One paired client that stays connected and reads whatever the host sends it."""

    def __init__(self):
        self.client = zc.ZeltoClient()
        self.client.pair(zc.device_info("idle bench"), PIN)
        self.frames = 0
        self._stop = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while not self._stop:
            try:
                self.client.recv_frame(timeout=1.0)
                self.frames += 1
            except TimeoutError:
                continue
            except Exception:  # noqa: BLE001 - the connection ended
                return

    def close(self):
        self._stop = True
        self.client.close()
        self._reader.join(5)


def measure(label, env, with_client, tray):
    """The host's (and its children's) CPU over the window in ms per second, and the tray's."""
    host = HostProcess(pin=PIN, args=["--verbose"], env=env)
    host.start()
    client = None
    try:
        if env.get("DISPLAY") != "":
            deadline = time.monotonic() + 30
            while "tray icon shown" not in host.stderr_text():
                if time.monotonic() > deadline:
                    raise SystemExit(f"idle_cpu ({label}): the host did not show its tray icon")
                time.sleep(0.1)
        if with_client:
            client = ConnectedClient()
        time.sleep(SETTLE)
        pid = host.proc.pid
        host0 = cpu_seconds(pid)
        threads0 = thread_seconds(pid)
        tray0 = cpu_seconds(tray, with_children=False) if tray else 0.0
        start = time.monotonic()
        time.sleep(WINDOW)
        elapsed = time.monotonic() - start
        host_ms = (cpu_seconds(pid) - host0) * 1000 / elapsed
        print(f"idle_cpu ({label}): busiest threads, ms of CPU a second: "
              f"{busiest_threads(threads0, thread_seconds(pid), elapsed)}")
        tray_ms = ((cpu_seconds(tray, with_children=False) - tray0) * 1000 / elapsed
                   if tray else None)
        if host.proc.poll() is not None:
            raise SystemExit(f"idle_cpu ({label}): the host ended:\n{host.stderr_text()}")
        return host_ms, tray_ms
    finally:
        if client is not None:
            client.close()
        host.stop()
        host.cleanup()


def report(label, host_ms, tray_ms):
    reference = f"{TARGET_MS_PER_S:g} ms/s target"
    if tray_ms is not None:
        reference += f"; trayer at rest {tray_ms:.2f} ms/s"
    print(f"idle_cpu ({label}): host and children {host_ms:.2f} ms of CPU a second over "
          f"{WINDOW:.0f} s ({reference}; ratio {host_ms / TARGET_MS_PER_S:.2f}, target < 1)")
    benchtable.row(f"idle CPU ({label}): {host_ms:.2f} ms/s", reference,
                   host_ms / TARGET_MS_PER_S, "< 1", host_ms < TARGET_MS_PER_S)


def main():
    for label, with_client in (("headless, no client", False), ("headless, one client", True)):
        report(label, *measure(label, {"DISPLAY": ""}, with_client, None))
    tray = start_tray()
    if tray is False:
        print("idle_cpu: with the tray: not measured (needs $DISPLAY and trayer)")
        return
    try:
        tray_process = tray.pid if tray is not None else tray_pid()
        for label, with_client in (("X desktop with tray, no client", False),
                                   ("X desktop with tray, one client", True)):
            report(label, *measure(label, {}, with_client, tray_process))
    finally:
        if tray is not None:
            tray.terminate()
            tray.wait()


if __name__ == "__main__":
    main()
