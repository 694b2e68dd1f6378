"""The clipboard between clients and a GNOME (Wayland) desktop: text and PNG both ways through the
compositor's remote-desktop service, with a GTK window of its own as the desktop application.
Runs inside scripts/with-own-gnome.sh (scripts/test.sh's GNOME stage)."""

import base64
import hashlib
import json
import os
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

import zelto_client as zc
from host_harness import HostProcess, stop_process

PIN = "123456"
HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"  # the one with GTK's bindings


def gnome_ready():
    if not os.environ.get("WAYLAND_DISPLAY") or not os.access(SYSTEM_PYTHON, os.X_OK):
        return False
    return subprocess.run(["busctl", "--user", "status", "org.gnome.Mutter.RemoteDesktop"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=10).returncode == 0


def png_pixels(png):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG without interlacing."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", png[:8]
    at, idat, header = 8, b"", None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    raw, stride, rows, previous = zlib.decompress(idat), width * channels, [], bytes(width * channels)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        previous = bytes(line)
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
    return width, height, rows


class DesktopWindow:
    """gnome_clipboard_window.py: copies on command and logs what the clipboard holds."""

    def __init__(self, test):
        folder = tempfile.mkdtemp(prefix="zelto-gnome-clip-")
        self.log_path = os.path.join(folder, "window.log")
        self.errors_path = os.path.join(folder, "window.stderr")
        with open(self.errors_path, "wb") as errors:
            self.proc = subprocess.Popen(
                [SYSTEM_PYTHON, os.path.join(HERE, "gnome_clipboard_window.py"), self.log_path],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errors)
        test.addCleanup(stop_process, self.proc)
        self.wait_for_line("ready", 30)

    def lines(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_line(self, line, timeout=20):
        deadline = time.monotonic() + timeout
        while line not in self.lines():
            if self.proc.poll() is not None:
                raise AssertionError(f"the desktop window exited with {self.proc.returncode}")
            if time.monotonic() > deadline:
                with open(self.errors_path, encoding="utf-8", errors="replace") as f:
                    errors = f.read()[-2000:]
                raise AssertionError(f"the desktop window never logged {line!r}; it logged "
                                     f"{self.lines()[-5:]} and wrote:\n{errors}")
            time.sleep(0.05)

    def command(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def copy_text(self, text):
        self.command("text " + json.dumps(text))

    def copy_image(self, rgb, width, height):
        self.command("image %d %d %d %d %d" % (*rgb, width, height))


class GnomeClipboard(unittest.TestCase):
    def setUp(self):
        if not gnome_ready():
            self.skipTest("no GNOME compositor with its remote-desktop service "
                          "(scripts/test.sh runs this inside scripts/with-own-gnome.sh)")
        self.window = DesktopWindow(self)
        self.window.copy_text("there before the host")
        self.window.wait_for_line("text " + json.dumps("there before the host"))
        self.host = HostProcess(pin=PIN)
        self.addCleanup(self.host.cleanup)
        self.host.start()

    def paired_client(self, name):
        return self.host.paired_client(self, name)

    def wait_for_clipboard(self, client, timeout=20):
        """The next `clipboard` message's content, skipping other pushes."""
        deadline = time.monotonic() + timeout
        while True:
            name, body = client.recv_control(max(0.1, deadline - time.monotonic()))
            if name == "clipboard":
                return body["_0"]["content"]

    def test_a_clients_text_and_png_reach_the_desktop_and_are_not_echoed(self):
        sender = self.paired_client("sender")
        other = self.paired_client("other")
        text = "from the phone \u00e9\u20ac"
        sender.send_control("clipboard", {"_0": {"content": {"text": {"_0": text}}}})
        self.window.wait_for_line("text " + json.dumps(text))

        png = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 400  # more than a pipe holds at once
        sender.send_control("clipboard", {"_0": {"content": {"image": {"_0": zc.b64(png)}}}})
        self.window.wait_for_line("png %s %d" % (hashlib.sha256(png).hexdigest(), len(png)))

        # Neither client hears its own change back: the next clipboard message anyone gets is
        # the desktop's next copy.
        self.window.copy_text("desktop after")
        for client in (sender, other):
            self.assertEqual(self.wait_for_clipboard(client), {"text": {"_0": "desktop after"}})
        # The host exits cleanly with its compositor session open (the leak check included).
        self.assertEqual(self.host.stop(), 0, self.host.stderr_text())

    def test_a_desktop_copy_of_text_and_an_image_reaches_every_client(self):
        a = self.paired_client("a")
        b = self.paired_client("b")
        self.window.copy_text("copied on the desktop \u2713")
        for client in (a, b):
            self.assertEqual(self.wait_for_clipboard(client),
                             {"text": {"_0": "copied on the desktop \u2713"}})

        self.window.copy_image((255, 128, 0), 7, 5)
        for client in (a, b):
            content = self.wait_for_clipboard(client)
            width, height, rows = png_pixels(base64.b64decode(content["image"]["_0"]))
            self.assertEqual((width, height), (7, 5))
            self.assertEqual({pixel for row in rows for pixel in row}, {(255, 128, 0)})

        a.send_control("requestClipboard")
        self.assertIn("image", self.wait_for_clipboard(a))
        # b hears nothing until the next copy.
        self.window.copy_text("next")
        self.assertEqual(self.wait_for_clipboard(b), {"text": {"_0": "next"}})

        # A host that owns the clipboard when it stops exits cleanly too.
        a.send_control("clipboard", {"_0": {"content": {"text": {"_0": "owned at exit"}}}})
        self.window.wait_for_line("text " + json.dumps("owned at exit"))
        self.assertEqual(self.host.stop(), 0, self.host.stderr_text())


if __name__ == "__main__":
    unittest.main()
