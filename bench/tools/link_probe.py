"""The pieces of the load benchmark (bench/session_under_load.py) that make a kernel
bottleneck in a network namespace and watch a host and its link while a case runs.

    prepare_loopback(); host.start(); add_router(rate)
    sampler = Sampler(host.proc.pid, router_backlog)
"""

import math
import re
import subprocess
import threading
import time

import zelto_client as zc

CONTROLS = ("cubic", "reno", "bbr", "bic", "htcp", "vegas", "westwood", "dctcp", "illinois")
QUEUE_SECONDS = 0.5  # what the router's queue holds
MTU = 1500
ROUTER = "zrouter0"  # the device that holds the router's queue
SAMPLE_EVERY = 0.5
FAST_SOURCE = "127.0.0.2"  # a client connecting from here passes the router by


# ---- the kernel bottleneck (inside a network namespace of its own) ----

def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def prepare_loopback():
    """Loopback as the link's wire (MTU 1500, one packet per packet) and cubic as the
    session's congestion control; returns how cubic was chosen."""
    run("ip", "link", "set", "dev", "lo", "mtu", str(MTU))
    # One packet of the queue is one packet on the wire: no 64 KiB segments through the qdisc.
    run("ip", "link", "set", "dev", "lo", "gso_max_size", str(MTU), "gso_max_segs", "1")
    try:
        with open("/proc/sys/net/ipv4/tcp_congestion_control", "w") as f:
            f.write("cubic")
        return "net.ipv4.tcp_congestion_control"
    except OSError:
        # A namespace other than the first may only choose among the allowed algorithms; a
        # route's own congestion control has no such limit.
        for route in ("127.0.0.0/8", "127.0.0.1"):
            run("ip", "route", "replace", "local", route, "dev", "lo", "table", "local", "proto",
                "kernel", "scope", "host", "src", "127.0.0.1", "congctl", "cubic")
        return "loopback routes' congctl"


def add_router(rate):
    """The router's queue for what the session port sends: an htb class at the rate feeding a
    pfifo that holds QUEUE_SECONDS of the link.

    The queue is on the way in, not on lo's way out: a packet in a queue on its sender's way out
    still counts against its socket, and TCP's small-queue limit then holds all but a packet or
    two in the socket, where the host sees them; past lo a packet is no longer the socket's, as
    past the phone network's first hop. So what comes from the session port is redirected on
    arrival through an intermediate device, which holds the class and the queue. (Added once the
    host runs: the harness starts a host only in a namespace of loopback alone.)
    """
    run("ip", "link", "add", ROUTER, "mtu", str(MTU), "type", "ifb")
    run("ip", "link", "set", "dev", ROUTER, "up")
    packets = math.ceil(QUEUE_SECONDS * rate / (MTU * 8))
    run("tc", "qdisc", "add", "dev", ROUTER, "root", "handle", "1:", "htb", "default", "1")
    run("tc", "class", "add", "dev", ROUTER, "parent", "1:", "classid", "1:1", "htb", "rate",
        f"{rate}bit")
    run("tc", "qdisc", "add", "dev", ROUTER, "parent", "1:1", "handle", "10:", "pfifo", "limit",
        str(packets))
    run("tc", "qdisc", "add", "dev", "lo", "handle", "ffff:", "ingress")
    # Over IPv4 only what goes to 127.0.0.1: a client connecting from FAST_SOURCE is on the
    # host's own machine, past the router.
    for prio, (protocol, match, only) in enumerate((("ip", "ip", ["match", "ip", "dst",
                                                                   "127.0.0.1/32"]),
                                                     ("ipv6", "ip6", [])), 1):
        run("tc", "filter", "add", "dev", "lo", "parent", "ffff:", "protocol", protocol, "prio",
            str(prio), "u32", "match", match, "sport", str(zc.DEFAULT_PORT), "0xffff", *only,
            "action", "mirred", "egress", "redirect", "dev", ROUTER)


def router_backlog():
    """Bytes waiting in the router's queue."""
    out = subprocess.run(["tc", "-s", "qdisc", "show", "dev", ROUTER], capture_output=True,
                         text=True).stdout
    found = re.search(r"qdisc pfifo 10:.*?backlog (\d+)b", out, re.S)
    return int(found.group(1)) if found else 0


# ---- what is sampled while a case runs ----

def memory_kib(pid):
    """(RSS, PSS) of the process in KiB."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss"):
                values[key] = int(rest.split()[0])
    return values["Rss"], values["Pss"]


def session_socket():
    """(bytes the host has written to its session socket that the kernel has not yet sent, the
    socket's congestion control)."""
    out = subprocess.run(["ss", "-tniH", "state", "established", "sport", "=",
                          f":{zc.DEFAULT_PORT}"], capture_output=True, text=True).stdout
    unsent, control = 0, None
    for line in out.splitlines():
        if line[:1].isspace():
            # The details start with options (ts, sack, ecn...) before the algorithm's name.
            words = line.split()
            control = control or next((w for w in words if w in CONTROLS), None)
            unsent += sum(int(w[len("notsent:"):]) for w in words if w.startswith("notsent:"))
    return unsent, control


class Sampler:
    """Every SAMPLE_EVERY s: the host's memory, its session socket's unsent bytes and congestion
    control, and `unseen()`, the bytes the link holds where the host cannot count them."""

    def __init__(self, pid, unseen):
        self.pid = pid
        self.unseen = unseen
        self.samples = []  # (at, rss KiB, pss KiB, socket's unsent bytes, unseen bytes)
        self.controls = set()
        self.stop = threading.Event()
        self.take()
        threading.Thread(target=self._run, daemon=True).start()

    def take(self):
        try:
            rss, pss = memory_kib(self.pid)
        except (OSError, KeyError):
            return
        unsent, control = session_socket()
        if control:
            self.controls.add(control)
        self.samples.append((time.monotonic(), rss, pss, unsent, self.unseen()))

    def _run(self):
        while not self.stop.wait(SAMPLE_EVERY):
            self.take()

    def between(self, start, end):
        """The samples taken from `start` to `end`, or the last one when none was."""
        return [s for s in self.samples if start <= s[0] <= end] or self.samples[-1:]
