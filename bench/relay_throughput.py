#!/usr/bin/env python3
"""The HTTP relay against a direct connection and against nginx's proxy_pass, in one run on
loopback: a 256 MiB download, and 2,000 small GETs each on a new connection; then the system
calls each of the two proxies makes per small GET, counted by strace.

The backend is an nginx serving static files (sendfile, one worker). The reference proxy is a
second nginx (one worker) whose `location /p/<port>/` passes to that backend, as the relay does.
Direct, relay and nginx take turns in rounds (one download and 400 GETs each per round, the order
turning from round to round; the GETs take turns one by one, and a round's figure per way is the
median of its GETs), so a change in the machine's load cannot favour one of them; every ratio is
taken within a round, and the min/median/max over the rounds reported.
Targets (on the medians): relay/direct throughput >= 0.8; the relay's added latency per GET no
more than nginx's. System calls: `strace -f -ff` attached to the whole host (every thread, one
file each) and to nginx's one worker while SYSCALL_GETS GETs pass, the two proxies taking turns;
the calls of the relay's thread (which accepts, checks, connects and pipes every request on its
own) per GET no more than nginx's. The host's other threads are counted beside it: their scans run
on timers of their own, whatever the GETs.

Run by scripts/bench.sh (ZELTO_HOST_BIN = the release host, in a network namespace of its own
when other hosts may run: tools that bind 47900/47901 need the ports to themselves).
"""

import os
import shutil
import statistics
import socket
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
from crowd_sockets import read_until_closed, wait_for_port  # noqa: E402
from host_harness import HostProcess  # noqa: E402

BIG = 256 << 20
ROUNDS = 5
GETS_PER_ROUND = 400
PIN = "123456"
WAYS = ("direct", "relay", "nginx")
SYSCALL_GETS = 500
SYSCALL_ROUNDS = 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(folder, name, server_block):
    prefix = os.path.join(folder, name)
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 0;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    {server_block}
}}
""")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    return subprocess.Popen([nginx, "-p", prefix, "-c", conf, "-e", f"{prefix}/logs/error.log",
                             "-g", "daemon off;"], stdin=subprocess.DEVNULL)


def download_seconds(url, headers=()):
    """One complete download with curl (bytes checked)."""
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}", url]
    for h in headers:
        args[1:1] = ["-H", h]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout.split()
    if int(out[0]) != BIG:
        raise SystemExit(f"{url}: received {out[0]} of {BIG} bytes")
    return float(out[1])


def get_request(port, path, extra_header=""):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{extra_header}"
            "Connection: close\r\n\r\n").encode()


def one_get(port, request):
    """One GET on a new connection, read to the end."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request)
        data = read_until_closed(s, 65536)
        if not data.startswith(b"HTTP/1.1 200"):
            raise SystemExit(f"unexpected answer: {data[:200]!r}")


def small_gets_seconds(port, path, extra_header="", count=GETS_PER_ROUND):
    """`count` sequential GETs, each on a new connection, read to the end."""
    request = get_request(port, path, extra_header)
    start = time.perf_counter()
    for _ in range(count):
        one_get(port, request)
    return time.perf_counter() - start


def interleaved_gets_us(gets, order):
    """GETS_PER_ROUND GETs each way (`gets`: small_gets_seconds' arguments per way), the ways
    taking turns GET by GET in `order`, so that a change in the machine's load meets every way
    alike; the median microseconds of a GET per way."""
    requests = {way: (port, get_request(port, path, extra)) for way, (port, path, extra)
                in gets.items()}
    times = {way: [] for way in order}
    for _ in range(GETS_PER_ROUND):
        for way in order:
            start = time.perf_counter()
            one_get(*requests[way])
            times[way].append(time.perf_counter() - start)
    return {way: statistics.median(t) * 1e6 for way, t in times.items()}


def task_figures(pid):
    """{thread name: [CPU ns, voluntary context switches]} over the threads of `pid`, summed per
    name, from the scheduler's own accounts (nanoseconds, where ticks would be too coarse for a
    few milliseconds of work)."""
    figures = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/sched") as f:
                fields = {key.strip(): value.strip()
                          for key, value in (line.split(":", 1) for line in f if ":" in line)}
        except OSError:
            continue  # a thread that has just ended
        runtime = float(fields.get("se.sum_exec_runtime", "0")) * 1e6
        switches = int(fields.get("nr_voluntary_switches", "0"))
        total = figures.setdefault(name, [0.0, 0])
        total[0] += runtime
        total[1] += switches
    return figures


def host_cost(before, after, requests):
    """The relay thread's and the whole host's CPU (us) and the host's voluntary context
    switches, per request, between two task_figures."""
    def delta(name=None):
        names = [name] if name else after.keys()
        return [sum(after.get(n, [0, 0])[i] - before.get(n, [0, 0])[i] for n in names)
                for i in (0, 1)]
    relay_ns, _ = delta("zelto.relay")
    host_ns, switches = delta()
    return relay_ns / requests / 1e3, host_ns / requests / 1e3, switches / requests


def spread(values):
    """(min, median, max) of a list."""
    ordered = sorted(values)
    return ordered[0], statistics.median(ordered), ordered[-1]


def traced_by_someone(pid):
    """Whether every thread of `pid` has a tracer attached."""
    tids = os.listdir(f"/proc/{pid}/task")
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                tracer = next(line for line in f if line.startswith("TracerPid:"))
        except (OSError, StopIteration):
            continue  # a thread that has just ended
        if tracer.split()[1] == "0":
            return False
    return True


def thread_names(pid):
    """{thread id: name} of the threads of `pid`."""
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[int(tid)] = f.read().strip()
        except OSError:
            continue  # a thread that has just ended
    return names


def syscalls_per_get(pid, get, folder, thread=None):
    """{system call: [calls, errors]} per GET made while SYSCALL_GETS GETs (`get`:
    small_gets_seconds' arguments) pass, traced on every thread of `pid` (strace -f -ff, one file
    per thread) and counted for the threads named `thread` (every thread when None); and the
    calls per GET of the process's other threads in the same time."""
    prefix = os.path.join(folder, f"strace-{pid}")
    strace = subprocess.Popen(["strace", "-f", "-ff", "-q", "-o", prefix, "-p", str(pid)],
                              stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while not traced_by_someone(pid):
        if time.monotonic() > deadline or strace.poll() is not None:
            strace.kill()
            raise SystemExit(f"strace could not attach to {pid}")
        time.sleep(0.02)
    names = thread_names(pid)
    try:
        small_gets_seconds(*get, count=SYSCALL_GETS)
    finally:
        strace.send_signal(2)
        strace.wait(30)
    counts = {}
    others = 0
    for entry in os.listdir(folder):
        if not entry.startswith(os.path.basename(prefix) + "."):
            continue
        path = os.path.join(folder, entry)
        tid = int(entry.rsplit(".", 1)[1])
        counted = thread is None or names.get(tid) == thread
        with open(path) as f:
            for line in f:
                # name(arguments) = result, or a signal or exit line (---, +++)
                if line.startswith(("---", "+++")) or "(" not in line:
                    continue
                if not counted:
                    others += 1
                    continue
                entry_counts = counts.setdefault(line.split("(", 1)[0], [0, 0])
                entry_counts[0] += 1
                if " = -1 " in line:
                    entry_counts[1] += 1
        os.remove(path)
    return ({name: [c / SYSCALL_GETS, e / SYSCALL_GETS] for name, (c, e) in counts.items()},
            others / SYSCALL_GETS)


def describe_syscalls(counts):
    """"total 18.9: epoll_wait 4.0, accept4 1.0 (1.0 failed), ..., others 0.1", most frequent
    first; kinds below 0.05 per GET (the host's other threads at their own pace) as others."""
    total = sum(c for c, _ in counts.values())
    kinds = sorted(counts.items(), key=lambda item: (-item[1][0], item[0]))
    shown = [(name, c, e) for name, (c, e) in kinds if c >= 0.05]
    others = total - sum(c for _, c, _ in shown)
    return f"total {total:.1f}: " + ", ".join(
        f"{name} {c:.1f}" + (f" ({e:.1f} failed)" if e >= 0.05 else "")
        for name, c, e in shown) + (f", others {others:.1f}" if others >= 0.05 else "")


def main():
    subprocess.run([os.path.join(ROOT, "scripts", "deps.sh"), "--bench"], check=True)
    folder = tempfile.mkdtemp(prefix="zelto-relay-bench-")
    processes = []
    try:
        www = os.path.join(folder, "www")
        os.makedirs(www)
        block = os.urandom(1 << 20)
        with open(os.path.join(www, "big.bin"), "wb") as f:
            for _ in range(BIG >> 20):
                f.write(block)
        with open(os.path.join(www, "small.html"), "wb") as f:
            f.write(b"<html><head><title>small</title></head><body>" + b"x" * 512 + b"</body>")

        backend, proxy = free_port(), free_port()
        processes.append(start_nginx(folder, "backend",
                                     f"server {{ listen 127.0.0.1:{backend}; root {www}; }}"))
        processes.append(start_nginx(
            folder, "proxy",
            f"server {{ listen 127.0.0.1:{proxy}; "
            f"location /p/{backend}/ {{ proxy_pass http://127.0.0.1:{backend}/; }} }}"))
        wait_for_port(backend)
        wait_for_port(proxy)

        host = HostProcess(pin=PIN)
        host.start()
        processes.append(host)
        wait_for_port(zc.RELAY_PORT)
        client = zc.ZeltoClient()
        _, token, _ = client.pair(zc.device_info(name="bench"), PIN)
        token = zc.b64(token)
        client.send_control("addCustomService", {"_0": {"id": str(uuid.uuid4()).upper(),
                                                         "name": "bench", "port": backend}})
        deadline = time.monotonic() + 15
        while True:
            name, body = client.recv_control(max(0.1, deadline - time.monotonic()))
            if name == "serviceList" and any(s.get("port") == backend for s in body["_0"]):
                break

        token_header = f"X-Zelto-Token: {token}"
        urls = {
            "direct": (f"http://127.0.0.1:{backend}/big.bin", ()),
            "relay": (f"http://127.0.0.1:{zc.RELAY_PORT}/p/{backend}/big.bin", (token_header,)),
            "nginx": (f"http://127.0.0.1:{proxy}/p/{backend}/big.bin", ()),
        }
        gets = {
            "direct": (backend, "/small.html", ""),
            "relay": (zc.RELAY_PORT, f"/p/{backend}/small.html", token_header + "\r\n"),
            "nginx": (proxy, f"/p/{backend}/small.html", ""),
        }
        rates = {way: [] for way in WAYS}  # GB/s, one per round
        per_get = {way: [] for way in WAYS}  # median us per GET, one per round
        relay_cpu = host_cpu = switches = nginx_cpu = 0.0
        nginx_worker = int(subprocess.run(["pgrep", "-P", str(processes[1].pid)],
                                          capture_output=True, text=True,
                                          check=True).stdout.split()[0])
        for round_number in range(ROUNDS):
            order = WAYS[round_number % 3:] + WAYS[:round_number % 3]
            for way in order:
                url, headers = urls[way]
                rates[way].append(BIG / download_seconds(url, headers) / 1e9)
            # The proxies are idle while the other ways take their turns: their CPU over the
            # round is what the round's GETs through them cost.
            before, nginx_before = task_figures(host.proc.pid), task_figures(nginx_worker)
            for way, us in interleaved_gets_us(gets, order).items():
                per_get[way].append(us)
            nginx_cpu += host_cost(nginx_before, task_figures(nginx_worker),
                                   GETS_PER_ROUND)[1] / ROUNDS
            cost = host_cost(before, task_figures(host.proc.pid), GETS_PER_ROUND)
            relay_cpu += cost[0] / ROUNDS
            host_cpu += cost[1] / ROUNDS
            switches += cost[2] / ROUNDS

        # System calls: the two proxies take turns, SYSCALL_ROUNDS times each.
        # The relay's calls are those of its thread, where every relayed request is accepted,
        # checked, connected and piped (a hand-off to another thread would show there as a wake);
        # the host's other threads (scans on timers of their own) are reported beside them.
        traced = {"relay": (host.proc.pid, "zelto.relay"), "nginx": (nginx_worker, None)}
        calls = {way: [] for way in traced}
        elsewhere = []
        for round_number in range(SYSCALL_ROUNDS):
            for way in (("relay", "nginx") if round_number % 2 == 0 else ("nginx", "relay")):
                pid, thread = traced[way]
                counts, others = syscalls_per_get(pid, gets[way], folder, thread)
                calls[way].append(counts)
                if way == "relay":
                    elsewhere.append(others)
        client.close()

        throughput = spread([r / d for r, d in zip(rates["relay"], rates["direct"])])
        nginx_throughput = spread([n / d for n, d in zip(rates["nginx"], rates["direct"])])
        added = {way: [p - d for p, d in zip(per_get[way], per_get["direct"])]
                 for way in ("relay", "nginx")}
        latency = spread([r / max(n, 1.0) for r, n in zip(added["relay"], added["nginx"])])
        median = {way: statistics.median(v) for way, v in rates.items()}
        median_get = {way: statistics.median(v) for way, v in per_get.items()}
        median_added = {way: statistics.median(v) for way, v in added.items()}

        print(f"{ROUNDS} rounds, direct, relay and nginx interleaved in each")
        print(f"download 256 MiB (median): direct {median['direct']:.2f} GB/s, relay "
              f"{median['relay']:.2f} GB/s, nginx {median['nginx']:.2f} GB/s")
        print("  relay/direct throughput min/median/max %.2f/%.2f/%.2f (target: median >= 0.8); "
              "nginx/direct %.2f/%.2f/%.2f" % (*throughput, *nginx_throughput))
        print(f"{GETS_PER_ROUND} GETs each on new connections per round, taking turns GET by GET "
              "(median over rounds of the round's median us per request): "
              f"direct {median_get['direct']:.0f}, relay {median_get['relay']:.0f}, nginx "
              f"{median_get['nginx']:.0f}")
        print(f"  added latency per request (median): relay {median_added['relay']:.0f} us, "
              f"nginx {median_added['nginx']:.0f} us")
        print("  relay added / nginx added min/median/max %.2f/%.2f/%.2f (target: median <= 1.0)"
              % latency)
        print(f"  host CPU per relayed GET: relay thread {relay_cpu:.1f} us, all threads "
              f"{host_cpu:.1f} us; {switches:.2f} voluntary context switches; nginx's worker "
              f"{nginx_cpu:.1f} us")
        totals = {way: [sum(c for c, _ in counts.values()) for counts in runs]
                  for way, runs in calls.items()}
        syscall_ratio = spread([r / n for r, n in zip(totals["relay"], totals["nginx"])])
        print(f"system calls per GET ({SYSCALL_GETS} GETs per count, {SYSCALL_ROUNDS} counts each, "
              "taking turns; strace -f -ff: the relay's thread, nginx's worker):")
        for way, runs in calls.items():
            for counts in runs:
                print(f"  {way}: {describe_syscalls(counts)}")
        print("  the host's other threads in the same time, per GET: "
              + ", ".join(f"{n:.1f}" for n in elsewhere))
        print("  relay / nginx calls per GET min/median/max %.2f/%.2f/%.2f (target: <= 1.0)"
              % syscall_ratio)
        benchtable.row(f"relay system calls per GET: {statistics.median(totals['relay']):.1f} "
                       f"(ratio min/max {syscall_ratio[0]:.2f}/{syscall_ratio[2]:.2f})",
                       f"nginx {statistics.median(totals['nginx']):.1f}", syscall_ratio[1],
                       "<= 1.0", syscall_ratio[1] <= 1.0)
        benchtable.row(f"relay 256 MiB: {median['relay']:.2f} GB/s (ratio min/max "
                       f"{throughput[0]:.2f}/{throughput[2]:.2f})",
                       f"direct {median['direct']:.2f} GB/s", throughput[1], ">= 0.8",
                       throughput[1] >= 0.8)
        benchtable.row(f"relay added latency per GET: {median_added['relay']:.0f} us (ratio "
                       f"min/max {latency[0]:.2f}/{latency[2]:.2f})",
                       f"nginx {median_added['nginx']:.0f} us", latency[1], "<= 1.0",
                       latency[1] <= 1.0)
    finally:
        for p in reversed(processes):
            if isinstance(p, HostProcess):
                p.stop()
                p.cleanup()
            else:
                p.terminate()
                p.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
