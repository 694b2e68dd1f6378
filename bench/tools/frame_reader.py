"""Frames of an authenticated client's socket for the whole-system benchmarks, each read straight
into one buffer (payloads are views of it, valid until the next frame), so that reading costs the
benchmark as little as it can; starts with whatever the test client had already read.

    reader = FrameReader(client, timeout=120)
    frame_type, payload = reader.frame()
"""

import struct

import zelto_client as zc


class FrameReader:
    def __init__(self, client, timeout):
        self.sock = client.sock
        self.sock.settimeout(timeout)
        self.pending = list(client._frames)
        self.leftover = bytes(client._deframer._buffer)
        self.buffer = bytearray(zc.MAX_FRAME_LENGTH)
        self.view = memoryview(self.buffer)

    def _read_into(self, view):
        n = len(view)
        got = 0
        if self.leftover:
            take = min(n, len(self.leftover))
            view[:take] = self.leftover[:take]
            self.leftover = self.leftover[take:]
            got = take
        while got < n:
            r = self.sock.recv_into(view[got:])
            if r == 0:
                raise SystemExit("the host closed the connection")
            got += r

    def frame(self):
        """(type, payload) of the next frame, read whole."""
        if self.pending:
            return self.pending.pop(0)
        self._read_into(self.view[:5])
        frame_type, length = struct.unpack_from(">BI", self.buffer, 0)
        payload = self.view[:length]
        self._read_into(payload)
        return frame_type, payload

    def control(self, name):
        """The `_0` of the next control message called `name`."""
        while True:
            frame_type, payload = self.frame()
            if frame_type == zc.CONTROL:
                got, body = zc.decode_control(bytes(payload))
                if got == name:
                    return body["_0"]
