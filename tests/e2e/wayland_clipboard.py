"""The clipboard between clients and a Wayland desktop whose compositor offers data control (kwin,
sway), with wl-copy and wl-paste (wl-clipboard) as the desktop's other program. A mixin for the
desktop scenarios: the test case gives it `self.host` (started in the compositor's environment)."""

import base64
import shutil
import struct
import subprocess
import time
import zlib

import zelto_client as zc
from host_harness import stop_process
from test_gnome_clipboard import png_pixels

PATIENCE = 20.0


def wl_clipboard_problem():
    if not shutil.which("wl-copy") or not shutil.which("wl-paste"):
        return "wl-clipboard (wl-copy, wl-paste) is not installed"
    return None


def png_of(rgb, width, height):
    """A plain 8-bit RGB PNG of one colour."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + \
            struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b"")


class DataControlClipboard:
    """Clipboard cases for a desktop test case (a unittest.TestCase mixed in)."""

    def paired_client(self, name):
        return self.host.paired_client(self, name)

    def wl_copy(self, data, mime=None):
        """Copies `data` on the desktop with wl-copy, which serves it until the next copy."""
        command = ["wl-copy", "--foreground"] + (["--type", mime] if mime else [])
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, proc)
        proc.stdin.write(data)
        proc.stdin.close()
        return proc

    def wait_for_paste(self, expected, mime=None):
        """Waits until wl-paste reads `expected` from the desktop's clipboard."""
        command = ["wl-paste", "--no-newline"] + (["--type", mime] if mime else [])
        deadline = time.monotonic() + PATIENCE
        while True:
            got = subprocess.run(command, capture_output=True, timeout=PATIENCE)
            if got.returncode == 0 and got.stdout == expected:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"wl-paste read {got.stdout[:80]!r} ({len(got.stdout)} bytes, "
                                     f"exit {got.returncode}), not {expected[:80]!r} "
                                     f"({len(expected)} bytes)")
            time.sleep(0.05)

    def wait_for_clipboard(self, client, timeout=PATIENCE):
        """The next `clipboard` message's content, skipping other pushes."""
        deadline = time.monotonic() + timeout
        while True:
            name, body = client.recv_control(max(0.1, deadline - time.monotonic()))
            if name == "clipboard":
                return body["_0"]["content"]

    def assert_no_clipboard_message(self, clients, seconds):
        """No clipboard message reaches any of `clients` for `seconds`: a change the host counted
        wrongly would be pushed at its next poll (once a second)."""
        deadline = time.monotonic() + seconds
        for client in clients:
            while time.monotonic() < deadline:
                try:
                    name, body = client.recv_control(deadline - time.monotonic())
                except TimeoutError:
                    break
                self.assertNotEqual(name, "clipboard", body)

    def test_clipboard_text_and_png_reach_the_desktop_and_are_not_echoed(self):
        sender = self.paired_client("sender")
        other = self.paired_client("other")
        text = "from the phone \u00e9\u20ac"
        sender.send_control("clipboard", {"_0": {"content": {"text": {"_0": text}}}})
        self.wait_for_paste(text.encode())

        png = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 400  # more than a pipe holds at once
        sender.send_control("clipboard", {"_0": {"content": {"image": {"_0": zc.b64(png)}}}})
        self.wait_for_paste(png, "image/png")

        # Neither client hears its own change back, however long it waits (the compositor tells
        # the host of its own copy too), and the next clipboard message anyone gets is the
        # desktop's next copy.
        self.assert_no_clipboard_message((sender, other), 2.5)
        self.wl_copy(b"desktop after")
        for client in (sender, other):
            self.assertEqual(self.wait_for_clipboard(client), {"text": {"_0": "desktop after"}})
        # The host exits cleanly while the desktop's program owns the clipboard.
        self.assertEqual(self.host.stop(), 0, self.host.stderr_text())

    def test_a_desktop_copy_of_text_and_an_image_reaches_every_client(self):
        a = self.paired_client("a")
        b = self.paired_client("b")
        self.wl_copy("copied on the desktop \u2713".encode())
        for client in (a, b):
            self.assertEqual(self.wait_for_clipboard(client),
                             {"text": {"_0": "copied on the desktop \u2713"}})

        self.wl_copy(png_of((255, 128, 0), 7, 5), "image/png")
        for client in (a, b):
            content = self.wait_for_clipboard(client)
            width, height, rows = png_pixels(base64.b64decode(content["image"]["_0"]))
            self.assertEqual((width, height), (7, 5))
            self.assertEqual({pixel for row in rows for pixel in row}, {(255, 128, 0)})

        # A host that owns the clipboard when it stops exits cleanly too.
        a.send_control("clipboard", {"_0": {"content": {"text": {"_0": "owned at exit"}}}})
        self.wait_for_paste(b"owned at exit")
        self.assertEqual(self.host.stop(), 0, self.host.stderr_text())
        self.assertIn("clipboard: the compositor's data control", self.host.stderr_text())
