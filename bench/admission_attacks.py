#!/usr/bin/env python3
"""Devices getting in while crowds attack the release host's admission, each device's link slowed
to a round trip of 20 ms and 100 ms by a delaying TCP proxy (there is no netem here).

Attacks (ATTACKS=1,2,3,4,5,6,review picks some; all by default):
  1  a thousand addresses of the device's own IPv6 /64, each holding a hello and connecting again
     at once when closed;
  2  one machine of the device's /64 holding eight hellos, closing one and opening one every 20 s;
  3  one IPv4 address keeping eight hellos naming the paired device in flight;
  4  the room filled from 60,000 /64s of a /48, each with a hello, then 600 newcomers a second,
     each source used again after 31 s;
  5  the same from 60,000 addresses of 127/8;
  6  the same on the relay port with unfinished heads;
  review  the crowds of the last review at once: 256 IPv4 and 1,000 IPv6 of another /64
     connecting again at once;
  same8, same9  eight (nine) connections from the device's own proven IPv4 address, each
     living a second and opened again at once (someone behind the same router);
  silent  4,800 silent connections from 600 addresses, held (each opened again when the host
     closes it at its hello deadline);
  room  8,192 connections from 1,024 addresses, each with a hello, opened again at once when
     closed.
Devices: one paired device returning with its token from an address it proved itself from
(RETURNS tries, each must be authenticated within 5 s; relay: a request in one piece and one in
two pieces 1 s apart), for attacks 2, 3, review, silent and room new devices on new addresses
typing the PIN 15 s after the prompt (PAIRINGS of them), and for silent and room the paired device
with its token from a new address at each try. After each attack, the host's descriptors and
memory 15 s after it ended are compared with idle, and the most it held more while the attack
lasted.

Targets: returning >= 19/20, PIN >= 9/10, relay >= 19/20 in each form; descriptors within 10 of
idle and memory within 32 MiB of it 15 s after (8 MiB after silent and room), at most 64 MiB more
during; a silent connection at most 4 KiB of the host's memory. The reference of each row is the
same device's tries with no attack, measured in the same run.

Run by scripts/bench.sh (ZELTO_HOST_BIN = the release host) inside a network namespace of its own
(unshare --net): it adds local routes and addresses to the namespace's loopback. RTTS=20,100,
RETURNS=20, PAIRINGS=10 and ATTACKS shorten a run.
"""

import base64
import os
import queue
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tools"))

import benchtable  # noqa: E402
import zelto_client as zc  # noqa: E402
from crowd_sockets import (  # noqa: E402
    bound_socket, close_all, connect_from, descriptors, ended, hello_frame, pairs_after_typing,
    read_until_closed, resident_kib, returning_tries, start_ok_backend, target_of)
from host_harness import HostProcess  # noqa: E402

PIN = "123456"
RTTS = [int(x) for x in os.environ.get("RTTS", "20,100").split(",")]
RETURNS = int(os.environ.get("RETURNS", "20"))
PAIRINGS = int(os.environ.get("PAIRINGS", "10"))
ATTACKS = os.environ.get("ATTACKS", "1,2,3,4,5,6,review,same8,same9,silent,room").split(",")
# The attacks after which a device on a new address is tried too, and memory must return closer.
ROOM_ATTACKS = ("silent", "room")
PIN_ATTACKS = ("2", "3", "review") + ROOM_ATTACKS
TYPING = 15.0
HOME = "2001:db8:46:1::"          # the device's own /64
ROUTED = "2001:db8:47"            # a /48 of many /64s
ELSEWHERE = "2001:db8:48:7::"     # another /64


def sh(*args):
    subprocess.run(args, check=False, capture_output=True)


def prepare_namespace():
    """Every address of 2001:db8::/32 and 198.51.100.0/24 is this machine's (bound with
    IP_FREEBIND), as 127/8 is."""
    sh("ip", "-6", "route", "add", "local", "2001:db8::/32", "dev", "lo")
    sh("ip", "route", "add", "local", "198.51.100.0/24", "dev", "lo")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class DelayingProxy:
    """A TCP proxy on 127.0.0.1 that connects to `port` from `source` and delays every byte by half
    the round trip each way (the connect itself too), as a slow link would."""

    def __init__(self, source, port, rtt_ms):
        self.source = source
        self.port = port
        self.half = rtt_ms / 2000.0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.address = self.listener.getsockname()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._connect, args=(client,), daemon=True).start()

    def _connect(self, client):
        time.sleep(self.half)  # the SYN on its way
        try:
            upstream = bound_socket(self.source, freebind=True)
            upstream.connect(target_of(self.source, self.port))
        except OSError:
            client.close()
            return
        time.sleep(self.half)  # the SYN-ACK on its way back
        for a, b in ((client, upstream), (upstream, client)):
            pending = queue.Queue()
            threading.Thread(target=self._read, args=(a, pending), daemon=True).start()
            threading.Thread(target=self._write, args=(b, pending), daemon=True).start()

    def _read(self, s, pending):
        while True:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            pending.put((time.monotonic() + self.half, data))
            if not data:
                return

    def _write(self, s, pending):
        while True:
            due, data = pending.get()
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            try:
                if data:
                    s.sendall(data)
                else:
                    s.shutdown(socket.SHUT_WR)
                    return
            except OSError:
                return

    def close(self):
        self.listener.close()


class Crowd:
    """Connections from `sources()` (called for each new one) to `port`, each sending `greeting`
    and held until the host closes it. `hold`: connections kept open at once (each one closed is
    replaced at once); `rate`: new ones a second on top, whatever is open; `lifetime`: a
    connection of its own closes after this long (None: never). One thread, epoll."""

    def __init__(self, sources, port, greeting, hold=0, rate=0.0, lifetime=None, prefill=0):
        self.sources, self.port, self.greeting = sources, port, greeting
        self.hold, self.rate, self.lifetime = hold, rate, lifetime
        self.selector = selectors.DefaultSelector()
        self.open = 0
        self.made = 0
        self.stopping = threading.Event()
        for _ in range(prefill):
            self._open()
        for _ in range(hold):
            self._open()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        try:
            if not connect_from(self.selector, self.sources(), self.port, self.greeting,
                                [time.monotonic()], freebind=True):
                return
        except OSError:
            return
        self.open += 1
        self.made += 1

    def _close(self, s, replace):
        self.selector.unregister(s)
        s.close()
        self.open -= 1
        if replace and self.hold and not self.stopping.is_set():
            self._open()

    def _run(self):
        next_new = time.monotonic()
        while not self.stopping.is_set():
            now = time.monotonic()
            if self.rate:
                while next_new <= now:
                    self._open()
                    next_new += 1.0 / self.rate
            for key, events in self.selector.select(0.01):
                if ended(self.selector, key, events):
                    self._close(key.fileobj, True)
            if self.lifetime is not None:
                expired = [k.fileobj for k in self.selector.get_map().values()
                           if now - k.data[1] > self.lifetime]
                for s in expired:
                    self._close(s, True)

    def close(self):
        self.stopping.set()
        self.thread.join()
        close_all(self.selector)


def rotating(addresses):
    state = {"i": 0}

    def next_source():
        state["i"] += 1
        return addresses(state["i"])
    return next_source


def returning_tries_over(device, token, source, rtt):
    """RETURNS tries of the device coming back from `source` over a link of round trip `rtt`."""
    proxy = DelayingProxy(source, zc.DEFAULT_PORT, rtt)
    try:
        return returning_tries(device, token,
                               [{"host": proxy.address[0], "port": proxy.address[1]}] * RETURNS)
    finally:
        proxy.close()


def new_address_tries(device, token, sources, rtt):
    """The paired device coming back with its token once from each of `sources`, each an address
    it never proved itself from, over a link of round trip `rtt`."""
    proxies = [DelayingProxy(source, zc.DEFAULT_PORT, rtt) for source in sources]
    try:
        return returning_tries(device, token, [{"host": p.address[0], "port": p.address[1]}
                                               for p in proxies])
    finally:
        for proxy in proxies:
            proxy.close()


def pin_tries(sources, rtt):
    paired = []

    def pair(i):
        proxy = DelayingProxy(sources[i], zc.DEFAULT_PORT, rtt)
        try:
            if pairs_after_typing(f"new {i}", PIN, TYPING, host=proxy.address[0],
                                  port=proxy.address[1]):
                paired.append(i)
        finally:
            proxy.close()

    threads = [threading.Thread(target=pair, args=(i,)) for i in range(len(sources))]
    for i, t in enumerate(threads):
        t.start()
        time.sleep(0.1 * (i % 3))
    for t in threads:
        t.join(60)
    return len(paired)


def relay_tries(token, backend_port, source, rtt, pieces):
    proxy = DelayingProxy(source, zc.RELAY_PORT, rtt)
    request = (f"GET /p/{backend_port}/ HTTP/1.1\r\nX-Zelto-Token: "
               f"{base64.b64encode(token).decode()}\r\n\r\n").encode()
    ok = 0
    try:
        for _ in range(RETURNS):
            try:
                with socket.create_connection(proxy.address, timeout=10) as s:
                    if pieces == 2:
                        s.sendall(request[:20])
                        time.sleep(1.0)
                        s.sendall(request[20:])
                    else:
                        s.sendall(request)
                    data = read_until_closed(s)
                ok += data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"ok")
            except OSError:
                pass
    finally:
        proxy.close()
    return ok


def crowd_of(attack, device_token_id):
    """The crowd of an attack, started."""
    if attack == "1":
        return Crowd(rotating(lambda i: f"{HOME}a:{i % 1000:x}"), zc.DEFAULT_PORT, hello_frame(),
                     hold=1000)
    if attack == "2":
        # Eight held, and one more every 20 s: nine in 40 s.
        return Crowd(rotating(lambda i: f"{HOME}bad"), zc.DEFAULT_PORT, hello_frame(),
                     prefill=8, rate=0.05)
    if attack == "3":
        return Crowd(rotating(lambda i: "198.51.100.7"), zc.DEFAULT_PORT,
                     hello_frame(device_token_id), hold=8, lifetime=0.0064)
    if attack == "4":
        return Crowd(rotating(lambda i: f"{ROUTED}:{i % 18600:x}::1"), zc.DEFAULT_PORT,
                     hello_frame(), prefill=4096, rate=600)
    if attack == "5":
        return Crowd(rotating(lambda i: f"127.{30 + i % 18600 // 62500}.{i % 18600 // 250 % 250}."
                              f"{1 + i % 250}"), zc.DEFAULT_PORT, hello_frame(), prefill=4096,
                     rate=600)
    if attack == "6":
        return Crowd(rotating(lambda i: f"127.{40 + i % 18600 // 62500}.{i % 18600 // 250 % 250}."
                              f"{1 + i % 250}"), zc.RELAY_PORT,
                     b"GET / HTTP/1.1\r\nHost: crowd\r\n", prefill=1024, rate=600)
    if attack in ("same8", "same9"):
        return Crowd(rotating(lambda i: "127.0.0.1"), zc.DEFAULT_PORT, hello_frame(),
                     hold=int(attack[-1]), lifetime=1.0)
    if attack == "silent":
        return Crowd(rotating(lambda i: f"127.50.{i % 600 // 250}.{1 + i % 600 % 250}"),
                     zc.DEFAULT_PORT, b"", hold=4800)
    if attack == "room":
        return Crowd(rotating(lambda i: f"127.60.{i % 1024 // 250}.{1 + i % 1024 % 250}"),
                     zc.DEFAULT_PORT, hello_frame(), hold=8192)
    if attack == "review":
        v4 = [f"127.10.{1 + i // 250}.{1 + i % 250}" for i in range(256)]
        v6 = [f"{ELSEWHERE}{i:x}" for i in range(1, 1001)]
        everyone = v4 + v6
        return Crowd(rotating(lambda i: everyone[i % len(everyone)]), zc.DEFAULT_PORT,
                     hello_frame(), hold=len(everyone))
    raise ValueError(attack)


def private_namespace():
    """Whether this network namespace holds loopback alone (one made by unshare --net), where
    local routes may be added without touching the machine's own network."""
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    return [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]


def main():
    if not private_namespace():
        print("admission_attacks: skipped, run it in a network namespace of its own "
              "(unshare --net): it adds local routes to loopback")
        return 0
    prepare_namespace()
    _, backend_port = start_ok_backend(64)
    results = []
    with HostProcess(pin=PIN, env={"DISPLAY": ""}) as host:
        pid = host.proc.pid
        device = zc.device_info("returning")
        # Tried from a new address each time: a device of its own, so that the returning one
        # keeps its proven addresses (a device's newest eight).
        wanderer = zc.device_info("wandering")
        with zc.ZeltoClient(source="127.0.0.2") as first:
            _, wanderer_token, _ = first.pair(wanderer, PIN)
        proven = {"v4": "127.0.0.1", "v6": f"{HOME}5"}
        token = None
        for source in proven.values():
            first_proxy = DelayingProxy(source, zc.DEFAULT_PORT, 0)
            with zc.ZeltoClient(host=first_proxy.address[0], port=first_proxy.address[1]) as first:
                if token is None:
                    _, token, _ = first.pair(device, PIN)
                    service = {"id": "6F1C2D0E-8B7A-4C3D-9E2F-1A2B3C4D5E6F", "name": "bench",
                               "port": backend_port}
                    first.send_control("addCustomService", {"_0": service})
                    time.sleep(1.0)
                else:
                    first.authenticate(device, token)
            first_proxy.close()
        # The relay learns the device's address from a token sent once.
        relay_tries_before = {rtt: relay_tries(token, backend_port, proven["v4"], rtt, 1)
                              for rtt in RTTS}
        reference = {rtt: returning_tries_over(device, token, proven["v4"], rtt)[0] for rtt in RTTS}
        for attack in ATTACKS:
            time.sleep(3.0)
            idle_fds, idle_kib = descriptors(pid), resident_kib(pid)
            crowd = crowd_of(attack, device["deviceID"])
            peak = [idle_kib]
            watching = threading.Event()

            def watch():
                while not watching.is_set():
                    peak[0] = max(peak[0], resident_kib(pid))
                    time.sleep(0.2)
            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()
            time.sleep(5.0)  # the crowd in place
            own = proven["v6"] if attack in ("1", "2") else proven["v4"]
            for rtt in RTTS:
                if attack == "6":
                    one = relay_tries(token, backend_port, proven["v4"], rtt, 1)
                    two = relay_tries(token, backend_port, proven["v4"], rtt, 2)
                    results.append((f"attack 6, relayed request in one piece, {rtt} ms", one,
                                    RETURNS, relay_tries_before[rtt]))
                    results.append((f"attack 6, relayed request in two pieces 1 s apart, "
                                    f"{rtt} ms", two, RETURNS, relay_tries_before[rtt]))
                    continue
                pins = None
                if attack in PIN_ATTACKS:
                    new = ([f"{HOME}{0x100 + rtt + i:x}" for i in range(PAIRINGS)]
                           if attack == "2" else
                           [f"127.0.{5 + rtt // 20}.{1 + i}" for i in range(PAIRINGS)]
                           if attack not in ROOM_ATTACKS else
                           # Addresses no device paired from before.
                           [f"127.{70 + ROOM_ATTACKS.index(attack)}.{rtt // 20}.{1 + i}"
                            for i in range(PAIRINGS)])
                    box = {}
                    pairing = threading.Thread(target=lambda: box.update(n=pin_tries(new, rtt)))
                    pairing.start()
                ok, slowest = returning_tries_over(device, token, own, rtt)
                results.append((f"attack {attack}, returning with its token within 5 s, "
                                f"{rtt} ms (slowest {slowest:.2f} s)", ok, RETURNS,
                                reference[rtt]))
                if attack in ROOM_ATTACKS:
                    fresh = [f"127.{72 + ROOM_ATTACKS.index(attack)}.{rtt // 20}.{1 + i}"
                             for i in range(RETURNS)]
                    ok, slowest = new_address_tries(wanderer, wanderer_token, fresh, rtt)
                    results.append((f"attack {attack}, token from a new address within 5 s, "
                                    f"{rtt} ms (slowest {slowest:.2f} s)", ok, RETURNS,
                                    reference[rtt]))
                if attack in PIN_ATTACKS:
                    pairing.join()
                    pins = box.get("n", 0)
                    results.append((f"attack {attack}, new device pairs by PIN 15 s after the "
                                    f"prompt, {rtt} ms", pins, PAIRINGS, PAIRINGS))
            crowd_fds = descriptors(pid)
            held_kib = [resident_kib(pid)]
            crowd.close()
            time.sleep(15.0)
            watching.set()
            watcher.join()
            after_fds, after_kib = descriptors(pid), resident_kib(pid)
            print(f"  attack {attack}: crowd made {crowd.made} connections, host held "
                  f"{crowd_fds - idle_fds} more descriptors")
            benchtable.row(f"attack {attack}: descriptors 15 s after, {after_fds - idle_fds} over "
                           f"idle", f"idle {idle_fds}", (after_fds - idle_fds) / 10.0, "<= 10",
                           after_fds - idle_fds <= 10)
            after_limit = 8 if attack in ROOM_ATTACKS else 32
            benchtable.row(f"attack {attack}: memory 15 s after, "
                           f"{(after_kib - idle_kib) / 1024:.1f} MiB over idle (most during "
                           f"{(peak[0] - idle_kib) / 1024:.1f} MiB)",
                           f"idle {idle_kib / 1024:.1f} MiB",
                           (after_kib - idle_kib) / (after_limit * 1024.0),
                           f"after <= {after_limit} MiB, during <= 64 MiB",
                           after_kib - idle_kib <= after_limit * 1024 and
                           peak[0] - idle_kib <= 65536)
            if attack == "silent":
                held = max(crowd_fds - idle_fds, 1)
                per = (held_kib[0] - idle_kib) / held
                benchtable.row(f"attack silent: {per:.2f} KiB of the host's memory a silent "
                               f"connection ({held} held)", "4 KiB", per / 4.0, "<= 4 KiB",
                               per <= 4.0 and held >= 4500)
        host.stop()
    for measure, got, tries, ref in results:
        needed = tries - 1
        benchtable.row(f"{measure}: {got}/{tries}", f"no attack {ref}/{tries}",
                       got / max(ref, 1), f">= {needed}/{tries}", got >= needed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
