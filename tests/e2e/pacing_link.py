"""A slow link in user space: a TCP proxy that carries each direction at a set rate (bits per
second) and delays it by a set time, as a weak Wi-Fi or an overlay network would. The kernel's
own traffic shaping is not assumed to be there.

The host's end reads only as fast as the link carries, through a small receive buffer, so what
the link cannot carry waits unsent in the host's socket, as it would behind a real slow link. What
the link holds on its way is bounded too (what its rate carries in its delay, and a little more,
and a small send buffer towards the far end): a far end that stops reading stops the link, and
the host's bytes wait, as behind a phone whose receive window closed.
`rate` may be changed while the link runs. `host_buffer` sets that receive buffer: a larger one
stands for a far end that takes bytes ahead of the link, as a proxy acknowledging for the phone
does.
"""

import fcntl
import queue
import socket
import struct
import termios
import threading
import time

CHUNK = 8192
HOST_SIDE_BUFFER = 32 * 1024
FAR_SIDE_BUFFER = 64 * 1024


class PacingLink:
    def __init__(self, upstream_port, rate_bps, delay_s=0.02, host_buffer=HOST_SIDE_BUFFER):
        self.rate = rate_bps
        self.delay = delay_s
        self.host_buffer = host_buffer
        self._upstream = ("127.0.0.1", upstream_port)
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(4)
        self.port = self._listener.getsockname()[1]
        self._sockets = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._closed = True
        for s in [self._listener] + self._sockets:
            try:
                s.close()
            except OSError:
                pass

    def host_side_unread(self):
        """Bytes the host has delivered that the link has not yet taken: what waits in the far
        end's receive buffers, where the host's own counts no longer see it."""
        total = 0
        for s in self._sockets[1::2]:
            try:
                unread = fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0" * 4)
                total += struct.unpack("i", unread)[0]
            except (OSError, ValueError):  # closed meanwhile
                pass
        return total

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            host = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # Before connecting, so the window the host sees is small from the start.
            host.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.host_buffer)
            host.connect(self._upstream)
            for s in (client, host):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # The far end's side holds no more than a little either: once the far end stops
            # reading, the link stops too (a send buffer grown to megabytes would go on taking).
            client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, FAR_SIDE_BUFFER)
            self._sockets += [client, host]
            self._direction(client, host)
            self._direction(host, client)

    def _direction(self, source, sink):
        # The chunks on their way: the rate times the delay, and as much again, at least 64 KiB.
        on_the_way = int(self.rate / 8 * self.delay * 2) + 64 * 1024
        due = queue.Queue(maxsize=max(on_the_way // CHUNK, 8))

        def hand(item):
            """Onto the way once there is room on it; False when the link closed meanwhile."""
            while True:
                try:
                    due.put(item, timeout=0.5)
                    return True
                except queue.Full:
                    if self._closed:
                        return False

        def read():
            free_at = time.monotonic()
            while not self._closed:
                # The next bytes are taken once the link has sent the ones before them.
                wait = free_at - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    data = source.recv(CHUNK)
                except OSError:
                    data = b""
                if not data:
                    hand(None)
                    return
                free_at = max(time.monotonic(), free_at) + len(data) * 8 / self.rate
                if not hand((free_at + self.delay, data)):
                    return

        def write():
            while True:
                item = due.get()
                if item is None:
                    break
                at, data = item
                wait = at - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    sink.sendall(data)
                except OSError:
                    break
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=read, daemon=True).start()
        threading.Thread(target=write, daemon=True).start()
