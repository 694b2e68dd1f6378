"""A small client for the host's wire protocol, standard library only.

It speaks what a phone client speaks on the session port: frames (a type byte, a big-endian
32-bit payload length, the payload), control messages as one-member JSON envelopes, and the two
handshake proofs (HMAC-SHA256 keyed by SHA-256 of the PIN, or by the device token, over the
host's 16-byte nonce).
"""

import base64
import hashlib
import hmac
import json
import socket
import struct
import time
import uuid

PROTOCOL_VERSION = 4
DEFAULT_PORT = 47900
RELAY_PORT = 47901
BONJOUR_TYPE = "_zelto._tcp"
MAX_FRAME_LENGTH = 0x2000000  # 32 MiB, the largest payload a receiver accepts
HEADER_LENGTH = 5

# Frame types and their wire bytes (not positions in any list).
CONTROL = 0x01
PING = 0x02
PONG = 0x03
VIDEO = 0x10
AUDIO = 0x11
INPUT = 0x20
TERMINAL = 0x30
FILE = 0x40
FRAME_TYPES = {
    CONTROL: "control",
    PING: "ping",
    PONG: "pong",
    VIDEO: "video",
    AUDIO: "audio",
    INPUT: "input",
    TERMINAL: "terminal",
    FILE: "file",
}

# Every control message name, in declaration order; a document names exactly one of them.
CONTROL_MESSAGES = (
    "hello", "helloAck", "pairRequest", "pairResponse", "requestHostState", "hostState",
    "metrics", "requestNetworkStatus", "networkStatus", "echoRequest", "echoReply",
    "startStream", "streamStarted", "stopStream", "updateStream", "requestKeyframe",
    "screenInfo", "fitToScreen", "fitState", "windowScale", "audioControl", "audioConfig",
    "insertText", "clipboard", "requestClipboard", "launchApp", "requestAgentList",
    "agentList", "agentEvent", "agentCommand", "requestServiceList", "serviceList",
    "requestAgentCatalog", "agentCatalog", "saveAgentCatalogEntry",
    "deleteAgentCatalogEntry", "launchCatalogEntry", "requestExternalAgents",
    "externalAgentList", "adoptExternalAgent", "addCustomService", "removeCustomService",
    "setGUIAgentBundles", "requestGUIAgentBundles", "guiAgentBundles", "fileOffer",
    "fileAccept", "fileDone", "requestDirectory", "directoryListing", "requestFile",
    "videoTransport", "sessionClosed", "systemCommand", "requestUserList", "userList",
    "switchUser", "userSwitchResult", "unlockSession", "verifyCredentials",
    "credentialResult", "error", "bye",
)
assert len(CONTROL_MESSAGES) == 63


class FrameError(Exception):
    """A header the receiver must refuse: kind is "unknownType" or "oversized"."""

    def __init__(self, kind, value):
        super().__init__(f"{kind}({value})")
        self.kind = kind
        self.value = value


class DecodeError(Exception):
    """A control payload that is not a control message."""


class Closed(Exception):
    """The peer ended the TCP stream (or reset it); frames received before that are kept."""

    def __init__(self, frames=()):
        super().__init__("connection closed")
        self.frames = list(frames)


# ---- frames ----

def encode_frame(frame_type, payload=b""):
    payload = bytes(payload)
    if len(payload) >= 1 << 32:
        raise ValueError("payload too long for a frame")
    return struct.pack(">BI", frame_type, len(payload)) + payload


class Deframer:
    """Cuts a byte stream into (type, payload) frames; refuses bad headers at once."""

    def __init__(self):
        self._buffer = bytearray()

    def feed(self, data):
        self._buffer += data
        frames = []
        offset = 0
        while len(self._buffer) - offset >= HEADER_LENGTH:
            frame_type = self._buffer[offset]
            if frame_type not in FRAME_TYPES:
                del self._buffer[:offset]
                raise FrameError("unknownType", frame_type)
            (length,) = struct.unpack_from(">I", self._buffer, offset + 1)
            if length > MAX_FRAME_LENGTH:
                del self._buffer[:offset]
                raise FrameError("oversized", length)
            if len(self._buffer) - offset < HEADER_LENGTH + length:
                break
            start = offset + HEADER_LENGTH
            frames.append((frame_type, bytes(self._buffer[start:start + length])))
            offset = start + length
        del self._buffer[:offset]
        return frames

    @property
    def pending(self):
        return len(self._buffer)


# ---- control messages ----

def encode_control(name, body=None):
    """The compact UTF-8 JSON envelope {name: body}; body defaults to the empty object."""
    if name not in CONTROL_MESSAGES:
        raise ValueError(f"unknown control message {name!r}")
    document = {name: {} if body is None else body}
    return json.dumps(document, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False).encode("utf-8")


def decode_control(payload):
    """(name, body) of a control payload; DecodeError unless it names exactly one message."""
    try:
        document = json.loads(bytes(payload).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise DecodeError(f"not JSON: {exc}") from None
    if not isinstance(document, dict):
        raise DecodeError("not a JSON object")
    names = [key for key in document if key in CONTROL_MESSAGES]
    if len(names) != 1:
        raise DecodeError("Invalid number of keys found, expected one.")
    body = document[names[0]]
    if not isinstance(body, dict):
        raise DecodeError(f"{names[0]}: payload is not an object")
    return names[0], body


# ---- file frames ----

def file_chunk(transfer_id, offset, data):
    """A file frame's payload: the transfer's 16 UUID bytes, the offset (u64 little-endian) and
    the bytes at that offset."""
    return uuid.UUID(str(transfer_id)).bytes + struct.pack("<Q", offset) + bytes(data)


def decode_file_chunk(payload):
    """(transfer id as upper-case text, offset, data) of a file frame's payload."""
    payload = bytes(payload)
    if len(payload) < 24:
        raise DecodeError("file chunk shorter than its header")
    (offset,) = struct.unpack_from("<Q", payload, 16)
    return str(uuid.UUID(bytes=payload[:16])).upper(), offset, payload[24:]


def b64(data):
    return base64.b64encode(bytes(data)).decode("ascii")


def unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def device_info(name="e2e phone", model="iPhone15,2", os_version="17.5",
                device_id=None):
    return {
        "name": name,
        "model": model,
        "osVersion": os_version,
        "deviceID": str(device_id or uuid.uuid4()).upper(),
    }


def hello_body(device, protocol_version=PROTOCOL_VERSION, auth_proof=None):
    hello = {"protocolVersion": protocol_version, "device": device}
    if auth_proof is not None:
        hello["authProof"] = b64(auth_proof)
    return {"_0": hello}


def pair_request_body(pin_proof):
    return {"_0": {"pinProof": b64(pin_proof)}}


# ---- proofs ----

def pin_proof(pin, nonce):
    key = hashlib.sha256(pin.encode("utf-8")).digest()
    return hmac.new(key, bytes(nonce), hashlib.sha256).digest()


def token_proof(token, nonce):
    return hmac.new(bytes(token), bytes(nonce), hashlib.sha256).digest()


# ---- a connection ----

class ZeltoClient:
    """One TCP connection to the host. Every receive takes a timeout in seconds."""

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, timeout=10.0, source=None):
        # `source`: the local address to connect from (e.g. "127.0.0.7"), for tests that need
        # connections from several peers.
        self.sock = socket.create_connection(
            (host, port), timeout=timeout, source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._deframer = Deframer()
        self._frames = []
        self._eof = False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # sending
    def send_raw(self, data):
        self.sock.sendall(data)

    def send_frame(self, frame_type, payload=b""):
        self.send_raw(encode_frame(frame_type, payload))

    def send_control(self, name, body=None):
        self.send_frame(CONTROL, encode_control(name, body))

    def send_hello(self, device, protocol_version=PROTOCOL_VERSION, auth_proof=None):
        self.send_control("hello", hello_body(device, protocol_version, auth_proof))

    def send_pair_request(self, proof):
        self.send_control("pairRequest", pair_request_body(proof))

    # receiving
    def _fill(self, deadline):
        if self._eof:
            raise Closed()
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no frame from the host in time")
        self.sock.settimeout(remaining)
        try:
            data = self.sock.recv(1 << 16)
        except socket.timeout:
            raise TimeoutError("no frame from the host in time") from None
        except (ConnectionResetError, ConnectionAbortedError):
            data = b""
        if not data:
            self._eof = True
            raise Closed()
        self._frames.extend(self._deframer.feed(data))

    def recv_frame(self, timeout=10.0):
        """The next (type, payload); Closed at the end of the stream, TimeoutError when none."""
        deadline = time.monotonic() + timeout
        while not self._frames:
            self._fill(deadline)
        return self._frames.pop(0)

    def recv_control(self, timeout=10.0):
        """The next frame, which must be a control frame: (name, body)."""
        frame_type, payload = self.recv_frame(timeout)
        if frame_type != CONTROL:
            raise AssertionError(f"expected a control frame, got {FRAME_TYPES.get(frame_type)}")
        return decode_control(payload)

    def recv_until_closed(self, timeout=10.0):
        """Every frame up to the end of the stream; TimeoutError when the host keeps it open."""
        deadline = time.monotonic() + timeout
        frames = []
        while True:
            while self._frames:
                frames.append(self._frames.pop(0))
            try:
                self._fill(deadline)
            except Closed:
                frames.extend(self._frames)
                self._frames = []
                return frames

    def controls_until_closed(self, timeout=10.0):
        out = []
        for frame_type, payload in self.recv_until_closed(timeout):
            if frame_type != CONTROL:
                raise AssertionError(f"unexpected {FRAME_TYPES.get(frame_type)} frame")
            out.append(decode_control(payload))
        return out

    def ping(self, payload=b"zelto", timeout=10.0, skip_controls=False):
        """Sends a ping and returns the pong's payload. Nothing else may come first, unless
        `skip_controls`: an authenticated client also receives the host's unasked pushes (agent
        and service lists, clipboard, host state), which are then passed over."""
        self.send_frame(PING, payload)
        frame_type, data = self.recv_frame(timeout)
        while skip_controls and frame_type == CONTROL:
            frame_type, data = self.recv_frame(timeout)
        if frame_type != PONG:
            raise AssertionError(f"expected pong, got {FRAME_TYPES.get(frame_type)}")
        return data

    # handshake steps
    def hello(self, device, protocol_version=PROTOCOL_VERSION, auth_proof=None, timeout=10.0):
        """Sends hello and returns the next control message (name, body)."""
        self.send_hello(device, protocol_version, auth_proof)
        return self.recv_control(timeout)

    def pair(self, device, pin, timeout=10.0):
        """hello, then pairRequest with the PIN proof. Returns (nonce, token, ack) where ack is the
        authenticated helloAck record; raises AssertionError on any other answer."""
        name, body = self.hello(device, timeout=timeout)
        if name != "helloAck" or body["_0"]["authenticated"] is not False:
            raise AssertionError(f"unexpected answer to hello: {name} {body}")
        nonce = unb64(body["_0"]["nonce"])
        self.send_pair_request(pin_proof(pin, nonce))
        name, body = self.recv_control(timeout)
        if name != "pairResponse" or body["_0"].get("success") is not True:
            raise AssertionError(f"pairing refused: {name} {body}")
        token = unb64(body["_0"]["token"])
        name, body = self.recv_control(timeout)
        if name != "helloAck" or body["_0"]["authenticated"] is not True:
            raise AssertionError(f"expected the authenticated helloAck, got {name} {body}")
        return nonce, token, body["_0"]

    def authenticate(self, device, token, timeout=10.0):
        """hello, then hello with the token proof. Returns (nonce, ack)."""
        name, body = self.hello(device, timeout=timeout)
        if name != "helloAck" or body["_0"]["authenticated"] is not False:
            raise AssertionError(f"unexpected answer to hello: {name} {body}")
        nonce = unb64(body["_0"]["nonce"])
        name, body = self.hello(device, auth_proof=token_proof(token, nonce), timeout=timeout)
        if name != "helloAck" or body["_0"]["authenticated"] is not True:
            raise AssertionError(f"token refused: {name} {body}")
        return nonce, body["_0"]

    def collect(self, names, timeout=10.0):
        """Receives control messages until each of `names` has arrived at least once; returns
        {name: body} of the first of each, and the list of every message seen in order."""
        wanted = set(names)
        got = {}
        seen = []
        deadline = time.monotonic() + timeout
        while wanted - set(got):
            name, body = self.recv_control(max(0.0, deadline - time.monotonic()))
            seen.append(name)
            got.setdefault(name, body)
        return got, seen
