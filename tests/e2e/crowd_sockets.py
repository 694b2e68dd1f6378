"""Sockets shared by the relay and crowd scenarios and the admission benchmark: reading what a
peer sends, a backend that answers "ok", hellos from many addresses held open with epoll, a
returning device's tries, and what the host process holds meanwhile."""

import errno
import os
import selectors
import socket
import threading
import time
import uuid

import zelto_client as zc
from host_harness import answers_on

# Lets a socket bind an address of a locally routed prefix that no interface carries.
IP_FREEBIND = 15
OK_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def read_head(conn):
    """What `conn` sends up to and with the end of a request's head; less when it closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def read_until_closed(sock, piece=4096):
    """Everything the peer sends until it closes, read `piece` bytes at the most at a time."""
    data = b""
    while True:
        chunk = sock.recv(piece)
        if not chunk:
            return data
        data += chunk


def wait_for_port(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if answers_on(port):
            return
        time.sleep(0.05)
    raise AssertionError(f"nothing listens on {port}")


def start_ok_backend(backlog):
    """A backend on a free loopback port that answers each request's head with "200" and the
    body "ok", one connection at a time, until its listening socket is closed. Returns that
    socket and its port."""
    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(backlog)

    def serve():
        while True:
            try:
                conn, _ = backend.accept()
            except OSError:
                return
            with conn:
                read_head(conn)
                conn.sendall(OK_ANSWER)

    threading.Thread(target=serve, daemon=True).start()
    return backend, backend.getsockname()[1]


def hello_frame(device_id=None):
    """A valid hello naming `device_id`, or a device the host has never seen."""
    return zc.encode_frame(zc.CONTROL, zc.encode_control(
        "hello", zc.hello_body(zc.device_info("crowd", device_id=device_id or
                                              str(uuid.uuid4()).upper()))))


def target_of(source, port):
    """The host's loopback address of the family of `source`."""
    return ("::1" if ":" in source else "127.0.0.1", port)


def bound_socket(source, freebind=False):
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    if freebind:
        s.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
    s.bind((source, 0))
    return s


def connect_from(selector, source, port, greeting, extra, freebind=False):
    """Starts a non-blocking connection from `source` to the host's `port` that will send
    `greeting`, registered in `selector` with the data [greeting, *extra]. False when the connect
    failed at once; OSError when `source` cannot be bound."""
    s = bound_socket(source, freebind)
    s.setblocking(False)
    err = s.connect_ex(target_of(source, port))
    if err not in (0, errno.EINPROGRESS):
        s.close()
        return False
    selector.register(s, selectors.EVENT_WRITE, [greeting, *extra])
    return True


def ended(selector, key, events):
    """Moves a connection registered by connect_from on: sends what is left of its greeting, then
    reads and drops whatever the host sends. Whether the host closed it (or it failed)."""
    s, data = key.fileobj, key.data
    try:
        if events & selectors.EVENT_WRITE:
            if data[0]:
                data[0] = data[0][s.send(data[0]):]
            if not data[0]:  # all sent, or a silent connection now connected
                selector.modify(s, selectors.EVENT_READ, data)
            return False
        if s.recv(65536):
            return False
    except BlockingIOError:
        return False
    except OSError:
        pass
    return True


def close_all(selector):
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    selector.close()


def returning_tries(device, token, places):
    """The paired `device` coming back with its `token` once from each of `places` (the client's
    host, port and source of each try): how many tries were authenticated within 5 s, and the
    slowest of them in seconds."""
    ok, slowest = 0, 0.0
    for place in places:
        started = time.monotonic()
        try:
            with zc.ZeltoClient(timeout=5, **place) as back:
                back.authenticate(device, token, timeout=5)
            took = time.monotonic() - started
            slowest = max(slowest, took)
            ok += took <= 5.0
        except (OSError, AssertionError, zc.FrameError, zc.DecodeError, zc.Closed):
            pass
    return ok, slowest


def pairs_after_typing(name, pin, typing, **place):
    """Whether a new device called `name`, connecting with the client's `place` (host, port,
    source), is paired when it sends `pin` `typing` seconds after the host's prompt."""
    try:
        with zc.ZeltoClient(timeout=10, **place) as new:
            kind, body = new.hello(zc.device_info(name), timeout=10)
            if kind != "helloAck":
                return False
            nonce = zc.unb64(body["_0"]["nonce"])
            time.sleep(typing)
            new.send_pair_request(zc.pin_proof(pin, nonce))
            kind, body = new.recv_control(10)
            return kind == "pairResponse" and body["_0"].get("success") is True
    except (OSError, AssertionError, zc.FrameError, zc.DecodeError):
        return False


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))
