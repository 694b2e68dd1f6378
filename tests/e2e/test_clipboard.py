"""The clipboard between clients and the X desktop, with xclip as the desktop application."""

import base64
import os
import shutil
import subprocess
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess

PIN = "123456"


def display_ready():
    if not os.environ.get("DISPLAY") or not shutil.which("xclip"):
        return False
    return subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=10).returncode in (0, 1)


def xclip_copy(data, target="UTF8_STRING"):
    # xclip stays in the background as the owner: its output must not be tied to ours.
    subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-i"], input=data,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=10)


def release_clipboard():
    """Ends the background xclip that owns the clipboard: a new owner takes the selection from it
    (so it exits) and itself exits after serving the one request made here."""
    subprocess.run(["xclip", "-selection", "clipboard", "-loops", "1", "-i"], input=b"",
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    xclip_paste()


def xclip_paste(target="UTF8_STRING"):
    result = subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=20)
    return result.stdout if result.returncode == 0 else None


class Clipboard(unittest.TestCase):
    def setUp(self):
        if not display_ready():
            self.skipTest("no X display with xclip (scripts/test.sh starts Xvfb)")
        # Runs last, once the host has stopped reading the clipboard.
        self.addCleanup(release_clipboard)
        xclip_copy(b"there before the host")
        self.host = HostProcess(pin=PIN)
        self.addCleanup(self.host.cleanup)
        self.host.start()

    def paired_client(self, name):
        return self.host.paired_client(self, name)

    def wait_for_clipboard(self, client, timeout=15):
        """The next `clipboard` message's content, skipping other pushes."""
        deadline = time.monotonic() + timeout
        while True:
            name, body = client.recv_control(max(0.1, deadline - time.monotonic()))
            if name == "clipboard":
                return body["_0"]["content"]

    def test_a_clients_content_is_pasted_on_the_desktop_and_not_echoed(self):
        sender = self.paired_client("sender")
        other = self.paired_client("other")
        text = "from the phone \u00e9\u20ac"
        sender.send_control("clipboard", {"_0": {"content": {"text": {"_0": text}}}})
        deadline = time.monotonic() + 15
        while xclip_paste() != text.encode() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(xclip_paste(), text.encode())

        png = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40
        sender.send_control("clipboard", {"_0": {"content": {"image": {"_0": zc.b64(png)}}}})
        deadline = time.monotonic() + 15
        while xclip_paste("image/png") != png and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(xclip_paste("image/png"), png)

        # Neither client hears its own change back: the next clipboard message anyone gets is
        # the desktop's next copy.
        xclip_copy(b"desktop after")
        for client in (sender, other):
            self.assertEqual(self.wait_for_clipboard(client), {"text": {"_0": "desktop after"}})

    def test_a_desktop_copy_reaches_every_client_and_a_request_answers_only_the_asker(self):
        a = self.paired_client("a")
        b = self.paired_client("b")
        xclip_copy("copied on the desktop \u2713".encode())
        for client in (a, b):
            self.assertEqual(self.wait_for_clipboard(client),
                             {"text": {"_0": "copied on the desktop \u2713"}})
        png = b"\x89PNG\r\n\x1a\n" + os.urandom(5000)
        xclip_copy(png, "image/png")
        for client in (a, b):
            content = self.wait_for_clipboard(client)
            self.assertEqual(base64.b64decode(content["image"]["_0"]), png)

        a.send_control("requestClipboard")
        self.assertEqual(base64.b64decode(self.wait_for_clipboard(a)["image"]["_0"]), png)
        # b hears nothing until the next copy.
        xclip_copy(b"next")
        self.assertEqual(self.wait_for_clipboard(b), {"text": {"_0": "next"}})


if __name__ == "__main__":
    unittest.main()
