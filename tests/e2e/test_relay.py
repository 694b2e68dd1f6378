"""The HTTP relay of the real host: a browser (curl) reaching a custom web service on loopback
through port 47901 with the device token, and what the service sees of it.

Each test starts its own zelto-host (ports 47900 and 47901, fixed PIN 123456, a fresh HOME)."""

import base64
import http.server
import os
import selectors
import shutil
import sys
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

import zelto_client as zc
from crowd_sockets import descriptors, read_head, read_until_closed, wait_for_port
from host_harness import HostProcess

PIN = "123456"
PAGE = b"<html><head><title>E2E page</title></head><body>hello through the relay</body></html>"
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    """Answers every GET with PAGE and records what arrived: the request line and headers."""

    protocol_version = "HTTP/1.1"
    seen = []
    lock = threading.Lock()

    def do_GET(self):
        with self.lock:
            self.seen.append(self.requestline + "\r\n" + str(self.headers))
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def relayed_by_curl():
    """What the backend received from curl through the relay. The host's own look at a listed
    service for its page title ("GET /" without a User-Agent) may come at any moment."""
    with RecordingHandler.lock:
        return [s for s in RecordingHandler.seen if "\nUser-Agent: curl/" in s]


class StreamRecorder:
    """Answers each connection once its first request has arrived (the head and as many body
    bytes as Content-Length says), then records every byte that still comes until the relay
    closes the connection."""

    RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.streams = []
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._record, args=(conn,), daemon=True).start()

    @staticmethod
    def _request_complete(data):
        head, found, body = data.partition(b"\r\n\r\n")
        if not found:
            return False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                return len(body) >= int(value)
            if name.strip().lower() == b"transfer-encoding":
                # The scenarios' chunked bodies hold no empty line before their end.
                return body.endswith(b"\r\n\r\n")
        return True

    def _record(self, conn):
        with conn:
            conn.settimeout(10)
            data = b""
            answered = False
            while True:
                if not answered and self._request_complete(data):
                    conn.sendall(self.RESPONSE)
                    conn.shutdown(socket.SHUT_WR)
                    answered = True
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
            with self.lock:
                self.streams.append(data)

    def wait_for(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.streams) >= count:
                    return list(self.streams)
            time.sleep(0.02)
        raise AssertionError(f"the relay closed {len(self.streams)} of {count} connections")

    def close(self):
        self.sock.close()


class EchoUpgradeServer:
    """Answers an upgrade request with 101, then echoes every byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.heads = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn):
        with conn:
            data = read_head(conn)
            if b"\r\n\r\n" not in data:
                return
            head, _, rest = data.partition(b"\r\n\r\n")
            self.heads.append(head.decode("latin-1"))
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\n\r\n")
            if rest:
                conn.sendall(rest)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                conn.sendall(chunk)

    def close(self):
        self.sock.close()


class SilentBackend:
    """Accepts every connection, reads what comes and never answers; counts the connections the
    relay has closed on it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.closed = 0
        self.received = b""
        self.lock = threading.Lock()
        self.stopping = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        selector = selectors.DefaultSelector()
        selector.register(self.sock, selectors.EVENT_READ)
        while not self.stopping:
            for key, _ in selector.select(0.2):
                if key.fileobj is self.sock:
                    conn, _ = self.sock.accept()
                    selector.register(conn, selectors.EVENT_READ)
                    with self.lock:
                        self.accepted += 1
                    continue
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                with self.lock:
                    self.received += data
                    if not data:
                        self.closed += 1
                if not data:
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
        for key in list(selector.get_map().values()):
            key.fileobj.close()

    def counts(self):
        with self.lock:
            return self.accepted, self.closed

    def close(self):
        self.stopping = True


def open_requests(request, count, backend):
    """`count` connections to the relay, each from an address of its own on loopback, each having
    sent `request`; sent in batches, each once the backend has accepted the batch before, so that
    no more than a batch of heads wait for the relay at once."""
    socks = []
    batch = 50
    before = backend.counts()[0]
    for number in range(count):
        source = f"127.0.{1 + number // 250}.{1 + number % 250}"
        s = socket.create_connection(("127.0.0.1", zc.RELAY_PORT), timeout=10,
                                     source_address=(source, 0))
        s.sendall(request)
        socks.append(s)
        if len(socks) % batch == 0 or len(socks) == count:
            if wait_until(lambda: backend.counts()[0] - before >= len(socks), 30) is None:
                raise AssertionError(f"the backend saw {backend.counts()[0] - before} of "
                                     f"{len(socks)} requests")
    return socks


def read_all(socks, timeout):
    """Reads every socket to its end; the answers (in order) and the seconds until the last
    ended."""
    answers = [b""] * len(socks)
    selector = selectors.DefaultSelector()
    for number, s in enumerate(socks):
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, number)
    start = time.monotonic()
    deadline = start + timeout
    open_count = len(socks)
    while open_count and time.monotonic() < deadline:
        for key, _ in selector.select(max(0.0, deadline - time.monotonic())):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            answers[key.data] += data
            if not data:
                selector.unregister(key.fileobj)
                open_count -= 1
    elapsed = time.monotonic() - start
    for s in socks:
        s.close()
    return answers, elapsed


def wait_until(condition, timeout):
    """Polls `condition` until it holds; the seconds it took, or None when it never did."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if condition():
            return time.monotonic() - start
        time.sleep(0.02)
    return None


def curl(*args):
    """curl's standard output (bytes); the response head is included with -i."""
    result = subprocess.run(["curl", "-s", "--max-time", "20", *args], capture_output=True,
                            timeout=30)
    return result.returncode, result.stdout


class Relay(unittest.TestCase):
    def setUp(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed (scripts/deps.sh installs it)")
        RecordingHandler.seen = []
        self.backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RecordingHandler)
        self.backend.daemon_threads = True
        threading.Thread(target=self.backend.serve_forever, daemon=True).start()
        self.addCleanup(self.backend.server_close)
        self.addCleanup(self.backend.shutdown)

        host = HostProcess(pin=PIN)
        self.addCleanup(host.cleanup)
        host.start()
        self.host = host
        wait_for_port(zc.RELAY_PORT)
        self.client = zc.ZeltoClient()
        self.addCleanup(self.client.close)
        _, token, _ = self.client.pair(zc.device_info(name="relay phone"), PIN)
        self.raw_token = token
        self.token = base64.b64encode(token).decode("ascii")
        self.url_safe = base64.urlsafe_b64encode(token).decode("ascii").rstrip("=")

    def add_service(self, port):
        """Adds a custom web service and waits until the host lists it."""
        service = {"id": str(uuid.uuid4()).upper(), "name": "e2e service", "port": port}
        self.client.send_control("addCustomService", {"_0": service})
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            name, body = self.client.recv_control(max(0.1, deadline - time.monotonic()))
            if name == "serviceList" and any(s.get("port") == port for s in body["_0"]):
                return
        raise AssertionError("the custom service was never listed")

    def relay_url(self, port, rest="/"):
        return f"http://127.0.0.1:{zc.RELAY_PORT}/p/{port}{rest}"

    def test_a_query_token_logs_in_and_the_page_is_served_only_without_it(self):
        port = self.backend.server_address[1]
        self.add_service(port)

        code, out = curl("-i", self.relay_url(port))
        self.assertEqual(out, FORBIDDEN, out)

        # The token in the query is answered by the relay: its cookie and a redirect to the same
        # address without the token, the backend not asked.
        quoted = urllib.parse.quote(self.token, safe="")
        encoded = "".join(c if c.isalnum() else "%%%02X" % ord(c) for c in self.token)
        code, out = curl("-i", self.relay_url(port, f"/?zelto_token={quoted}&x=1"))
        self.assertEqual(out, (f"HTTP/1.1 303 See Other\r\nLocation: /p/{port}/?x=1\r\n"
                               f"Set-Cookie: zelto_token={encoded}; Path=/; HttpOnly; "
                               "SameSite=Lax\r\nCache-Control: no-store\r\nConnection: close\r\n"
                               "Content-Length: 0\r\n\r\n").encode())
        self.assertEqual(relayed_by_curl(), [])

        # As a browser follows it: the page arrives at an address without the token, fetched with
        # the cookie the redirect set, on a connection of its own.
        jar = os.path.join(tempfile.mkdtemp(prefix="zelto-e2e-jar-"), "cookies")
        self.addCleanup(shutil.rmtree, os.path.dirname(jar), True)
        code, out = curl("-L", "-c", jar, "-b", jar, "-w", "\n%{url_effective} %{num_redirects}",
                         self.relay_url(port, f"/page?zelto_token={self.url_safe}&x=1"))
        self.assertEqual(code, 0)
        body, _, where = out.rpartition(b"\n")
        self.assertEqual(body, PAGE)
        self.assertEqual(where.decode(), self.relay_url(port, "/page?x=1") + " 1")

        # The cookie alone carries the next request, and the URL-safe form in the header works too.
        code, out = curl("-b", jar, self.relay_url(port, "/second?q=2"))
        self.assertEqual(out, PAGE)
        code, out = curl("-H", f"X-Zelto-Token: {self.url_safe}", self.relay_url(port, "/third"))
        self.assertEqual(out, PAGE)

        seen = relayed_by_curl()
        self.assertEqual([s.split("\r\n")[0] for s in seen],
                         ["GET /page?x=1 HTTP/1.1", "GET /second?q=2 HTTP/1.1",
                          "GET /third HTTP/1.1"])
        forms = {self.token, self.url_safe, quoted, encoded, "zelto_token", "zelto-token"}
        for request in seen:
            self.assertIn(f"Host: 127.0.0.1:{port}\n", request)
            for form in forms:
                self.assertNotIn(form.lower(), request.lower())

    def test_a_wrong_token_of_the_right_length_is_refused_in_every_form(self):
        port = self.backend.server_address[1]
        self.add_service(port)
        # The device's own token with its last byte changed: same length, same alphabet.
        wrong = self.raw_token[:-1] + bytes([self.raw_token[-1] ^ 0x01])
        self.assertEqual(len(wrong), len(self.raw_token))
        standard = base64.b64encode(wrong).decode("ascii")
        url_safe = base64.urlsafe_b64encode(wrong).decode("ascii").rstrip("=")
        quoted = urllib.parse.quote(standard, safe="")
        for form, args in (
                ("header", ["-H", f"X-Zelto-Token: {standard}", self.relay_url(port, "/h")]),
                ("url-safe header", ["-H", f"X-Zelto-Token: {url_safe}",
                                     self.relay_url(port, "/u")]),
                ("cookie", ["-b", f"zelto_token={url_safe}", self.relay_url(port, "/c")]),
                ("query", [self.relay_url(port, f"/q?zelto_token={quoted}")])):
            code, out = curl("-i", *args)
            self.assertEqual(out, FORBIDDEN, form)
        self.assertEqual(relayed_by_curl(), [])
        # The right token still passes on the same relay.
        code, out = curl("-H", f"X-Zelto-Token: {self.token}", self.relay_url(port, "/right"))
        self.assertEqual(out, PAGE)

    def test_a_scanned_service_is_listed_with_its_title_and_relayed(self):
        # The backend listened before the host started: the host's own scan (lsof, then a probe
        # of each port) finds it without the client adding anything.
        port = self.backend.server_address[1]
        deadline = time.monotonic() + 30
        row = None
        while row is None:
            name, body = self.client.recv_control(max(0.1, deadline - time.monotonic()))
            if name == "serviceList":
                row = next((s for s in body["_0"] if s["port"] == port), None)
        self.assertEqual(row, {"port": port, "processName": "python3", "pid": os.getpid(),
                               "title": "E2E page", "loopbackOnly": True})
        code, out = curl("-H", f"X-Zelto-Token: {self.token}", self.relay_url(port, "/scanned"))
        self.assertEqual((code, out), (0, PAGE))
        # The scan's probe asked for "/" before; the relayed request came as sent.
        self.assertIn("GET /scanned HTTP/1.1", [s.split("\r\n")[0] for s in RecordingHandler.seen])

    def test_unlisted_port_is_refused_and_an_upgrade_passes_bytes_both_ways(self):
        echo = EchoUpgradeServer()
        self.addCleanup(echo.close)
        code, out = curl("-i", "-H", f"X-Zelto-Token: {self.token}", self.relay_url(echo.port))
        self.assertEqual(out, FORBIDDEN)
        self.add_service(echo.port)

        with socket.create_connection(("127.0.0.1", zc.RELAY_PORT), timeout=10) as s:
            s.sendall((f"GET /p/{echo.port}/ws HTTP/1.1\r\nHost: 127.0.0.1:{zc.RELAY_PORT}\r\n"
                       "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                       f"Cookie: zelto_token={self.url_safe}\r\n\r\n").encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                self.assertTrue(chunk, "the relay closed before the upgrade answer")
                data += chunk
            self.assertTrue(data.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), data)
            self.assertIn(b"\r\nConnection: Upgrade\r\n", data)
            payload = os.urandom(300000)
            sender = threading.Thread(target=s.sendall, args=(payload,))
            sender.start()
            got = data.partition(b"\r\n\r\n")[2]
            while len(got) < len(payload):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            sender.join()
            self.assertEqual(got, payload)
        self.assertEqual(len(echo.heads), 1)
        self.assertNotIn("zelto", echo.heads[0].lower())
        self.assertIn("Connection: Upgrade", echo.heads[0])

    def test_one_request_per_connection_and_no_token_reaches_the_backend(self):
        recorder = StreamRecorder()
        self.addCleanup(recorder.close)
        self.add_service(recorder.port)
        second = (f"GET /p/{recorder.port}/second HTTP/1.1\r\nX-Zelto-Token: {self.token}\r\n"
                  f"Cookie: zelto_token={self.url_safe}\r\n\r\n").encode()
        first_get = (f"GET /p/{recorder.port}/first HTTP/1.1\r\n"
                     f"X-Zelto-Token: {self.token}\r\n\r\n").encode()
        first_post = (f"POST /p/{recorder.port}/first HTTP/1.1\r\n"
                      f"Cookie: a=1; zelto_token={self.url_safe}\r\n"
                      "Content-Length: 9\r\n\r\nbody-byte").encode()
        cases = [("pipelined behind a GET", first_get, False),
                 ("pipelined behind a body", first_post, False),
                 ("sent after the response", first_post, True)]
        for number, (name, first, after_response) in enumerate(cases, start=1):
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", zc.RELAY_PORT), timeout=10) as s:
                    if after_response:
                        s.sendall(first)
                        response = b""
                        while not response.endswith(b"ok"):
                            chunk = s.recv(4096)
                            self.assertTrue(chunk)
                            response += chunk
                        try:
                            s.sendall(second)
                        except OSError:
                            pass
                    else:
                        s.sendall(first + second)
                        response = b""
                    try:
                        response += read_until_closed(s)
                    except ConnectionResetError:
                        # The relay may have closed before the late request came: its system
                        # then answers that request with a reset, which may reach this socket
                        # before the end of the stream is read. The whole response was read.
                        if not after_response:
                            raise
                self.assertEqual(response, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                           b"Connection: close\r\n\r\nok")
                stream = recorder.wait_for(number)[number - 1]
                # Exactly one request, ending where its body ends.
                self.assertEqual(stream.count(b" HTTP/1.1\r\n"), 1, stream)
                self.assertNotIn(b"/second", stream)
                self.assertTrue(stream.endswith(b"\r\n\r\n" if first is first_get
                                                else b"\r\n\r\nbody-byte"), stream)
                for form in (self.token, self.url_safe, "zelto_token", "zelto-token"):
                    self.assertNotIn(form.encode(), stream.lower()
                                     if form.startswith("zelto") else stream)

    def test_a_body_in_pieces_with_a_request_glued_to_its_end_passes_only_the_body(self):
        # The body's first piece goes on its own; its last piece comes later with a second
        # request right behind it, in one send: a relay that read past the body there would hand
        # the backend a request it never checked.
        recorder = StreamRecorder()
        self.addCleanup(recorder.close)
        self.add_service(recorder.port)
        second = (f"GET /p/{recorder.port}/second HTTP/1.1\r\nHost: x\r\n"
                  f"X-Api-Key: unchecked\r\n\r\n").encode()
        start = (f"POST /p/{recorder.port}/up HTTP/1.1\r\n"
                 f"X-Zelto-Token: {self.token}\r\n").encode()
        cases = [("by length", b"Content-Length: 10\r\n", b"first", b"-half"),
                 ("chunked", b"Transfer-Encoding: chunked\r\n", b"5\r\nfirst\r\n",
                  b"5\r\n-half\r\n0\r\n\r\n")]
        for number, (name, framing, first, rest) in enumerate(cases, start=1):
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", zc.RELAY_PORT), timeout=10) as s:
                    s.sendall(start + framing + b"\r\n" + first)
                    time.sleep(0.5)
                    s.sendall(rest + second)
                    try:
                        response = read_until_closed(s)
                    except ConnectionResetError:
                        self.fail("the relay reset the connection before its answer was read")
                self.assertEqual(response, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                                           b"Connection: close\r\n\r\nok")
                stream = recorder.wait_for(number)[number - 1]
                self.assertEqual(stream, f"POST /up HTTP/1.1\r\nHost: 127.0.0.1:{recorder.port}"
                                         "\r\n".encode() + framing + b"Connection: close\r\n\r\n"
                                 + first + rest)

    def test_only_clean_heads_reach_a_backend(self):
        recorder = StreamRecorder()
        self.addCleanup(recorder.close)
        self.add_service(recorder.port)
        bad = b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
        start = f"GET /p/{recorder.port}/ HTTP/1.1\r\nX-Zelto-Token: {self.token}\r\n".encode()
        heads = {
            # Parsers that end lines at a lone LF would serve the second request, token and all.
            "a lone LF smuggling a request": start + b"X-A: 1\nGET /smuggled HTTP/1.1\n"
                                                     b"X-Zelto-Token: " + self.token.encode()
                                                     + b"\r\n\r\n",
            "a lone LF ending a line": start + b"X-A: 1\nX-B: 2\r\n\r\n",
            "a lone CR": start + b"X-A: 1\rX-B: 2\r\n\r\n",
            "a NUL byte": start + b"X-A: 1\x002\r\n\r\n",
            # No CR LF CR LF ever comes: the answer must not wait for one.
            "every line ended by a lone LF": start.replace(b"\r\n", b"\n") + b"X-A: 1\n\n",
        }
        for name, head in heads.items():
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", zc.RELAY_PORT), timeout=10) as s:
                    s.sendall(head)
                    # The sender waits for the answer with its connection open, as a client does.
                    sent = time.monotonic()
                    answer = read_until_closed(s)
                    waited = time.monotonic() - sent
                self.assertEqual(answer, bad)
                self.assertLess(waited, 2.0)
        # A clean head reaches the same backend: nothing of the ones before it did.
        with socket.create_connection(("127.0.0.1", zc.RELAY_PORT), timeout=10) as s:
            s.sendall(start + b"X-A: 1\r\n\r\n")
            while s.recv(4096):
                pass
        streams = recorder.wait_for(1)
        self.assertEqual(len(streams), 1, streams)
        self.assertTrue(streams[0].startswith(b"GET / HTTP/1.1\r\n"), streams[0])
        self.assertNotIn(b"smuggled", streams[0])

    def test_folded_lines_are_refused_and_no_form_of_the_token_reaches_a_backend(self):
        recorder = StreamRecorder()
        self.addCleanup(recorder.close)
        self.add_service(recorder.port)
        bad = b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
        ok = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
        token, url_safe = self.token.encode(), self.url_safe.encode()
        get = f"GET /p/{recorder.port}/ HTTP/1.1\r\n".encode()
        post = f"POST /p/{recorder.port}/upload HTTP/1.1\r\n".encode()
        by_header = b"X-Zelto-Token: " + token + b"\r\n"
        cases = [
            # Backends join a folded line to the one above it: the token cookie would pass.
            ("a folded Cookie line", get + b"Cookie: a=1;\r\n zelto_token=" + url_safe
             + b"\r\n" + by_header + b"\r\n", bad),
            # The relay would take it for an upgrade and leave the connection open.
            ("a folded Connection: Upgrade", get + by_header + b"Upgrade: websocket\r\n"
             b"Connection: keep-alive\r\n Connection: Upgrade\r\n\r\n", bad),
            ("the token in another header", get + by_header + b"Authorization: Bearer " + token
             + b"\r\n\r\n", bad),
            ("a query item under an encoded name", f"GET /p/{recorder.port}/?zelto%5Ftoken="
             f"{urllib.parse.quote(self.token, safe='')} HTTP/1.1\r\n".encode() + by_header
             + b"\r\n", bad),
            # What HTTP/1.1 tells a recipient to refuse.
            ("a space before a field's colon", post + by_header + b"Content-Length : 5\r\n\r\n"
             b"hello", bad),
            ("a line without a colon", get + by_header + b"junk line\r\n\r\n", bad),
            ("a Content-Length list of equal values", post + by_header
             + b"Content-Length: 5, 5\r\n\r\nhello", bad),
            ("two equal Content-Length lines", post + by_header
             + b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", bad),
            ("a 19-digit chunk size", post + by_header + b"Transfer-Encoding: chunked\r\n\r\n"
             b"1000000000000000000\r\n", bad),
            # The token in unpadded standard Base64, elsewhere than the relay's own places.
            ("the unpadded token in another header", get + by_header + b"X-Api-Key: "
             + token.rstrip(b"=") + b"\r\n\r\n", bad),
            ("the unpadded token in a query item of another name",
             f"GET /p/{recorder.port}/?key={self.token.rstrip('=')} HTTP/1.1\r\n".encode()
             + by_header + b"\r\n", bad),
            ("several Cookie lines, the token among other cookies",
             get + b"Cookie: a=1; zelto_token=" + url_safe + b"; b=2\r\n"
             b"Cookie: zelto_token=" + token + b"\r\ncookie: c=3\r\n\r\n", ok),
            ("the token in a chunked body's trailer",
             post + by_header + b"Transfer-Encoding: chunked\r\n\r\n"
             b"5\r\nhello\r\n0\r\nX-Zelto-Token: " + token + b"\r\nCookie: zelto_token="
             + url_safe + b"\r\n\r\n", ok),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", zc.RELAY_PORT), timeout=10) as s:
                    s.sendall(request)
                    answer = read_until_closed(s)
                self.assertEqual(answer, expected)
        # Only the two requests answered "ok" reached the backend, without the token in any form,
        # their other cookies and the chunked body whole.
        streams = recorder.wait_for(2)
        self.assertEqual(len(streams), 2, streams)
        cookies, upload = sorted(streams, key=lambda s: s.startswith(b"POST"))
        self.assertIn(b"\r\nCookie: a=1; b=2\r\n", cookies)
        self.assertIn(b"\r\nCookie: c=3\r\n", cookies)
        self.assertTrue(upload.endswith(b"\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), upload)
        for stream in streams:
            for form in (token, url_safe, urllib.parse.quote(self.token, safe="").encode()):
                self.assertNotIn(form, stream)
            self.assertNotIn(b"zelto", stream.lower())

    def test_a_listed_port_where_nothing_listens_is_a_bad_gateway(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.add_service(port)
        code, out = curl("-i", "-H", f"X-Zelto-Token: {self.token}", self.relay_url(port, "/x"))
        line = f"Nothing is listening on port {port} on this computer.\n".encode()
        self.assertEqual(out, b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n"
                              b"Content-Type: text/plain; charset=utf-8\r\nContent-Length: "
                              + str(len(line)).encode() + b"\r\n\r\n" + line)

    def test_clients_that_leave_and_a_silent_backend_give_back_every_descriptor(self):
        silent = SilentBackend()
        self.addCleanup(silent.close)
        self.add_service(silent.port)
        pid = self.host.proc.pid
        idle = descriptors(pid)
        request = (f"GET /p/{silent.port}/wait HTTP/1.1\r\nX-Zelto-Token: {self.token}\r\n"
                   "\r\n").encode()
        count = 300

        # Clients that leave while the backend has not answered: the backend's side of each is
        # closed at once, and the host's descriptors go back to the idle figure.
        socks = open_requests(request, count, silent)
        peak = descriptors(pid)
        closed_before = silent.counts()[1]
        for s in socks:
            s.close()
        backend_closed = wait_until(lambda: silent.counts()[1] - closed_before >= count, 30)
        self.assertIsNotNone(backend_closed,
                             f"the relay closed {silent.counts()[1] - closed_before} of {count}")
        back = wait_until(lambda: descriptors(pid) <= idle + 10, 30)
        self.assertIsNotNone(back, f"descriptors {descriptors(pid)}, idle {idle}")
        print(f"\n  {count} clients leaving: descriptors idle {idle}, peak {peak}; backend sides "
              f"closed within {backend_closed:.2f} s, descriptors within 10 of idle within "
              f"{back:.2f} s", file=sys.stderr)

        # Requests the backend never answers end with 504 once the response limit (60 s) has
        # passed, and their descriptors go back too.
        sent = time.monotonic()
        socks = open_requests(request, count, silent)
        answers, _ = read_all(socks, 120)
        elapsed = time.monotonic() - sent
        statuses = {a.split(b"\r\n", 1)[0] for a in answers}
        self.assertEqual(statuses, {b"HTTP/1.1 504 Gateway Timeout"})
        back = wait_until(lambda: descriptors(pid) <= idle + 10, 30)
        self.assertIsNotNone(back, f"descriptors {descriptors(pid)}, idle {idle}")
        print(f"  {count} requests to a silent backend: every one 504, the last {elapsed:.2f} s "
              f"after the first was sent; descriptors within 10 of idle {back:.2f} s after",
              file=sys.stderr)

if __name__ == "__main__":
    unittest.main()
