"""The HTTP relay of the real host: a browser (curl) reaching a custom web service on loopback
through port 47901 with the device token, and what the service sees of it.

Each test starts its own zelto-host (ports 47900 and 47901, fixed PIN 123456, a fresh HOME)."""

import base64
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

import zelto_client as zc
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
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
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


def curl(*args):
    """curl's standard output (bytes); the response head is included with -i."""
    result = subprocess.run(["curl", "-s", "--max-time", "20", *args], capture_output=True,
                            timeout=30)
    return result.returncode, result.stdout


def wait_for_port(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1.0):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {port}")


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

    def test_token_cookie_and_what_the_backend_sees(self):
        port = self.backend.server_address[1]
        self.add_service(port)

        code, out = curl("-i", self.relay_url(port))
        self.assertEqual(out, FORBIDDEN, out)

        jar = os.path.join(tempfile.mkdtemp(prefix="zelto-e2e-jar-"), "cookies")
        self.addCleanup(shutil.rmtree, os.path.dirname(jar), True)
        quoted = urllib.parse.quote(self.token, safe="")
        code, out = curl("-i", "-c", jar, self.relay_url(port, f"/?zelto_token={quoted}&x=1"))
        self.assertEqual(code, 0)
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertEqual(body, PAGE)
        lines = head.split(b"\r\n")
        self.assertEqual(lines[0], b"HTTP/1.1 200 OK")
        encoded = "".join(c if c.isalnum() else "%%%02X" % ord(c) for c in self.token)
        self.assertEqual(lines[1], f"Set-Cookie: zelto_token={encoded}; Path=/; HttpOnly".encode())
        self.assertIn(b"Connection: close", lines)

        # A new connection (a new curl) with only the cookie is let in.
        code, out = curl("-b", jar, self.relay_url(port, "/second?q=2"))
        self.assertEqual(out, PAGE)
        # The URL-safe form in the header works too.
        code, out = curl("-H", f"X-Zelto-Token: {self.url_safe}", self.relay_url(port, "/third"))
        self.assertEqual(out, PAGE)

        seen = RecordingHandler.seen
        self.assertEqual([s.split("\r\n")[0] for s in seen],
                         ["GET /?x=1 HTTP/1.1", "GET /second?q=2 HTTP/1.1", "GET /third HTTP/1.1"])
        forms = {self.token, self.url_safe, quoted, encoded, "zelto_token", "zelto-token"}
        for request in seen:
            self.assertIn(f"Host: 127.0.0.1:{port}\n", request)
            for form in forms:
                self.assertNotIn(form.lower(), request.lower())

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
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        response += chunk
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


if __name__ == "__main__":
    unittest.main()
