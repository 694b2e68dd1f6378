#!/usr/bin/env python3
"""Whether a session keeps answering while it carries bulk and terminal floods, on three kinds of
slow link side by side. The release host, one paired client that pings every 0.5 s (ping/pong
frames), each measure on a host of its own:

Links (--link NAME[,NAME]):
  user32   the user-space link of tests/e2e/pacing_link.py: host -> client at the rate, 20 ms each
           way, its far end reading the host's socket through 32 KiB.
  kernel   a router's queue: in a network namespace of its own (root, iproute2), lo at MTU 1500
           (GSO cut to one packet), cubic congestion control (the namespace's default through
           net.ipv4.tcp_congestion_control, or, where the kernel keeps that to the first
           namespace, the loopback routes' congctl), and what the session port (47900) sends
           redirected on arrival through an htb class at the rate feeding a pfifo that holds
           500 ms of the link in 1500-byte packets. TCP sees the queue only as a growing round
           trip. (On lo's way out instead, TCP's small-queue limit would keep the queue to a
           packet or two and the bytes in the host's socket: no router's queue at all.)
  user128  the user-space link reading through 128 KiB: a proxy that acknowledges for the phone;
           the host sees only the rate it drains. What it takes ahead of the link is shown beside
           the figures: it is a floor the host cannot see below.

Cases (--case NAME[,NAME]), at 10, 2 and 1 Mbit/s (--rate 10,2,1):
  download  a 24 / 8 / 4 MiB download. Its payload rate as a share of the link: target >= 0.85.
  terminal  an agent's terminal printing 12 / 4 / 2 MB (`cat` of a file of base64 text). Its rate
            as a share of the link: target >= 0.8.
  yes       50 MB of `yes` on the terminal (33 MB of lines "y", each shown ending in CR LF),
            for at most --yes-seconds (default 60). The host's memory (/proc/PID/smaps_rollup)
            at its highest against idle just before: RSS target <= 32 MiB above (PSS beside it:
            its file-backed part moves with other processes).
  both      the terminal's `cat`, and 4 s later the download; besides each one's own rate, what
            each got of the link from the download's request until the first of them ended:
            each >= 0.35, together >= 0.85.
  flood     400 MB of `yes` on the terminal, at 2 Mbit/s only, for --flood-seconds (default
            20): the session must stay open (target), its pongs counted.
  agent     agent-like output beside the download: a program in the terminal writes 8 KiB every
            0.1 s at 10 Mbit/s, 4 KiB every 0.2 s at 2, 2 KiB every 0.2 s at 1, for 15 s, each
            write ending in a mark with when it was due and when it began. From due to the
            client, p95: target <= 400 ms at 10 Mbit/s, <= 800 ms at 2 and 1, every write
            arrived; and every write begun within its period of its due time (on time).
  screen    a 30 fps stream of the main display (zelto-x-painter keeps it changing) beside the
            terminal's `cat` and the download: the fewest pictures that arrived in any whole
            second until both had ended: target >= 10 at 10 Mbit/s, >= 5 at 2 (1: reported).
  replay    five switches to a terminal whose scrollback is full (subscribe, the replay's time of
            the link and 1 s, unsubscribe, 1 s); then a slow watcher (behind the link) beside a
            fast one (on the host's machine, past the link) of 8 s of `yes`, until the slow one
            has the end. The slow client's pong p95 in each: target as in the other cases.
  redraw    a full-screen program (alternate screen, raw mode) watched by a fast and a slow
            client, both subscribing while it waits; it then prints numbered lines for 3 s and
            draws a last screen. The redraw requests (Control-L) it read beyond one per
            subscribe (target 0), and where the slow watcher's screen ends once it stops moving
            (target: the last screen; else how many lines short).
  sleeper   a 46 MB `yes` job watched by a fast client alone; then again watched only by a client
            behind the link that stops reading (and pinging) 1 s in, its socket open (a receive
            buffer of 64 KiB, as a phone's, that then fills). The job's time then: target <= its
            time with the fast client + 3 s (">= 80 s" when it had not ended).
  watchers  no link, once: four loopback watchers of 50 MB of `yes` on one terminal: the bytes each
            got (target: all of it, each).
  loopback  no link: a terminal's `cat` of 400 MB and 128 MiB downloads through this host and
            through a reference host, alternated: --rounds turns (default 4, each build first in
            half of them) of a `cat` and five downloads, as many more of five downloads alone.
            The ratio of their median times (this host's throughput / the reference's):
            target >= 0.95; the spread of each is printed beside it. The reference is
            --reference-host PATH, or the release host built from
            --reference-commit (default 60787a1, the host before connections kept terminal output
            and bulk to the link) in a git worktree of its own, build/reference-<commit>, built
            in this run (incrementally when it is there already).
During each case except loopback: pong round trip p95 and max of the pings sent while it ran
(target on user32 and kernel: p95 <= 400 ms at 10 Mbit/s, <= 800 ms at 2 and 1; user128 is
reported beside them), and how many of them were answered. A ping still unanswered 5 s after the
case counts with the time it waited so far (shown as ">="). Sampled every 0.5 s beside them, at
their highest: the queue the host cannot see (the router's backlog; the far end's unread bytes on
a user-space link) and the bytes the host's session socket has not yet sent, each also in ms of
the link. (agent, screen, replay, redraw and sleeper report only their own figures, their
times on user128 without a target.) On the
kernel bottleneck a fast client connects from 127.0.0.2, which the router lets by.

Ends with a table of case x link x rate and a row for each target in scripts/bench.sh's closing
table. Run by scripts/bench.sh (BENCH_ONLY=session_under_load; ZELTO_HOST_BIN = the release host,
in a network namespace of its own: the host binds its fixed ports). A whole run takes about 100
minutes, plus the reference's build the first time.
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import agent_terminal_throughput  # noqa: E402
import benchtable  # noqa: E402
import file_transfer  # noqa: E402
import slow_link_download as sld  # noqa: E402
import zelto_client as zc  # noqa: E402
from frame_reader import FrameReader  # noqa: E402
from host_harness import HostProcess  # noqa: E402
from link_probe import (FAST_SOURCE, Sampler, add_router, prepare_loopback,  # noqa: E402
                        router_backlog)
from pacing_link import HOST_SIDE_BUFFER, PacingLink  # noqa: E402

PIN = sld.PIN
LINKS = {
    "user32": "user-space, reads 32 KiB",
    "kernel": "kernel htb+pfifo 500 ms",
    "user128": "user-space, reads 128 KiB",
}
PROXY_BUFFER = 128 * 1024
RATES = {10: 10_000_000, 2: 2_000_000, 1: 1_000_000}
DOWNLOAD_SIZE = {10_000_000: 24 << 20, 2_000_000: 8 << 20, 1_000_000: 4 << 20}
TEXT_SIZE = {10_000_000: 12_000_000, 2_000_000: 4_000_000, 1_000_000: 2_000_000}
YES_SIZE = 50_000_000
FLOOD_SIZE = 400_000_000
FLOOD_RATE = 2_000_000
CASES = ("download", "terminal", "yes", "both", "flood", "agent", "screen", "replay", "redraw",
         "sleeper", "loopback", "watchers")
P95_TARGET = {10_000_000: 0.4, 2_000_000: 0.8, 1_000_000: 0.8}
BOTH_EACH, BOTH_TOGETHER = 0.35, 0.85
BOTH_DOWNLOAD_AFTER = 4.0
DOWNLOAD_SHARE = 0.85
TERMINAL_SHARE = 0.8
MEMORY_ABOVE_IDLE = 32 << 20
LOOPBACK_TARGET = 0.95
LOOPBACK_TEXT = 400_000_000
LOOPBACK_DOWNLOAD = 128 << 20
LOOPBACK_DOWNLOADS = 5  # a turn
REFERENCE_COMMIT = "60787a1"

BEFORE_SECONDS = 2.0
GRACE_SECONDS = 5.0


# ---- one case on one link ----

def write_text(path, size):
    """`size` bytes of base64 text in lines, as a build log or a `cat` of a source tree prints."""
    subprocess.run(f"base64 /dev/urandom | head -c {size} > {path}", shell=True, check=True)


def log_end(host):
    lines = [line for line in host.stderr_text().splitlines() if line.strip()]
    return " / ".join(lines[-2:]) or "(nothing)"


def measure(case, link_kind, rate, limit):
    """Runs `case` through a host of its own behind the link; a dict of what was seen (times in s
    from the case's start)."""
    host = HostProcess(pin=PIN)
    link = session = sampler = None
    result = {"case": case, "link": link_kind, "rate": rate}
    try:
        if link_kind == "kernel":
            result["congestion"] = prepare_loopback()
        host.start()
        if link_kind == "kernel":
            add_router(rate)
        downloads = os.path.join(host.home, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        path = digest = command = None
        if case in ("download", "both"):
            size = DOWNLOAD_SIZE[rate]
            path, digest = sld.make_file(downloads, "big.bin", size)
            result["download"] = {"size": size}
        if case in ("terminal", "both"):
            text = os.path.join(host.home, "text.b64")
            write_text(text, TEXT_SIZE[rate])
            command = f"cat {text}"
        elif case in ("yes", "flood"):
            # The size is what the terminal shows: it turns each "y\n" into "y\r\n".
            shown = YES_SIZE if case == "yes" else FLOOD_SIZE
            command = f"yes | head -c {shown * 2 // 3}"
        if link_kind == "kernel":
            port, unseen = zc.DEFAULT_PORT, router_backlog
        else:
            buffer = PROXY_BUFFER if link_kind == "user128" else HOST_SIDE_BUFFER
            link = PacingLink(zc.DEFAULT_PORT, rate, sld.DELAY, host_buffer=buffer)
            port, unseen = link.port, link.host_side_unread
        client = zc.ZeltoClient(port=port, timeout=60)
        client.pair(zc.device_info(name="session under load"), PIN, timeout=60)
        session = sld.Session(client)
        agent = session.open_terminal("load", command) if command else None
        sampler = Sampler(host.proc.pid, unseen)
        time.sleep(BEFORE_SECONDS)
        sampler.take()
        idle = sampler.samples[-1]
        start = time.monotonic()
        if agent:
            session.prompt_terminal(agent)
        if path and agent:
            # As a person does: the terminal prints, then a download is asked for.
            time.sleep(BOTH_DOWNLOAD_AFTER)
        if path:
            session.request_download(path)
        if limit is None:
            volume = (DOWNLOAD_SIZE[rate] if path else 0) + (TEXT_SIZE[rate] if agent else 0)
            limit = volume * 8 / rate * 4 + 30

        def finished():
            return ((not path or session.file_done is not None)
                    and (not agent or session.terminal_end is not None))

        closed = None
        timeline = [[0.0, 0, 0]]  # [s from the start, download bytes, terminal bytes]
        while not finished() and time.monotonic() < start + limit:
            if session.error is not None:
                closed = time.monotonic()
                break
            time.sleep(0.05)
            timeline.append([time.monotonic() - start, session.file_bytes,
                             session.terminal_bytes])
        end = time.monotonic()
        sampler.take()
        if agent and not finished() and closed is None:
            try:
                session.send_control("agentCommand", {"_0": {"kill": {"id": agent}}})
            except OSError:  # the session has just ended: seen below
                pass
        # Pongs of the case's pings may come after it.
        in_case = lambda sent: start <= sent <= end  # noqa: E731
        grace = end + GRACE_SECONDS
        while (any(in_case(sent) for sent in list(session.pings.values()))
               and session.error is None and time.monotonic() < grace):
            time.sleep(0.05)
        if closed is None and session.error is not None:
            closed = time.monotonic()
        waited = time.monotonic()
        sampler.stop.set()
        result.update({
            "seconds": end - start,
            "finished": finished(),
            "limit": limit,
            "closed": None if closed is None else closed - start,
            "error": session.error,
            "pings": sorted([sent - start, rtt, True] for sent, rtt in session.rtts
                            if in_case(sent))
            + sorted([sent - start, waited - sent, False] for sent in
                     list(session.pings.values()) if in_case(sent)),
            "before": [rtt for sent, rtt in session.rtts if start - BEFORE_SECONDS <= sent < start],
            "memory": {"idle": idle[1:3],
                       "peak": [max(s[i] for s in sampler.between(start, end)) for i in (1, 2)]},
            "unsent": max(s[3] for s in sampler.between(start, end)),
            "unseen": max(s[4] for s in sampler.between(start, end)),
            "controls": sorted(sampler.controls),
            "timeline": timeline if case == "both" else [],
        })
        if path:
            result["download"].update({
                "bytes": session.file_bytes,
                "seconds": None if session.file_done is None
                else session.file_done - session.file_started,
                "whole": session.digest == digest})
        if agent:
            result["terminal"] = {"bytes": session.terminal_bytes, "seconds": None
                                  if session.terminal_end is None else session.terminal_end - start}
        if result["closed"] is not None:
            result["error"] = f"{session.error}; the host's log ends: {log_end(host)}"
    except Exception as e:
        raise SystemExit(f"{e!r}; the host's log ends: {log_end(host)}") from e
    finally:
        if sampler:
            sampler.stop.set()
        if session:
            session.close()
        if link:
            link.close()
        host.stop()
        host.cleanup()
    return result


def measure_in_namespace(case, rate, limit):
    """measure() on the kernel bottleneck, in a network namespace made for it alone."""
    measure_args = json.dumps({"case": case, "rate": rate, "limit": limit})
    proc = subprocess.Popen([os.path.join(ROOT, "scripts", "private-netns.sh"), sys.executable,
                             os.path.abspath(__file__), "--inside", measure_args],
                            stdout=subprocess.PIPE, text=True)
    result = None
    for line in proc.stdout:
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
        else:
            print(line, end="", flush=True)
    if proc.wait() != 0 or result is None:
        raise SystemExit(f"{case} on the kernel bottleneck failed (exit {proc.returncode})")
    return result


# ---- figures ----

def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def pongs(result):
    """(p95 s, max s, whether an unanswered ping is among them, answered, sent)."""
    pings = sorted(result["pings"], key=lambda p: p[1])
    if not pings:
        return None, None, False, 0, 0
    unanswered = any(not p[2] for p in pings)
    p95 = pings[min(len(pings) - 1, len(pings) * 95 // 100)][1]
    return p95, pings[-1][1], unanswered, sum(1 for p in pings if p[2]), len(pings)


def shares(result):
    """{what: share of the link} of what finished."""
    out = {}
    for what in ("download", "terminal"):
        part = result.get(what)
        if part and part.get("seconds"):
            out[what] = part["bytes"] / part["seconds"] * 8 / result["rate"]
    return out


def shares_while_both(result):
    """(seconds, download's share, terminal's share) of the link from the download's request
    until the first of them ended (or the case stopped): what each got while both wanted it."""
    timeline = result["timeline"]
    ends = [timeline[-1][0]]
    if result["download"].get("seconds"):  # from its request
        ends.append(BOTH_DOWNLOAD_AFTER + result["download"]["seconds"])
    if result["terminal"].get("seconds"):
        ends.append(result["terminal"]["seconds"])
    first = [t for t in timeline if t[0] <= BOTH_DOWNLOAD_AFTER][-1]
    last = [t for t in timeline if t[0] <= min(ends)][-1]
    seconds = last[0] - first[0]
    if seconds <= 0:
        return 0.0, 0.0, 0.0
    link_bytes = result["rate"] / 8 * seconds
    return seconds, (last[1] - first[1]) / link_bytes, (last[2] - first[2]) / link_bytes


def memory_above_idle(result):
    """(RSS, PSS) above idle at their highest, in bytes."""
    idle, peak = result["memory"]["idle"], result["memory"]["peak"]
    return (peak[0] - idle[0]) * 1024, (peak[1] - idle[1]) * 1024


def link_ms(byte_count, rate):
    return byte_count * 8 / rate * 1000


def case_label(case, rate):
    if case == "download":
        return f"(a) download {DOWNLOAD_SIZE[rate] >> 20} MiB"
    if case == "terminal":
        return f"(b) cat {TEXT_SIZE[rate] // 1_000_000} MB"
    if case == "yes":
        return f"(c) yes {YES_SIZE // 1_000_000} MB"
    if case == "both":
        return "(d) (a) + (b)"
    if case == "flood":
        return f"yes {FLOOD_SIZE // 1_000_000} MB"
    size, period = AGENT_WRITES[rate]
    return {"agent": f"agent output {size >> 10} KiB / {period:g} s beside (a)",
            "screen": "30 fps screen beside (a) + (b)",
            "replay": f"replay of {SCROLLBACK >> 10} KiB",
            "redraw": "full-screen program, fast + slow watcher",
            "sleeper": "a watcher stops reading"}[case]


def describe(result):
    """One line of the table."""
    rate = result["rate"]
    p95, top, unanswered, answered, sent = pongs(result)
    at_least = ">=" if unanswered else ""
    cells = [case_label(result["case"], rate), LINKS[result["link"]], f"{rate // 1_000_000} Mbit/s",
             "-" if p95 is None else at_least + ms(p95), "-" if top is None else at_least + ms(top),
             f"{answered}/{sent}"]
    cells.append(" ".join(f"{w} {s:.2f}" for w, s in shares(result).items()) or "-")
    rss, pss = memory_above_idle(result)
    cells.append(f"+{rss / (1 << 20):.0f}/+{pss / (1 << 20):.0f} MiB")
    cells.append(f"{result['unseen'] >> 10} KiB = {link_ms(result['unseen'], rate):.0f} ms")
    cells.append(f"{result['unsent'] >> 10} KiB = {link_ms(result['unsent'], rate):.0f} ms")
    notes = []
    if result["closed"] is not None:
        notes.append(f"session closed at {result['closed']:.1f} s: {result['error']}")
    elif not result["finished"]:
        notes.append(f"stopped at {result['limit']:.0f} s")
    if result.get("download") and result["finished"] and not result["download"]["whole"]:
        notes.append("download NOT whole")
    if result["link"] == "kernel":
        notes.append(f"{'/'.join(result['controls'])} via {result['congestion']}")
    cells.append("; ".join(notes))
    return cells


HEADS = ["case", "link", "rate", "pong p95", "pong max", "answered", "share of link",
         "memory +RSS/+PSS", "unseen queue", "host unsent", "notes"]


def print_table(rows):
    widths = [max(len(x) for x in column) for column in zip(HEADS, *rows)]
    for r in [HEADS, ["-" * w for w in widths], *rows]:
        print("  ".join(x.ljust(w) for x, w in zip(r, widths)).rstrip())


def table_rows(result):
    """The case's rows of scripts/bench.sh's closing table."""
    rate, link, case = result["rate"], result["link"], result["case"]
    where = f"{case_label(case, rate)}, {LINKS[link]}, {rate // 1_000_000} Mbit/s"
    p95, _, unanswered, answered, sent = pongs(result)
    before = result["before"]
    if p95 is not None and case != "flood":
        target = P95_TARGET[rate]
        if link == "user128":
            reference = (f"no target: far end took {result['unseen'] >> 10} KiB ahead = "
                         f"{link_ms(result['unseen'], rate):.0f} ms of link")
            met = None
        else:
            reference = (f"{ms(target)} target; {ms(statistics.median(before))} before"
                         if before else f"{ms(target)} target")
            met = p95 <= target and not unanswered
        benchtable.row(f"{where}: pong p95 {'>=' if unanswered else ''}{ms(p95)}", reference,
                       p95 / target, f"<= {ms(target)}", met)
    for what, share in shares(result).items():
        if case == "download" or case == "terminal":
            target = DOWNLOAD_SHARE if what == "download" else TERMINAL_SHARE
            benchtable.row(f"{where}: {what} at {share * rate / 1e6:.2f} Mbit/s",
                           f"link {rate / 1e6:g} Mbit/s", share, f">= {target}", share >= target)
    if case == "both" and result["timeline"]:
        seconds, download, terminal = shares_while_both(result)
        for what, share, target in (("download", download, BOTH_EACH),
                                    ("terminal", terminal, BOTH_EACH),
                                    ("together", download + terminal, BOTH_TOGETHER)):
            benchtable.row(f"{where}: while both ran ({seconds:.1f} s): {what} {share:.2f} of the "
                           f"link", f"link {rate / 1e6:g} Mbit/s", share, f">= {target}",
                           share >= target)
    if case == "yes":
        # The target is on RSS: the file-backed part of PSS moves as other processes map and
        # unmap the same libraries.
        rss, pss = memory_above_idle(result)
        idle_rss = result["memory"]["idle"][0] / 1024
        benchtable.row(f"{where}: host memory +{rss / (1 << 20):.1f} MiB RSS "
                       f"(+{pss / (1 << 20):.1f} MiB PSS)", f"idle {idle_rss:.0f} MiB RSS",
                       rss / MEMORY_ABOVE_IDLE, f"<= +{MEMORY_ABOVE_IDLE >> 20} MiB",
                       rss <= MEMORY_ABOVE_IDLE)
    if case == "flood":
        open_ = result["closed"] is None
        benchtable.row(f"{where}: session {'open' if open_ else 'closed'} after "
                       f"{result['seconds']:.0f} s, {answered}/{sent} pongs",
                       "the session stays open", answered / sent if sent else 0.0, "open", open_)


# ---- several producers at once: what each one gets ----

AGENT_WRITES = {10_000_000: (8192, 0.1), 2_000_000: (4096, 0.2), 1_000_000: (2048, 0.2)}
AGENT_SECONDS = 15.0
AGENT_TARGET = {10_000_000: 0.4, 2_000_000: 0.8, 1_000_000: 0.8}
SCREEN_TARGET = {10_000_000: 10, 2_000_000: 5}  # fewest pictures in any second
SCREEN_WARMUP = 2.0
SCROLLBACK = 256 * 1024
SWITCHES = 5
SLOW_FLOOD_SECONDS = 8.0
REDRAW_SECONDS = 3.0
SLEEP_JOB = 46_000_000  # shown, a `yes` turned "y\r\n"
SLEEP_AFTER = 1.0  # the watcher reads this long, then stops
SLEEP_SLACK = 3.0
SLEEP_LIMIT = 80.0
SLEEPER_BUFFER = 64 * 1024
WATCHERS = 4
WATCHERS_SHOWN = 50_000_000

# Written into the agent's pseudo-terminal by case `agent`: `size` bytes every `period` s for
# `seconds`, each write ending in a mark with its number, when it was due and when it began
# (CLOCK_MONOTONIC, as this script's time.monotonic()).
AGENT_PROGRAM = r"""
import sys, time
size, period, seconds = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
out = sys.stdout.buffer
line = b"." * 99 + b"\n"
first = time.monotonic() + 0.1
for i in range(int(seconds / period)):
    due = first + i * period
    wait = due - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    began = time.monotonic()
    mark = b"<<W %d %.4f %.4f>>\n" % (i, due, began)
    body = size - len(mark)
    out.write(line * (body // 100) + b"-" * (body % 100) + mark)
    out.flush()
"""
AGENT_MARK = re.compile(rb"<<W (\d+) ([\d.]+) ([\d.]+)>>")

# Run by case `redraw`: a full-screen program (the alternate screen) that waits for its watchers
# to subscribe, prints numbered lines for `seconds` as fast as its terminal takes them, draws its
# last screen, and writes how many redraw requests (Control-L) it read and its last line.
REDRAW_PROGRAM = r"""
import os, sys, threading, time, tty
seconds, report = float(sys.argv[1]), sys.argv[2]
tty.setraw(0)
requests = [0]
def read():
    while True:
        got = os.read(0, 4096)
        if not got:
            return
        requests[0] += got.count(b"\x0c")
threading.Thread(target=read, daemon=True).start()
out = sys.stdout.buffer
out.write(b"\x1b[?1049h\x1b[2J\x1b[H")
out.flush()
time.sleep(2.0)
n = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    out.write(b"".join(b"line %09d\r\n" % (n + k) for k in range(100)))
    out.flush()
    n += 100
out.write(b"\x1b[2J\x1b[HFINAL %d\r\n" % n)
out.flush()
time.sleep(1.5)
with open(report, "w") as f:
    f.write("%d %d" % (requests[0], n))
"""


class Stage:
    """A host behind one link with clients on it: `slow` ones behind the link, `fast` ones on the
    host's own machine."""

    def __init__(self, link_kind, rate):
        self.link_kind, self.rate = link_kind, rate
        self.host = HostProcess(pin=PIN)
        self.link = None
        self.sessions = []
        self.extra = {}
        if link_kind == "kernel":
            self.extra["congestion"] = prepare_loopback()
        self.host.start()
        if link_kind == "kernel":
            add_router(rate)
            self.port, self.unseen = zc.DEFAULT_PORT, router_backlog
        else:
            buffer = PROXY_BUFFER if link_kind == "user128" else HOST_SIDE_BUFFER
            self.link = PacingLink(zc.DEFAULT_PORT, rate, sld.DELAY, host_buffer=buffer)
            self.port, self.unseen = self.link.port, self.link.host_side_unread
        self.home = self.host.home
        self.downloads = os.path.join(self.home, "Downloads")
        os.makedirs(self.downloads, exist_ok=True)

    def client(self, name, fast=False):
        if fast:
            source = FAST_SOURCE if self.link_kind == "kernel" else None
            client = zc.ZeltoClient(port=zc.DEFAULT_PORT, timeout=60, source=source)
        else:
            client = zc.ZeltoClient(port=self.port, timeout=60)
        client.pair(zc.device_info(name=name), PIN, timeout=60)
        return client

    def session(self, name, fast=False, client=None):
        session = sld.Session(client or self.client(name, fast))
        self.sessions.append(session)
        return session

    def spawn(self, session, name, command):
        """An agent running `command`, then printing sld.MARK; its id (nobody subscribed)."""
        session.send_control("agentCommand", {"_0": {"spawn": {"_0": {
            "displayName": name, "workingDirectory": "/", "env": {},
            "command": f"{command}; echo {sld.MARK.decode()}"}}}})
        sld.wait_for(lambda: name in session.agents, 30, "the agent")
        return session.agents[name]

    def program(self, name, text):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def close(self):
        for session in self.sessions:
            session.close()
        if self.link:
            self.link.close()
        self.host.stop()
        self.host.cleanup()


def subscribe(session, agent, on=True):
    session.send_control("agentCommand",
                         {"_0": {"subscribe" if on else "unsubscribe": {"id": agent}}})


def wait_until(condition, limit):
    """True once `condition()` holds, False after `limit` s."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def pong_figures(session, start, end):
    """Round trips of the pings sent from `start` to `end`, those still unanswered counted with
    what they waited so far: (p95 s, max s, any unanswered, answered, sent)."""
    now = time.monotonic()
    pings = [(rtt, True) for sent, rtt in session.rtts if start <= sent <= end]
    pings += [(now - sent, False) for sent in list(session.pings.values()) if start <= sent <= end]
    if not pings:
        return None, None, False, 0, 0
    pings.sort()
    p95 = pings[min(len(pings) - 1, len(pings) * 95 // 100)][0]
    return (p95, pings[-1][0], any(not done for _, done in pings),
            sum(1 for _, done in pings if done), len(pings))


def pong_row(where, what, figures, target):
    p95, top, unanswered, answered, sent = figures
    if p95 is None:
        return [f"{where}: {what}: no pings", "-", 0.0, f"<= {ms(target)}", False]
    at_least = ">=" if unanswered else ""
    return [f"{where}: {what}: pong p95 {at_least}{ms(p95)} (max {at_least}{ms(top)}, "
            f"{answered}/{sent} answered)", f"{ms(target)} target", p95 / target,
            f"<= {ms(target)}", p95 <= target and not unanswered]


def finish(session, limit, *conditions):
    """Waits until every condition holds, the session fails, or `limit` s pass."""
    return wait_until(lambda: session.error is not None or all(c() for c in conditions), limit)


def case_agent(stage, where):
    """Agent-like output beside a download: from each write to the client, and whether the
    program made each write on time."""
    rate = stage.rate
    size, period = AGENT_WRITES[rate]
    path, _ = sld.make_file(stage.downloads, "big.bin", DOWNLOAD_SIZE[rate])
    program = stage.program("agent.py", AGENT_PROGRAM)
    session = stage.session("agent")
    arrivals = {}  # write -> (due, began, arrival)
    tail = [b""]

    def tap(frame_type, payload, now):
        if frame_type != zc.TERMINAL:
            return
        seen = tail[0] + bytes(payload[16:])
        last = 0
        for found in AGENT_MARK.finditer(seen):
            arrivals[int(found.group(1))] = (float(found.group(2)), float(found.group(3)), now)
            last = found.end()
        tail[0] = seen[max(last, len(seen) - 64):]

    session.taps.append(tap)
    agent = session.open_terminal(
        "agent", f"python3 {program} {size} {period} {AGENT_SECONDS}")
    time.sleep(BEFORE_SECONDS)
    session.request_download(path)
    time.sleep(1.0)  # the download is under way
    session.prompt_terminal(agent)
    writes = int(AGENT_SECONDS / period)
    finish(session, AGENT_SECONDS + 60, lambda: session.terminal_end is not None)
    delays = sorted(arrival - due for due, _, arrival in arrivals.values())
    on_time = sum(1 for due, began, _ in arrivals.values() if began - due < period)
    target = AGENT_TARGET[rate]
    if not delays:
        return [[f"{where}: no write reached the client", "-", 0.0, f"<= {ms(target)}", False]]
    p95 = delays[min(len(delays) - 1, len(delays) * 95 // 100)]
    download_done = session.file_done is not None
    return [[f"{where}: {size >> 10} KiB every {period:g} s: write to client p95 {ms(p95)} "
             f"(max {ms(delays[-1])}; {len(delays)}/{writes} arrived"
             + ("" if download_done else ", the download still running") + ")",
             f"{ms(target)} target", p95 / target, f"<= {ms(target)}",
             p95 <= target and len(delays) == writes],
            [f"{where}: writes made on time: {on_time}/{writes}", f"{writes} writes",
             on_time / writes, "all", on_time == writes]]


def case_screen(stage, where):
    """A 30 fps screen stream beside a terminal flood and a download: pictures in each second."""
    rate = stage.rate
    path, _ = sld.make_file(stage.downloads, "big.bin", DOWNLOAD_SIZE[rate])
    text = os.path.join(stage.home, "text.b64")
    write_text(text, TEXT_SIZE[rate])
    client = stage.client("screen")
    got, _ = client.collect(["hostState"], timeout=30)
    display = next(d for d in got["hostState"]["_0"]["displays"] if d["isMain"])["id"]
    painter = subprocess.Popen([sld.painter_binary()], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        session = stage.session("screen", client=client)
        agent = session.open_terminal("flood", f"cat {text}")
        session.send_control("startStream", {"_0": {
            "streamID": sld.STREAM, "target": {"display": {"id": display}},
            "config": {"maxDimension": 1280, "maxFPS": 30, "codec": "h264", "quality": 0.5,
                       "showsCursor": False}}})
        time.sleep(SCREEN_WARMUP)
        start = time.monotonic()
        session.request_download(path)
        session.prompt_terminal(agent)
        volume = DOWNLOAD_SIZE[rate] + TEXT_SIZE[rate]
        finish(session, volume * 8 / rate * 4 + 30, lambda: session.file_done is not None,
               lambda: session.terminal_end is not None)
        # Until both ended: the flood may come only once the download is done.
        ends = (session.file_done, session.terminal_end)
        end = max(ends) if all(ends) else time.monotonic()
    finally:
        painter.kill()
        painter.wait()
    seconds = int(end - start)
    counts = [0] * max(seconds, 1)
    for arrival, _ in session.ages:
        if start <= arrival < start + seconds:
            counts[int(arrival - start)] += 1
    fewest = min(counts)
    target = SCREEN_TARGET.get(rate)
    return [[f"{where}: fewest pictures in any second until both ended: {fewest} "
             f"(median {statistics.median(counts):g}, over {seconds} s)",
             "30 fps stream" if target else "30 fps stream; no target at this rate",
             fewest / target if target else fewest / 30, f">= {target}" if target else "-",
             fewest >= target if target else None]]


def case_replay(stage, where):
    """Switching to a terminal whose scrollback is full, and a slow watcher beside a fast one:
    the slow client's pongs."""
    rate = stage.rate
    target = P95_TARGET[rate]
    text = os.path.join(stage.home, "text.b64")
    write_text(text, SCROLLBACK * 2)
    session = stage.session("switching")
    agent = stage.spawn(session, "full", f"cat {text}; sleep 3600")
    time.sleep(2.0)  # the scrollback is full
    replay_seconds = SCROLLBACK * 8 / rate
    start = time.monotonic()
    for _ in range(SWITCHES):
        subscribe(session, agent)
        time.sleep(replay_seconds + 1.0)
        subscribe(session, agent, on=False)
        time.sleep(1.0)
    end = time.monotonic()
    wait_until(lambda: not any(start <= s <= end for s in list(session.pings.values())),
               GRACE_SECONDS)
    rows = [pong_row(where, f"{SWITCHES} switches to a full scrollback",
                     pong_figures(session, start, end), target)]
    fast = stage.session("fast watcher", fast=True)
    flood = stage.spawn(fast, "flood", f"read go; timeout {SLOW_FLOOD_SECONDS:g} yes")
    subscribe(fast, flood)
    sld.wait_for(lambda: flood in session.agents.values(), 30, "the agent's listing")
    subscribe(session, flood)
    time.sleep(1.0)
    start = time.monotonic()
    fast.send_control("agentCommand", {"_0": {"prompt": {"id": flood, "text": "go"}}})
    # The slow watcher catches up after the program ends; the case runs until it has.
    session.terminal_end = None
    finish(session, SLOW_FLOOD_SECONDS + 60, lambda: session.terminal_end is not None)
    end = time.monotonic()
    wait_until(lambda: not any(start <= s <= end for s in list(session.pings.values())),
               GRACE_SECONDS)
    rows.append(pong_row(where, "slow watcher beside a fast one",
                         pong_figures(session, start, end), target))
    return rows


def case_redraw(stage, where):
    """A full-screen program watched by a fast and a slow client: redraw requests it read, and
    where the slow watcher's screen ends."""
    program = stage.program("redraw.py", REDRAW_PROGRAM)
    report = os.path.join(stage.home, "redraw.txt")
    fast = stage.session("fast watcher", fast=True)
    slow = stage.session("slow watcher")
    tail = [b""]

    def tap(frame_type, payload, now):
        if frame_type == zc.TERMINAL:
            tail[0] = (tail[0] + bytes(payload[16:]))[-4096:]

    slow.taps.append(tap)
    agent = stage.spawn(fast, "fullscreen", f"python3 {program} {REDRAW_SECONDS:g} {report}")
    sld.wait_for(lambda: agent in slow.agents.values(), 30, "the agent's listing")
    subscribe(fast, agent)
    subscribe(slow, agent)
    subscribes = 2
    if not wait_until(lambda: os.path.exists(report), REDRAW_SECONDS + 30):
        return [[f"{where}: the program did not end", "-", 0.0, "0", False]]
    time.sleep(0.2)
    with open(report) as f:
        requests, last = (int(x) for x in f.read().split())
    # The slow watcher's screen: what it has once it no longer moves.
    settled, before, deadline = 0.0, None, time.monotonic() + 60
    while settled < 3.0 and slow.error is None and time.monotonic() < deadline:
        time.sleep(0.5)
        settled = settled + 0.5 if tail[0] == before else 0.0
        before = tail[0]
    final = b"FINAL %d" % last
    numbers = re.findall(rb"line (\d{9})", tail[0])
    if final in tail[0] and not re.search(rb"line \d{9}", tail[0][tail[0].rfind(final):]):
        screen = "ends on the program's last screen"
    elif numbers:
        screen = f"ends {last - 1 - int(numbers[-1])} lines short of the last"
    else:
        screen = "ends without a line of the output"
    beyond = requests - subscribes
    return [[f"{where}: redraw requests beyond one per subscribe: {beyond} "
             f"({requests} read, {subscribes} subscribes)", "0 target", float(beyond), "0",
             beyond <= 0],
            [f"{where}: slow watcher's screen {screen} ({last} lines)",
             "the program's last screen",
             1.0 if screen.startswith("ends on") else 0.0, "last screen",
             screen.startswith("ends on")]]


def sleep_job(stage, fast, slow, name):
    """Seconds the job took, watched by `fast` alone, or (`slow` given) by `slow` alone, which
    stops reading SLEEP_AFTER s in; None when it had not ended after SLEEP_LIMIT s."""
    times = os.path.join(stage.home, f"{name}.times")
    agent = stage.spawn(fast, name, "read go; s=$(date +%s.%N); "
                        f"yes | head -c {SLEEP_JOB * 2 // 3}; e=$(date +%s.%N); "
                        f"echo $s $e > {times}")
    if not slow:
        subscribe(fast, agent)
    else:
        sld.wait_for(lambda: agent in slow.agents.values(), 30, "the agent's listing")
        subscribe(slow, agent)
    time.sleep(1.0)
    fast.send_control("agentCommand", {"_0": {"prompt": {"id": agent, "text": "go"}}})
    if slow:
        time.sleep(SLEEP_AFTER)
        slow.asleep.set()
    if not wait_until(lambda: os.path.exists(times) and os.path.getsize(times) > 0, SLEEP_LIMIT):
        return None
    time.sleep(0.1)
    with open(times) as f:
        began, ended = (float(x) for x in f.read().split())
    return ended - began


def case_sleeper(stage, where):
    """A watcher that stops reading with its socket open, the job's only one: the job's run time
    against its time watched by a client that keeps up."""
    fast = stage.session("fast watcher", fast=True)
    alone = sleep_job(stage, fast, None, "alone")
    client = stage.client("sleeping watcher")
    # A phone's receive buffer, not the megabytes this machine's would grow to: once it is full
    # the host's bytes wait on the host.
    client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLEEPER_BUFFER)
    slow = stage.session("sleeping watcher", client=client)
    beside = sleep_job(stage, fast, slow, "beside")
    mb = SLEEP_JOB // 1_000_000
    if alone is None:
        return [[f"{where}: the {mb} MB job did not end with a fast watcher", "-", 0.0, "-",
                 False]]
    shown = f">= {SLEEP_LIMIT:.0f} s" if beside is None else f"{beside:.1f} s"
    took = SLEEP_LIMIT if beside is None else beside
    return [[f"{where}: {mb} MB job watched by a client that stopped reading: {shown}",
             f"watched by one that keeps up {alone:.1f} s", took / alone, f"<= alone + {SLEEP_SLACK:g} s",
             beside is not None and beside <= alone + SLEEP_SLACK]]


def measure_producers(case, link_kind, rate):
    """Runs one of the cases of several producers behind the link; its rows of the closing
    table."""
    where = f"{case_label(case, rate)}, {LINKS[link_kind]}, {rate // 1_000_000} Mbit/s"
    stage = None
    try:
        stage = Stage(link_kind, rate)
        rows = PRODUCER_CASES[case](stage, where)
        if link_kind == "user128":
            # Times there include what the far end took ahead, which the host cannot see.
            for row in rows:
                if row[3].startswith("<=") and row[3].endswith("ms"):
                    row[1], row[4] = "no target: the far end reads 128 KiB ahead", None
        errors = [s.error for s in stage.sessions if s.error]
        if errors:
            rows.append([f"{where}: session ended: {errors[0]}; the host's log ends: "
                         f"{log_end(stage.host)}", "-", 0.0, "open", False])
        return {"case": case, "link": link_kind, "rate": rate, "rows": rows, **stage.extra}
    except Exception as e:
        raise SystemExit(f"{e!r}; the host's log ends: "
                         f"{log_end(stage.host) if stage else '-'}") from e
    finally:
        if stage:
            stage.close()


PRODUCER_CASES = {
    "agent": case_agent,
    "screen": case_screen,
    "replay": case_replay,
    "redraw": case_redraw,
    "sleeper": case_sleeper,
}


def four_watchers():
    """Four loopback watchers of one terminal's WATCHERS_SHOWN bytes: the bytes each got."""
    host = HostProcess(pin=PIN)
    try:
        host.start()
        seconds, received, _ = agent_terminal_throughput.through_host(
            host, WATCHERS, f"yes | head -c {WATCHERS_SHOWN * 2 // 3}")
    finally:
        host.stop()
        host.cleanup()
    # Each got the output, the echo of the prompt and the end mark; the least is the measure.
    whole = WATCHERS_SHOWN + len(agent_terminal_throughput.MARK)
    got = " ".join(f"{r:,}" for r in received)
    benchtable.row(f"{WATCHERS} loopback watchers of {WATCHERS_SHOWN // 1_000_000} MB of output: "
                   f"bytes each got {got} in {seconds:.1f} s",
                   f"at least {whole:,} shown", min(received) / whole, "all",
                   min(received) >= whole)


# ---- loopback: this host against a reference build ----

def git(*args, cwd=ROOT):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def reference_build(commit):
    """The release host built from `commit` in a worktree of its own under build/."""
    sha = git("rev-parse", "--verify", f"{commit}^{{commit}}")
    tree = os.path.join(ROOT, "build", f"reference-{sha[:12]}")
    if not os.path.exists(tree):
        git("worktree", "add", "--detach", tree, sha)
    elif git("rev-parse", "HEAD", cwd=tree) != sha:
        raise SystemExit(f"{tree} is not a checkout of {sha}: remove it (git worktree remove)")
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "3")
    print(f"loopback: building the reference host of {sha[:12]} in {tree}", flush=True)
    for command in (["cmake", "--preset", "release"],
                    ["cmake", "--build", "--preset", "release", "--target", "zelto-host", "-j",
                     jobs]):
        subprocess.run(command, cwd=tree, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(tree, "build", "release", "zelto-host"), sha[:12]


def through(binary, text, payload):
    """Seconds of a terminal's `cat` of `text` (None without `text`), and of each of
    LOOPBACK_DOWNLOADS downloads of a copy of `payload` (each a fraction of a second: one alone
    says little)."""
    host = HostProcess(pin=PIN, binary=binary)
    seconds = None
    try:
        host.start()
        downloads = os.path.join(host.home, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        path, digest = sld.make_file(downloads, "big.bin", payload)
        if text:
            seconds, received, _ = agent_terminal_throughput.through_host(host, 1, f"cat {text}")
            if received[0] < LOOPBACK_TEXT:
                raise SystemExit(f"the terminal brought {received[0]} of {LOOPBACK_TEXT} bytes")
        client = zc.ZeltoClient(timeout=60)
        client.pair(zc.device_info(name="session under load"), PIN)
        reader = FrameReader(client, timeout=120)
        took = [file_transfer.host_download(reader, path, digest, size=payload)
                for _ in range(LOOPBACK_DOWNLOADS)]
        client.close()
    finally:
        host.stop()
        host.cleanup()
    return seconds, took


def loopback(args):
    if args.reference_host:
        reference, name = args.reference_host, args.reference_host
    else:
        reference, name = reference_build(args.reference_commit)
    folder = tempfile.mkdtemp(prefix="zelto-load-bench-")
    times = {"ours": ([], []), "reference": ([], [])}
    try:
        text = os.path.join(folder, "text.b64")
        write_text(text, LOOPBACK_TEXT)
        # Alternated, so both builds meet the same load of a shared machine; the downloads,
        # short, alternate twice as often, half the turns without a `cat`.
        for turn in range(args.rounds * 2):
            order = [("ours", os.environ["ZELTO_HOST_BIN"]), ("reference", reference)]
            for who, binary in order[turn % 2:] + order[:turn % 2]:
                cat, downloads = through(binary, text if turn < args.rounds else None,
                                         LOOPBACK_DOWNLOAD)
                if cat is not None:
                    times[who][0].append(cat)
                times[who][1].extend(downloads)
                print(f"loopback turn {turn + 1}, {who}: "
                      + ("" if cat is None else f"cat {cat:.2f} s, ") + "downloads "
                      + " ".join(f"{d:.2f}" for d in downloads) + " s", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for index, what in enumerate((f"terminal cat {LOOPBACK_TEXT // 1_000_000} MB",
                                  f"download {LOOPBACK_DOWNLOAD >> 20} MiB")):
        ours = statistics.median(times["ours"][index])
        theirs = statistics.median(times["reference"][index])
        ratio = theirs / ours
        spread = {who: f"{min(t[index]):.2f}-{max(t[index]):.2f}" for who, t in times.items()}
        benchtable.row(f"loopback {what}: {ours:.2f} s (median of "
                       f"{len(times['ours'][index])}, {spread['ours']})",
                       f"reference {name}: {theirs:.2f} s ({spread['reference']})", ratio,
                       f">= {LOOPBACK_TARGET}", ratio >= LOOPBACK_TARGET)


# ---- the run ----

def chosen(text, known, what):
    names = [n.strip() for n in text.split(",") if n.strip()]
    unknown = [n for n in names if n not in known]
    if unknown:
        raise SystemExit(f"unknown {what}: {', '.join(unknown)} (known: {', '.join(known)})")
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--link", default=",".join(LINKS), help="links: " + ", ".join(LINKS))
    parser.add_argument("--case", default=",".join(CASES), help="cases: " + ", ".join(CASES))
    parser.add_argument("--rate", default="10,2,1", help="Mbit/s: 10, 2, 1")
    parser.add_argument("--yes-seconds", type=float, default=60.0)
    parser.add_argument("--flood-seconds", type=float, default=20.0)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--reference-host", default=os.environ.get("ZELTO_REFERENCE_HOST_BIN"))
    parser.add_argument("--reference-commit", default=REFERENCE_COMMIT)
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args, _ = parser.parse_known_args()
    if not os.environ.get("ZELTO_HOST_BIN"):
        raise SystemExit("ZELTO_HOST_BIN is not set")
    if args.inside:
        wanted = json.loads(args.inside)
        if wanted["case"] in PRODUCER_CASES:
            result = measure_producers(wanted["case"], "kernel", wanted["rate"])
        else:
            result = measure(wanted["case"], "kernel", wanted["rate"], wanted["limit"])
        print("RESULT " + json.dumps(result), flush=True)
        return
    links = chosen(args.link, LINKS, "link")
    cases = chosen(args.case, CASES, "case")
    rates = [RATES[int(r)] for r in chosen(args.rate, [str(r) for r in RATES], "rate")]
    if "kernel" in links and (os.geteuid() != 0 or not shutil.which("tc")):
        print("kernel: skipped (needs root and tc, iproute2)")
        links.remove("kernel")
    results, failed = [], []
    started = time.monotonic()
    for link in links:
        for rate in rates:
            for case in cases:
                if case in ("loopback", "watchers") or (case == "flood" and rate != FLOOD_RATE):
                    continue
                limit = {"yes": args.yes_seconds, "flood": args.flood_seconds}.get(case)
                try:
                    if link == "kernel":
                        result = measure_in_namespace(case, rate, limit)
                    elif case in PRODUCER_CASES:
                        result = measure_producers(case, link, rate)
                    else:
                        result = measure(case, link, rate, limit)
                except (Exception, SystemExit) as e:  # the other measures still run
                    what = f"{case_label(case, rate)}, {LINKS[link]}, {rate // 1_000_000} Mbit/s"
                    print(f"  {what}: FAILED: {e!r}", flush=True)
                    benchtable.row(what, "-", 0.0, "-", False)
                    failed.append(what)
                    continue
                if "rows" in result:
                    for row in result["rows"]:
                        benchtable.row(*row)
                    continue
                results.append(result)
                print("  " + " | ".join(describe(result)), flush=True)
                table_rows(result)
    if results:
        # The links of one case and rate side by side.
        results.sort(key=lambda r: (-r["rate"], CASES.index(r["case"]),
                                    list(LINKS).index(r["link"])))
        print(f"\nsession under load ({time.monotonic() - started:.0f} s):")
        print_table([describe(r) for r in results])
    if "watchers" in cases:
        try:
            four_watchers()
        except (Exception, SystemExit) as e:
            print(f"  watchers: FAILED: {e!r}", flush=True)
            benchtable.row(f"{WATCHERS} loopback watchers", "-", 0.0, "-", False)
            failed.append("watchers")
    if "loopback" in cases:
        loopback(args)
    if failed:
        raise SystemExit(f"{len(failed)} measures failed: {'; '.join(failed)}")

if __name__ == "__main__":
    main()
