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

Cases (--case NAME[,NAME]), at 10 and 2 Mbit/s (--rate 10,2):
  download  a 24 / 8 MiB download. Its payload rate as a share of the link: target >= 0.85.
  terminal  an agent's terminal printing 12 / 4 MB (`cat` of a file of base64 text). Its rate as a
            share of the link: target >= 0.8.
  yes       50 MB of `yes` on the terminal (33 MB of lines "y", each shown ending in CR LF),
            for at most --yes-seconds (default 60). The host's memory (/proc/PID/smaps_rollup)
            at its highest against idle just before: RSS target <= 32 MiB above (PSS beside it:
            its file-backed part moves with other processes).
  both      the download and the terminal's `cat` at once.
  flood     400 MB of `yes` on the terminal, at 2 Mbit/s only, for --flood-seconds (default
            20): the session must stay open (target), its pongs counted.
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
(target on user32 and kernel: p95 <= 400 ms at 10 Mbit/s, <= 800 ms at 2 Mbit/s; user128 is
reported beside them), and how many of them were answered. A ping still unanswered 5 s after the
case counts with the time it waited so far (shown as ">="). Sampled every 0.5 s beside them, at
their highest: the queue the host cannot see (the router's backlog; the far end's unread bytes on
a user-space link) and the bytes the host's session socket has not yet sent, each also in ms of
the link.

Ends with a table of case x link x rate and a row for each target in scripts/bench.sh's closing
table. Run by scripts/bench.sh (BENCH_ONLY=session_under_load; ZELTO_HOST_BIN = the release host,
in a network namespace of its own: the host binds its fixed ports). A whole run takes about 20
minutes, plus the reference's build the first time.
"""

import argparse
import json
import os
import shutil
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
from link_probe import Sampler, add_router, prepare_loopback, router_backlog  # noqa: E402
from pacing_link import HOST_SIDE_BUFFER, PacingLink  # noqa: E402

PIN = sld.PIN
LINKS = {
    "user32": "user-space, reads 32 KiB",
    "kernel": "kernel htb+pfifo 500 ms",
    "user128": "user-space, reads 128 KiB",
}
PROXY_BUFFER = 128 * 1024
RATES = {10: 10_000_000, 2: 2_000_000}
DOWNLOAD_SIZE = {10_000_000: 24 << 20, 2_000_000: 8 << 20}
TEXT_SIZE = {10_000_000: 12_000_000, 2_000_000: 4_000_000}
YES_SIZE = 50_000_000
FLOOD_SIZE = 400_000_000
FLOOD_RATE = 2_000_000
CASES = ("download", "terminal", "yes", "both", "flood", "loopback")
P95_TARGET = {10_000_000: 0.4, 2_000_000: 0.8}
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
        if path:
            session.request_download(path)
        if agent:
            session.prompt_terminal(agent)
        if limit is None:
            volume = (DOWNLOAD_SIZE[rate] if path else 0) + (TEXT_SIZE[rate] if agent else 0)
            limit = volume * 8 / rate * 4 + 30

        def finished():
            return ((not path or session.file_done is not None)
                    and (not agent or session.terminal_end is not None))

        closed = None
        while not finished() and time.monotonic() < start + limit:
            if session.error is not None:
                closed = time.monotonic()
                break
            time.sleep(0.05)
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
    return f"yes {FLOOD_SIZE // 1_000_000} MB"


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
    parser.add_argument("--rate", default="10,2", help="Mbit/s: 10, 2")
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
        print("RESULT " + json.dumps(measure(wanted["case"], "kernel", wanted["rate"],
                                             wanted["limit"])), flush=True)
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
                if case == "loopback" or (case == "flood" and rate != FLOOD_RATE):
                    continue
                limit = {"yes": args.yes_seconds, "flood": args.flood_seconds}.get(case)
                try:
                    if link == "kernel":
                        result = measure_in_namespace(case, rate, limit)
                    else:
                        result = measure(case, link, rate, limit)
                except (Exception, SystemExit) as e:  # the other measures still run
                    what = f"{case_label(case, rate)}, {LINKS[link]}, {rate // 1_000_000} Mbit/s"
                    print(f"  {what}: FAILED: {e!r}", flush=True)
                    benchtable.row(what, "-", 0.0, "-", False)
                    failed.append(what)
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
    if "loopback" in cases:
        loopback(args)
    if failed:
        raise SystemExit(f"{len(failed)} measures failed: {'; '.join(failed)}")

if __name__ == "__main__":
    main()
