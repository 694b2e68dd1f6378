#!/usr/bin/env python3
"""A stranger guessing the pairing PIN against the release host for half an hour, from a new
source address of 127/8 for every try (as from a routed block), as fast as the host lets it: every
try is a connection, a hello and a pairRequest with a wrong PIN. It tries at most GUESS_RATE times
a second (50 by default) throughout, so the locks also meet a flood of refused tries.

Measured: the PINs the host examined (answered with a refused pairResponse, not auth.lockout) in
the run, the locks the host announced and their lengths, and the host's log lines, stamped to the
second as they appear: the most lines of one cause (a lock starting, tries refused while locked)
in any minute, and all lines of the run.

The figure per day is extrapolated by the rule from the locks seen: ten PINs at the start and
ten at the end of each lock within 24 hours, the lengths doubling from the last one seen up to an
hour. Targets: at most 300 PINs a day; at most one line a minute per cause. The lock's words as
the panel shows them are printed from the last lock's line.

Run by scripts/bench.sh (ZELTO_HOST_BIN = the release host) inside a network namespace of its own
(unshare --net). GUESS_MINUTES (30) and GUESS_RATE shorten or slow a run.
"""

import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import benchtable  # noqa: E402
import zelto_client as zc  # noqa: E402
from host_harness import HostProcess  # noqa: E402

MINUTES = float(os.environ.get("GUESS_MINUTES", "30"))
RATE = float(os.environ.get("GUESS_RATE", "50"))
WRONG = "000000x"  # seven characters: never a PIN the host draws
DAY = 86400
PER_DAY_TARGET = 300
LOCKED = "REJECT: pairing locked out (too many failed PIN attempts across connections): "
LOCK_LINE = re.compile(re.escape(LOCKED) + r"(\d+) wrong PINs? from (at least )?(\d+) address(?:es)? "
                       r"since (\S+); pairing locked for (\d+) (min|s), until (\S+);")
REFUSED_LINE = re.compile(re.escape(LOCKED) + r"(\d+) tr(?:y|ies) refused")


def source(i):
    """The i-th source address: 127.50.0.1 onwards, never one twice in a run."""
    return f"127.{50 + i // 62500 % 150}.{i // 250 % 250}.{1 + i % 250}"


def attempt(i):
    """One guess from a new address: "wrong" (examined), "auth.lockout", or "other"."""
    try:
        with zc.ZeltoClient(source=source(i), timeout=10) as client:
            name, body = client.hello(zc.device_info(name="guesser"), timeout=10)
            if name != "helloAck":
                return "other"
            client.send_pair_request(zc.pin_proof(WRONG, zc.unb64(body["_0"]["nonce"])))
            name, body = client.recv_control(10)
            if name == "pairResponse" and body["_0"].get("success") is False:
                return "wrong"
            if name == "error":
                return body["_0"]["code"]
            return "other"
    except (OSError, AssertionError, zc.FrameError, zc.DecodeError):
        return "other"


def lock_length(number):
    """The rule: 60 s for the first lock of a run, each next twice the one before, up to an
    hour."""
    return min(60 * 2 ** (number - 1), 3600)


def per_day(lengths):
    """PINs examined in 24 h by a guesser who never stops: ten at the start and ten after each
    lock that ends within the day, the locks being `lengths` as seen and then the rule's."""
    ends, t, number = 0, 0, 0
    while True:
        number += 1
        t += lengths[number - 1] if number <= len(lengths) else min(lengths[-1] * 2 **
                                                                       (number - len(lengths)),
                                                                       3600)
        if t >= DAY:
            return 10 * (1 + ends)
        ends += 1


def most_in_a_minute(stamps):
    """The most of `stamps` (seconds, whole) within any 58 s: a line a minute, stamped to the
    second, never shows two."""
    most, first = 0, 0
    for last in range(len(stamps)):
        while stamps[last] - stamps[first] >= 58:
            first += 1
        most = max(most, last - first + 1)
    return most


def private_namespace():
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    return [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]


def main():
    if not private_namespace():
        print("pin_guessing: skipped, run it in a network namespace of its own (unshare --net)")
        return 0
    answers = {}
    stamped = []  # (second of the run, line)
    seen = 0
    with HostProcess(pin=None, env={"DISPLAY": "", "WAYLAND_DISPLAY": None}) as host:
        started = time.monotonic()
        next_read = started
        i = 0
        while time.monotonic() - started < MINUTES * 60:
            answer = attempt(i)
            answers[answer] = answers.get(answer, 0) + 1
            i += 1
            now = time.monotonic()
            if now >= next_read:
                text = host.stderr_text()
                for line in text[seen:].splitlines():
                    stamped.append((int(now - started), line))
                seen = len(text)
                next_read = now + 1.0
            pause = started + i / RATE - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        text = host.stderr_text()
        for line in text[seen:].splitlines():
            stamped.append((int(time.monotonic() - started), line))

    examined = answers.get("wrong", 0)
    locks = [(t, LOCK_LINE.search(line)) for t, line in stamped if LOCK_LINE.search(line)]
    lengths = [int(m.group(5)) * (60 if m.group(6) == "min" else 1) for _, m in locks]
    refusals = [(t, line) for t, line in stamped if REFUSED_LINE.search(line)]
    figure = per_day(lengths) if lengths else 10
    print(f"pin_guessing: {i} tries in {MINUTES:g} min: {answers}")
    print(f"  PINs examined: {examined}; locks: {len(lengths)}, lasting {lengths} s "
          f"(the rule: {[lock_length(n) for n in range(1, len(lengths) + 1)]})")
    print(f"  PINs examined a day by the rule: {figure}")
    print(f"  log lines of the run: {len(stamped)}; lock lines {len(locks)}, refusal lines "
          f"{len(refusals)}")
    for t, line in stamped:
        if line.startswith("[zelto] REJECT: pairing locked out"):
            print(f"  {t:5d} s  {line}")
    if locks:
        m = locks[-1][1]
        addresses = ("at least " if m.group(2) else "") + m.group(3) + (
            " address" if m.group(3) == "1" else " addresses")
        print(f"  the panel: Pairing is locked until {m.group(7)} after {m.group(1)} wrong PINs "
              f"from {addresses}. The PIN has been replaced.")
    per_minute = max(most_in_a_minute([t for t, _ in locks]),
                     most_in_a_minute([t for t, _ in refusals]))
    benchtable.row(f"PIN guesser from new 127/8 addresses: {examined} PINs examined in "
                   f"{MINUTES:g} min, {figure} a day by the rule",
                   f"{PER_DAY_TARGET} a day", figure / PER_DAY_TARGET, "<= 1.00",
                   figure <= PER_DAY_TARGET)
    benchtable.row(f"PIN guesser: most log lines of one cause in a minute ({len(stamped)} lines "
                   f"for {i} tries)", "1 a minute", float(per_minute), "<= 1.00", per_minute <= 1)
    expected = [lock_length(n) for n in range(1, len(lengths) + 1)]
    if lengths != expected:
        print(f"pin_guessing: the locks lasted {lengths} s, the rule says {expected}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
