"""What a crowd on the same network can do to a running host before it has proven anything:
hold every slot for unauthenticated connections from a few addresses, flood the relay port until
descriptors run short, or send pings and never read the answers. None of it may keep a device
out or leave the host holding memory. Each scenario runs against the real executable."""

import base64
import contextlib
import json
import os
import re
import resource
import select
import selectors
import socket
import subprocess
import threading
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess
from crowd_sockets import (close_all, connect_from, descriptors, ended, hello_frame,
                           pairs_after_typing, read_until_closed, resident_kib, returning_tries,
                           start_ok_backend)
from test_hardening import descriptor_safe_host

PIN = "123456"
# What a returning device and a pairing device each get to be let in.
ADMISSION_LIMIT = 2.0


def raise_own_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(wanted, soft), hard), hard))


def silent(source, port, timeout=5):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def serve_ok_backend(test, backlog):
    """start_ok_backend's backend, closed when the test ends. Returns its port."""
    backend, port = start_ok_backend(backlog)
    test.addCleanup(backend.close)
    return port


def pair_and_add_service(port, name):
    """Pairs a device, lists `port` as a custom service through it and waits until the host's
    service list holds it; the device's token."""
    with zc.ZeltoClient() as client:
        _, token, _ = client.pair(zc.device_info("relay phone"), PIN)
        service = {"id": "6F1C2D0E-8B7A-4C3D-9E2F-1A2B3C4D5E6F", "name": name, "port": port}
        client.send_control("addCustomService", {"_0": service})
        deadline = time.monotonic() + 15
        while True:
            kind, body = client.recv_control(max(0.1, deadline - time.monotonic()))
            if kind == "serviceList" and any(s.get("port") == port for s in body["_0"]):
                return token


def cpu_seconds(pid):
    """User and system CPU time the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def add_ipv6_addresses(count):
    """fd00::1 .. fd00::<count> on this network namespace's loopback: one /64, as one machine
    handed a prefix would use it. Returns them; they are removed by remove_ipv6_addresses."""
    return add_ipv6_addresses_in("fd00::", count)


def remove_ipv6_addresses(addresses):
    batch = "".join(f"addr del {a}/128 dev lo\n" for a in addresses)
    subprocess.run(["ip", "-batch", "-"], input=batch, text=True, capture_output=True)


class HelloCrowd:
    """One connection from each of `addresses` that sends a valid hello naming a device the host
    has never seen (or `greeting`, such as an unfinished request head), and connects again at once
    whenever the host closes it, as an attacker with many addresses would. Runs on its own thread
    with epoll (more sockets than select takes)."""

    def __init__(self, addresses, port=zc.DEFAULT_PORT, greeting=None):
        self.port = port
        self.greeting = greeting
        self.selector = selectors.DefaultSelector()
        self.reconnects = 0
        self.stopping = threading.Event()
        for source in addresses:
            self._open(source)
        self.thread = threading.Thread(target=self._hold, daemon=True)
        self.thread.start()

    def _open(self, source):
        hello = self.greeting or hello_frame()
        return connect_from(self.selector, source, self.port, hello, [source])

    def _hold(self):
        while not self.stopping.is_set():
            for key, events in self.selector.select(0.05):
                if not ended(self.selector, key, events):
                    continue
                s, source = key.fileobj, key.data[1]
                self.selector.unregister(s)
                s.close()
                if self._open(source):
                    self.reconnects += 1

    def close(self):
        if self.stopping.is_set():
            return
        self.stopping.set()
        self.thread.join()
        close_all(self.selector)


class Crowd:
    """Keeps `per_address` silent connections open from each of `addresses`, connecting again
    whenever the host closes one, as an attacker holding every slot would."""

    def __init__(self, addresses, per_address, port=zc.DEFAULT_PORT):
        self.addresses = addresses
        self.per_address = per_address
        self.port = port
        self.sockets = {}
        self.reconnects = 0
        self.stopping = threading.Event()
        for source in addresses:
            for _ in range(per_address):
                self.sockets[silent(source, port)] = source
        self.thread = threading.Thread(target=self._hold, daemon=True)
        self.thread.start()

    def _hold(self):
        while not self.stopping.is_set():
            readable, _, _ = select.select(list(self.sockets), [], [], 0.05)
            for s in readable:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if data:
                    continue
                source = self.sockets.pop(s)
                s.close()
                try:
                    self.sockets[silent(source, self.port)] = source
                    self.reconnects += 1
                except OSError:
                    pass

    def close(self):
        self.stopping.set()
        self.thread.join()
        for s in self.sockets:
            s.close()


class SessionPortCrowd(unittest.TestCase):
    def test_a_crowd_holding_every_slot_keeps_no_device_out(self):
        raise_own_descriptor_limit(4096)
        with HostProcess(pin=PIN) as host:
            returning = zc.device_info("returning")
            with zc.ZeltoClient(source="127.0.3.1") as first:
                _, token, _ = first.pair(returning, PIN)
            # Eight addresses each take one more than their share and take it back whenever one
            # is closed: each is marked once it loses one, and then only waits.
            crowd = Crowd([f"127.0.0.{i}" for i in range(1, 9)], 9)
            self.addCleanup(crowd.close)
            # Three hundred more silent connections from a hundred addresses arrive meanwhile.
            late = []
            self.addCleanup(lambda: [s.close() for s in late])
            for i in range(300):
                late.append(silent(f"127.0.1.{1 + i % 100}", zc.DEFAULT_PORT))

            started = time.monotonic()
            with zc.ZeltoClient(source="127.0.3.1", timeout=5) as back:
                back.authenticate(returning, token, timeout=5)
            returned = time.monotonic() - started
            started = time.monotonic()
            with zc.ZeltoClient(source="127.0.3.2", timeout=5) as new:
                new.pair(zc.device_info("new"), PIN, timeout=5)
            paired = time.monotonic() - started
            print(f"\n  crowd: returning device in {returned:.3f} s, new pairing in "
                  f"{paired:.3f} s, crowd reconnected {crowd.reconnects} times")
            self.assertLess(returned, ADMISSION_LIMIT)
            self.assertLess(paired, ADMISSION_LIMIT)
            self.assertGreater(crowd.reconnects, 0)  # the crowd was closed and refused
            crowd.close()
            self.assertEqual(host.stop(), 0, host.stderr_text()[-6000:])


class RelayHeadCrowd(unittest.TestCase):
    TRIES = 20

    def test_a_crowd_of_one_ipv6_network_holding_unfinished_heads_keeps_no_request_out(self):
        raise_own_descriptor_limit(4096)
        v6 = add_ipv6_addresses(300)
        self.addCleanup(remove_ipv6_addresses, v6)
        backend_port = serve_ok_backend(self, backlog=64)
        with HostProcess(pin=PIN) as host:
            token = pair_and_add_service(backend_port, "heads e2e")
            crowd = HelloCrowd(v6, port=zc.RELAY_PORT,
                               greeting=b"GET / HTTP/1.1\r\nHost: crowd\r\n")
            self.addCleanup(crowd.close)
            deadline = time.monotonic() + 30
            while crowd.reconnects < 100 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(crowd.reconnects, 100)
            request = (f"GET /p/{backend_port}/ HTTP/1.1\r\nX-Zelto-Token: "
                       f"{base64.b64encode(token).decode()}\r\n\r\n").encode()
            answered = []
            missed = []

            def relayed(i):
                try:
                    with socket.create_connection(("127.0.0.1", zc.RELAY_PORT), timeout=10,
                                                  source_address=(f"127.0.6.{1 + i}", 0)) as s:
                        # The head in two pieces a second apart.
                        s.sendall(request[:20])
                        time.sleep(1.0)
                        s.sendall(request[20:])
                        response = read_until_closed(s)
                    if response.startswith(b"HTTP/1.1 200 OK\r\n") and response.endswith(b"ok"):
                        answered.append(i)
                    else:
                        missed.append(response[:60])
                except OSError as e:
                    missed.append(repr(e))

            tries = [threading.Thread(target=relayed, args=(i,)) for i in range(self.TRIES)]
            for t in tries:
                t.start()
            for t in tries:
                t.join(30)
            print(f"\n  relay with {len(v6)} IPv6 addresses of one /64 holding unfinished heads: "
                  f"a request in two pieces 1 s apart answered {len(answered)}/{self.TRIES}, "
                  f"crowd reconnected {crowd.reconnects} times")
            self.assertGreaterEqual(len(answered), self.TRIES - 1, f"the others got {missed[:5]}")
            crowd.close()
            self.assertEqual(host.stop(), 0, host.stderr_text()[-6000:])


class RelayFlood(unittest.TestCase):
    def test_a_flood_on_the_relay_port_leaves_pairing_and_relayed_requests_working(self):
        raise_own_descriptor_limit(4096)
        backend_port = serve_ok_backend(self, backlog=16)
        # Headless: see the descriptor-exhaustion scenario.
        # Started under `ulimit -n 1024`, which the host may not raise. (A limit lowered on the
        # running host is seen only at its next reading, a quarter of a second later, and the
        # flood below may come sooner.)
        with HostProcess(pin=PIN, binary=descriptor_safe_host(), env={"DISPLAY": ""},
                         descriptor_limit=1024) as host:
            token = pair_and_add_service(backend_port, "flood e2e")
            flood = []
            self.addCleanup(lambda: [s.close() for s in flood])
            for i in range(1500):
                try:
                    flood.append(silent(f"127.0.2.{1 + i % 100}", zc.RELAY_PORT))
                except OSError:
                    pass
            self.assertGreater(len(flood), 1400)

            started = time.monotonic()
            with zc.ZeltoClient(timeout=5) as new:
                new.pair(zc.device_info("new"), PIN, timeout=5)
            paired = time.monotonic() - started

            started = time.monotonic()
            request = (f"GET /p/{backend_port}/ HTTP/1.1\r\nX-Zelto-Token: "
                       f"{base64.b64encode(token).decode()}\r\n\r\n").encode()
            with socket.create_connection(("127.0.0.1", zc.RELAY_PORT), timeout=5) as s:
                s.sendall(request)
                response = read_until_closed(s)
            relayed = time.monotonic() - started
            print(f"\n  relay flood of {len(flood)}: pairing in {paired:.3f} s, relayed request "
                  f"in {relayed:.3f} s, host holds {descriptors(host.proc.pid)} "
                  "descriptors")
            self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"), response)
            self.assertTrue(response.endswith(b"\r\n\r\nok"), response)
            self.assertLess(paired, ADMISSION_LIMIT)
            self.assertLess(relayed, ADMISSION_LIMIT)
            self.assertEqual(host.stop(), 0)


class PingsNeverRead(unittest.TestCase):
    def test_peers_that_never_read_cannot_make_the_host_hold_memory(self):
        ping = zc.encode_frame(zc.PING, bytes(60_000))
        with HostProcess(pin=PIN, binary=descriptor_safe_host(), env={"DISPLAY": ""}) as host:
            pid = host.proc.pid
            with zc.ZeltoClient() as probe:
                probe.ping()
            before = resident_kib(pid)
            peers = []
            for i in range(40):
                s = silent(f"127.0.4.{1 + i}", zc.DEFAULT_PORT)
                s.setblocking(False)
                peers.append(s)
            peak = before
            # The rest of a ping a full socket did not take goes first: frames stay whole.
            pending = {s: ping for s in peers}
            end = time.monotonic() + 5
            while time.monotonic() < end:
                for s in peers:
                    try:
                        sent = s.send(pending[s])
                    except BlockingIOError:
                        continue
                    except OSError:
                        raise AssertionError("the host closed a peer that sent only pings")
                    pending[s] = pending[s][sent:] or ping
                peak = max(peak, resident_kib(pid))
            for s in peers:
                s.close()
            peak = max(peak, resident_kib(pid))
            # 15 s after they left, what the burst took has gone back to the system.
            left = time.monotonic()
            while time.monotonic() - left < 15:
                time.sleep(0.5)
            after = resident_kib(pid)
            print(f"\n  pings never read: grew by {(peak - before) / 1024:.1f} MiB at most, "
                  f"{(after - before) / 1024:.1f} MiB more after they left")
            self.assertLessEqual(peak - before, 64 * 1024)
            self.assertLessEqual(after - before, 32 * 1024)
            self.assertEqual(host.stop(), 0)


class ManyAddressCrowd(unittest.TestCase):
    """256 IPv4 addresses and 1,000 IPv6 addresses of one /64, each holding one connection that
    has sent its hello and connecting again at once when closed."""

    RETURNS = 20
    PAIRINGS = 10
    # How long the person takes to type the PIN after the prompt.
    TYPING = 15.0

    def test_a_crowd_of_many_addresses_keeps_no_device_out(self):
        raise_own_descriptor_limit(8192)
        v6 = add_ipv6_addresses(1000)
        self.addCleanup(remove_ipv6_addresses, v6)
        v4 = [f"127.10.{1 + i // 250}.{1 + i % 250}" for i in range(256)]
        with HostProcess(pin=PIN) as host:
            returning = zc.device_info("returning")
            with zc.ZeltoClient(source="127.0.3.1") as first:
                _, token, _ = first.pair(returning, PIN)
            cpu_before = cpu_seconds(host.proc.pid)
            crowd = HelloCrowd(v4 + v6)
            self.addCleanup(crowd.close)
            # The crowd is in place once the host has begun closing the /64's surplus.
            deadline = time.monotonic() + 30
            while crowd.reconnects < 100 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(crowd.reconnects, 100)

            # New devices from other addresses see the prompt now and send the PIN 15 s later.
            paired = []

            def pair(i):
                if pairs_after_typing(f"new {i}", PIN, self.TYPING + 0.2 * i,
                                      source=f"127.0.5.{1 + i}"):
                    paired.append(i)

            pairing = [threading.Thread(target=pair, args=(i,)) for i in range(self.PAIRINGS)]
            for t in pairing:
                t.start()
            # Meanwhile the paired device comes back, again and again.
            returned, slowest = returning_tries(
                returning, token, [{"source": f"127.0.3.{10 + i}"} for i in range(self.RETURNS)])
            for t in pairing:
                t.join(60)
            cpu = cpu_seconds(host.proc.pid) - cpu_before
            admissions = [line for line in host.stderr_text().splitlines()
                          if "admission:" in line]
            print(f"\n  crowd of {len(v4)} IPv4 + {len(v6)} IPv6 addresses: returning device "
                  f"{returned}/{self.RETURNS} within 5 s (slowest {slowest:.3f} s), pairing with "
                  f"the PIN {self.TYPING:.0f} s after the prompt {len(paired)}/{self.PAIRINGS}, "
                  f"crowd reconnected {crowd.reconnects} times; host CPU {cpu:.1f} s; "
                  f"{len(admissions)} admission log lines")
            # The attack shows in the log, a line a minute per cause at most.
            self.assertGreaterEqual(len(admissions), 1)
            self.assertLessEqual(len(admissions), 8)
            self.assertGreaterEqual(returned, self.RETURNS - 1)
            self.assertGreaterEqual(len(paired), self.PAIRINGS - 1)
            crowd.close()
            self.assertEqual(host.stop(), 0, host.stderr_text()[-6000:])


class AuthenticatedPeersThatNeverRead(unittest.TestCase):
    def test_one_device_pinging_on_many_connections_cannot_grow_the_host(self):
        raise_own_descriptor_limit(4096)
        ping = zc.encode_frame(zc.PING, bytes(60_000))
        with HostProcess(pin=PIN, binary=descriptor_safe_host(), env={"DISPLAY": ""}) as host:
            pid = host.proc.pid
            device = zc.device_info("greedy")
            with zc.ZeltoClient() as first:
                _, token, _ = first.pair(device, PIN)
            before = resident_kib(pid)
            peers, peak = [], before
            for _ in range(150):
                c = zc.ZeltoClient(timeout=5)
                c.authenticate(device, token, timeout=5)
                c.sock.setblocking(False)
                peers.append(c.sock)
            pending = {s: ping for s in peers}
            end = time.monotonic() + 5
            while time.monotonic() < end and pending:
                for s in list(pending):
                    try:
                        sent = s.send(pending[s])
                    except BlockingIOError:
                        continue
                    except OSError:
                        del pending[s]  # closed for a newer connection of the device
                        continue
                    pending[s] = pending[s][sent:] or ping
                peak = max(peak, resident_kib(pid))
            for s in peers:
                s.close()
            peak = max(peak, resident_kib(pid))
            # 15 s after they closed, what they took has gone back to the system.
            left = time.monotonic()
            while time.monotonic() - left < 15:
                time.sleep(0.5)
            after = resident_kib(pid)
            print(f"\n  150 connections of one device pinging, never reading: grew by "
                  f"{(peak - before) / 1024:.1f} MiB at most, {(after - before) / 1024:.1f} MiB "
                  "more 15 s after they closed")
            self.assertLessEqual(peak - before, 128 * 1024)
            self.assertLessEqual(after - before, 32 * 1024)
            self.assertEqual(host.stop(), 0)

    def test_downloads_nobody_reads_do_not_grow_the_host(self):
        raise_own_descriptor_limit(4096)
        with HostProcess(pin=PIN, binary=descriptor_safe_host(), env={"DISPLAY": ""}) as host:
            pid = host.proc.pid
            with open(os.path.join(host.home, "big.bin"), "wb") as f:
                f.truncate(256 << 20)
            clients = []
            self.addCleanup(lambda: [c.close() for c in clients])
            for i in range(20):
                c = zc.ZeltoClient(timeout=10)
                c.pair(zc.device_info(f"reader {i}"), PIN)
                clients.append(c)
            before = resident_kib(pid)
            peak = before
            for c in clients:
                c.send_control("requestFile", {"path": "~/big.bin"})
            end = time.monotonic() + 8
            while time.monotonic() < end:
                peak = max(peak, resident_kib(pid))
                time.sleep(0.05)
            print(f"\n  20 unread 256 MiB downloads: grew by {(peak - before) / 1024:.1f} MiB "
                  "at most")
            self.assertLessEqual(peak - before, 64 * 1024)
            for c in clients:
                c.close()
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()


def add_ipv6_addresses_in(network, count):
    """<network>1 .. <network><count> on this namespace's loopback, as add_ipv6_addresses."""
    addresses = [f"{network}{i:x}" for i in range(1, count + 1)]
    batch = "".join(f"addr add {a}/128 dev lo nodad\n" for a in addresses)
    result = subprocess.run(["ip", "-batch", "-"], input=batch, text=True, capture_output=True)
    if result.returncode != 0:
        raise unittest.SkipTest(f"cannot add IPv6 addresses here: {result.stderr.strip()[:200]}")
    return addresses


class ProvenAddressFirst(unittest.TestCase):
    """A device's address it proved itself from goes ahead of a crowd of its own /64, and a
    connect-and-close is no fault worth more than a second."""

    RETURNS = 20

    def test_a_device_returning_from_its_address_gets_in_through_a_crowd_of_its_own_network(self):
        raise_own_descriptor_limit(8192)
        v6 = add_ipv6_addresses_in("fd00:0:0:46::", 1000)
        self.addCleanup(remove_ipv6_addresses, v6)
        home, crowd_addresses = v6[0], v6[1:]
        with HostProcess(pin=PIN) as host:
            returning = zc.device_info("returning")
            with zc.ZeltoClient(host="::1", source=home) as first:
                _, token, _ = first.pair(returning, PIN)
            crowd = HelloCrowd(crowd_addresses)
            self.addCleanup(crowd.close)
            # The crowd is in place once the host refuses the /64's surplus.
            deadline = time.monotonic() + 30
            while crowd.reconnects < 100 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(crowd.reconnects, 100)
            returned, slowest = returning_tries(returning, token,
                                                [{"host": "::1", "source": home}] * self.RETURNS)
            print(f"\n  crowd of {len(crowd_addresses)} addresses of the device's own /64: "
                  f"returning device {returned}/{self.RETURNS} within 5 s "
                  f"(slowest {slowest:.3f} s), crowd reconnected {crowd.reconnects} times")
            self.assertGreaterEqual(returned, self.RETURNS - 1)
            crowd.close()
            self.assertEqual(host.stop(), 0, host.stderr_text()[-6000:])

    def test_a_connect_and_close_marks_an_address_for_about_a_second_at_most(self):
        with HostProcess(pin=PIN) as host:
            source = "127.0.8.1"
            # The address's eight slots, then past their turn: a newcomer of the address may
            # close the oldest of them, unless the address is marked.
            held = [silent(source, zc.DEFAULT_PORT) for _ in range(8)]
            self.addCleanup(lambda: [s.close() for s in held])
            time.sleep(4.0)
            # Port checks: each connects and closes at once (taking the place of one held).
            for _ in range(5):
                silent(source, zc.DEFAULT_PORT).close()
            time.sleep(0.5)
            # The address holds its eight again; the oldest are past their turn.
            held += [silent(source, zc.DEFAULT_PORT) for _ in range(5)]
            time.sleep(1.5)
            with zc.ZeltoClient(source=source, timeout=5) as new:
                new.pair(zc.device_info("after a port check"), PIN, timeout=5)
            self.assertEqual(host.stop(), 0)


class RightsFollowTheProof(unittest.TestCase):
    """A paired device that names another in its first hello and then proves itself as itself
    earns nothing for the other: the other's proven addresses and its session stay."""

    def test_a_device_naming_another_before_its_proof_changes_nothing_for_the_other(self):
        with HostProcess(pin=PIN) as host, contextlib.ExitStack() as open_sessions:
            a, b = zc.device_info("a"), zc.device_info("b")
            session_a = open_sessions.enter_context(zc.ZeltoClient(source="127.0.9.2"))
            session_a.pair(a, PIN)
            with zc.ZeltoClient(source="127.0.9.3") as first_b:
                _, token_b, _ = first_b.pair(b, PIN)
            for i in range(8):
                claimant = open_sessions.enter_context(
                    zc.ZeltoClient(source=f"127.0.9.{10 + i}"))
                name, body = claimant.hello(a)
                self.assertEqual(name, "helloAck")
                nonce = zc.unb64(body["_0"]["nonce"])
                name, body = claimant.hello(b, auth_proof=zc.token_proof(token_b, nonce))
                self.assertTrue(name == "helloAck" and body["_0"]["authenticated"], (name, body))

            def addresses_of(device):
                path = os.path.join(host.data_dir, "proven-addresses.json")
                try:
                    with open(path) as f:
                        entries = json.load(f)
                except (OSError, ValueError):
                    return []
                return sorted(e["address"] for e in entries
                              if e["deviceID"].upper() == device["deviceID"].upper())

            deadline = time.monotonic() + 10
            while len(addresses_of(b)) < 8 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(addresses_of(b)), 8)
            self.assertEqual(addresses_of(a), ["127.0.9.2"])
            self.assertEqual(session_a.ping(b"still here", skip_controls=True), b"still here")
            self.assertNotIn("of a device that opened more than", host.stderr_text())
            open_sessions.close()
            self.assertEqual(host.stop(), 0)


class CrowdLeavesNothingBehind(unittest.TestCase):
    """A crowd that fills the room: the host holds at most 64 MiB more while it lasts, and 15 s
    after it ends its descriptors are within 10 of idle and its memory within 32 MiB."""

    def test_descriptors_and_memory_return_near_idle_after_a_full_room(self):
        raise_own_descriptor_limit(12000)
        # Without the sanitizers: their own bookkeeping is not the host's memory.
        with HostProcess(pin=PIN, binary=descriptor_safe_host(), env={"DISPLAY": ""}) as host:
            pid = host.proc.pid
            with zc.ZeltoClient() as probe:
                probe.pair(zc.device_info("probe"), PIN)
            # Idle once the probe's session has ended: by then the host has made what it keeps
            # after its first connections (the thread that moves accepted sockets, the one that
            # deletes ended connections: three descriptors each), so the crowd's count compares
            # like with like.
            host.log_matching(re.escape("[zelto] client disconnected: probe"))
            time.sleep(1.0)
            idle_fds = descriptors(pid)
            idle_kib = resident_kib(pid)
            crowd = []
            self.addCleanup(lambda: [s.close() for s in crowd])
            peak = idle_kib
            for i in range(9000):
                try:
                    crowd.append(silent(f"127.{20 + i // 60000}.{i // 250 % 240}.{1 + i % 250}",
                                        zc.DEFAULT_PORT))
                except OSError:
                    pass
                if i % 500 == 0:
                    peak = max(peak, resident_kib(pid))
            # Half of them say hello: a read buffer each, for a while.
            hello = zc.encode_frame(zc.CONTROL, zc.encode_control(
                "hello", zc.hello_body(zc.device_info("crowd"))))
            for s in crowd[::2]:
                try:
                    s.sendall(hello)
                except OSError:
                    pass
            for _ in range(6):
                time.sleep(0.5)
                peak = max(peak, resident_kib(pid))
            full_fds = descriptors(pid)
            for s in crowd:
                s.close()
            crowd.clear()
            time.sleep(15)
            after_fds = descriptors(pid)
            after_kib = resident_kib(pid)
            print(f"\n  a full room of silent connections: {full_fds - idle_fds} more descriptors "
                  f"and {(peak - idle_kib) / 1024:.1f} MiB more at most while it lasted; 15 s "
                  f"after, {after_fds - idle_fds} descriptors and "
                  f"{(after_kib - idle_kib) / 1024:.1f} MiB over idle")
            self.assertGreater(full_fds - idle_fds, 3000)
            self.assertLessEqual(peak - idle_kib, 64 * 1024)
            self.assertLessEqual(after_fds - idle_fds, 10)
            self.assertLessEqual(after_kib - idle_kib, 32 * 1024)
            self.assertEqual(host.stop(), 0)
