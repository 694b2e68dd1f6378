#!/usr/bin/env python3
"""Names what a stage of scripts/test.sh left behind, and fails when there is anything.

    scripts/leftovers.py --stage NAME --run-pid PID [--keep PID ...]

A TCP listener left behind fails the run; a process left behind is named and stopped. Left
behind is a TCP listener, or a process, of this run that is neither the run's own script
(PID and its ancestors), a kept process (the services, the build lane) nor a descendant of a kept
one. In the run's private network namespace (ZELTO_PRIVATE_NETNS) every process in that namespace
belongs to the run, also one whose parent has gone; elsewhere only PID's descendants do.

A process may be on its way out when the stage ends, so leftovers are looked for again until
none are left or the deadline passes; only then are they named.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time


def processes():
    """{pid: (ppid, state, netns, command line)} for every process that can be read now."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
            # The command name is in parentheses and may hold spaces and parentheses itself.
            fields = stat[stat.rindex(")") + 2:].split()
            state, ppid = fields[0], int(fields[1])
            netns = os.readlink(f"/proc/{pid}/ns/net")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            if not args:
                args = "[" + stat[stat.index("(") + 1:stat.rindex(")")] + "]"
        except (OSError, ValueError):
            continue  # gone meanwhile, or a kernel thread
        found[pid] = (ppid, state, netns, args)
    return found


def subtree(roots, table):
    """The roots and every process below them."""
    children = {}
    for pid, (ppid, *_rest) in table.items():
        children.setdefault(ppid, []).append(pid)
    seen, todo = set(), [r for r in roots if r in table]
    while todo:
        pid = todo.pop()
        if pid in seen:
            continue
        seen.add(pid)
        todo.extend(children.get(pid, []))
    return seen


def ancestors(pid, table):
    chain = set()
    while pid in table and pid not in chain:
        chain.add(pid)
        pid = table[pid][0]
    return chain


def leftover_processes(run_pid, keep):
    table = processes()
    me = os.getpid()
    allowed = subtree(keep, table) | ancestors(me, table) | subtree([me], table)
    if os.environ.get("ZELTO_PRIVATE_NETNS"):
        ours = os.readlink("/proc/self/ns/net")
        candidates = {pid for pid, info in table.items() if info[2] == ours}
    else:
        candidates = subtree([run_pid], table)
    return sorted((pid, table[pid][3]) for pid in candidates - allowed
                  if not table[pid][1].startswith(("Z", "X")))


def leftover_listeners(keep_pids):
    """TCP listeners of this network namespace, each "address (process)", but a kept one's."""
    try:
        out = subprocess.run(["ss", "-Htlnp"], capture_output=True, text=True, timeout=30,
                             check=True).stdout
    except (OSError, subprocess.SubprocessError) as e:
        return [f"(ss failed: {e})"]
    left = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 4:
            continue
        owners = re.findall(r'\("([^"]*)",pid=(\d+)', line)
        if owners and all(int(pid) in keep_pids for _, pid in owners):
            continue
        who = ", ".join(f"{name} {pid}" for name, pid in owners) or "owner unknown"
        left.append(f"{fields[3]} ({who})")
    return left


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stage", required=True)
    parser.add_argument("--run-pid", type=int, required=True)
    parser.add_argument("--keep", type=int, action="append", default=[])
    parser.add_argument("--patience", type=float, default=30.0,
                        help="seconds to let processes on their way out finish")
    args = parser.parse_args()

    deadline = time.monotonic() + args.patience
    while True:
        table = processes()
        kept = subtree(args.keep, table)
        procs = leftover_processes(args.run_pid, args.keep)
        listeners = leftover_listeners(kept)
        if not procs and not listeners:
            return 0
        if time.monotonic() >= deadline:
            break
        time.sleep(0.2)
    print(f"the stage \"{args.stage}\" left behind:", file=sys.stderr)
    for address in listeners:
        print(f"  listening on {address}", file=sys.stderr)
    for pid, command in procs:
        print(f"  process {pid}: {command}", file=sys.stderr)
    # A listener meets the next stage's host on its fixed port: the run fails. A stray process
    # that listens nowhere is named and stopped, so it disturbs no later stage.
    for pid, _ in procs:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return 1 if listeners else 0


if __name__ == "__main__":
    sys.exit(main())
