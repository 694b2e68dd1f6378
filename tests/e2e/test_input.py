"""Remote control as a client does it: a paired client streams the display, sends pointer and key
input frames and typed text, and a recording X client sees them at the mapped place; closing the
client in the middle of a drag leaves no button held. Modifier flags hold for their event alone,
while a modifier key the client presses itself stays down until its own key-up. Without a display
the host refuses input with "perm.accessibility", in words true of this desktop.

Needs an X server ($DISPLAY, e.g. the Xvfb that scripts/test.sh starts) and the zelto-x-recorder
test program; skips without them.
"""

import os
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest

import zelto_client as zc
from client_texts import foreign_texts
from host_harness import HostProcess
from x_recorder import XRecorder

PIN = "123456"
STREAM = 7
DOWN, MOVED, UP, HOVER = 0, 1, 2, 3
LEFT, RIGHT, MIDDLE = 0, 1, 2
SHIFT, CONTROL, COMMAND = 0x02, 0x04, 0x10
NO_INPUT_TEXT = ("Zelto Host cannot post input: it has no X display with the XTEST extension "
                 "(start it inside the desktop session)")
NO_WAYLAND_INPUT_TEXT = ("Zelto Host cannot post input: this Wayland desktop offers no "
                         "remote-desktop service it can use")


def pointer(phase, button, x, y, clicks=0, pressure=0.0, modifiers=0, stream=STREAM):
    return struct.pack("<BIBBffBfI", 1, stream, phase, button, x, y, clicks, pressure, modifiers)


def scroll(x, y, dx, dy, precise=False, modifiers=0, stream=STREAM):
    return struct.pack("<BIffff?BI", 2, stream, x, y, dx, dy, precise, 0, modifiers)


def key(code, down, modifiers=0):
    return struct.pack("<BH?I", 4, code, down, modifiers)


def start_display_stream(client):
    """Starts a stream of the main display; returns its content rectangle [[x, y], [w, h]]."""
    got, _ = client.collect(["hostState"], timeout=15)
    main = next(d for d in got["hostState"]["_0"]["displays"] if d["isMain"])
    client.send_control("startStream", {"_0": {
        "streamID": STREAM, "target": {"display": {"id": main["id"]}},
        "config": {"maxDimension": 320, "maxFPS": 5, "codec": "h264", "quality": 0.3,
                   "showsCursor": False}}})
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        frame_type, payload = client.recv_frame(max(0.1, deadline - time.monotonic()))
        if frame_type != zc.CONTROL:
            continue
        name, body = zc.decode_control(payload)
        if name == "streamStarted":
            return body["_0"]["contentRect"]
        if name == "error":
            raise AssertionError(f"the stream did not start: {body}")
    raise AssertionError("no streamStarted")


@unittest.skipUnless(os.environ.get("DISPLAY"), "no X display (DISPLAY is not set)")
class RemoteControl(unittest.TestCase):
    def setUp(self):
        self.recorder = XRecorder()
        self.addCleanup(self.recorder.close)
        self.host = HostProcess(pin=PIN)
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.client = self.connect("input")

    def connect(self, name):
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        client.pair(zc.device_info(name=name), PIN)
        rect = start_display_stream(client)
        (x, y), (w, h) = rect
        self.assertGreater(w, 0)
        self.origin, self.size = (x, y), (w, h)
        return client

    def at(self, fx, fy):
        """The global position the fractions of the stream map to (whole pixels)."""
        return (round(self.origin[0] + self.size[0] * fx), round(self.origin[1] + self.size[1] * fy))

    def test_pointer_keys_and_text_arrive_at_the_mapped_place(self):
        send = lambda payload: self.client.send_frame(zc.INPUT, payload)
        x, y = self.at(0.25, 0.5)
        send(pointer(HOVER, LEFT, 0.25, 0.5))
        self.recorder.wait_for([f"motion {x} {y} 0"])

        # A left-button drag: press, motion with the button held (state 0x100), release.
        x1, y1 = self.at(0.5, 0.5)
        x2, y2 = self.at(0.625, 0.75)
        send(pointer(DOWN, LEFT, 0.5, 0.5, clicks=1))
        send(pointer(MOVED, LEFT, 0.625, 0.75))
        send(pointer(UP, LEFT, 0.625, 0.75, clicks=1))
        self.recorder.wait_for([f"press 1 {x1} {y1} 0", f"motion {x2} {y2} 256",
                                f"release 1 {x2} {y2} 256"])

        # A right click, and a scroll of two lines down.
        send(pointer(DOWN, RIGHT, 0.625, 0.75, clicks=1))
        send(pointer(UP, RIGHT, 0.625, 0.75, clicks=1))
        send(scroll(0.625, 0.75, 0.0, -2.0))
        self.recorder.wait_for([f"press 3 {x2} {y2} 0", f"release 3 {x2} {y2} 1024",
                                f"press 5 {x2} {y2} 0", f"press 5 {x2} {y2} 0"])

        # Shift+A gives a capital; Command+C arrives as Control+C.
        send(key(0x00, True, SHIFT))
        send(key(0x00, False, SHIFT))
        send(key(0x08, True, COMMAND))
        send(key(0x08, False, 0))
        self.recorder.wait_for(["keypress 50 0 ffe1 -", "keypress 38 1 41 U+0041",
                                "keyrelease 38 1 41 U+0041", "keypress 37 0 ffe3 -",
                                "keypress 54 4 63 U+0063", "keyrelease 37 4 ffe3 -",
                                "keyrelease 54 0 63 U+0063"])

        # Typed text, including characters no key of the keyboard gives, and characters whose
        # key needs Shift; the keyboard mapping is put back afterwards.
        mapping = self.recorder.answer("mapping")
        for text, expected in (
                ("a\u00e9\u20ac\U0001F600", ["U+0061", "U+00E9", "U+20AC", "U+1F600"]),
                ("A!", ["U+0041", "U+0021"])):
            self.client.send_control("insertText", {"_0": text})
            typed = []
            deadline = time.monotonic() + XRecorder.PATIENCE
            while len(typed) < len(expected) and time.monotonic() < deadline:
                line = self.recorder.read_line(max(0.0, deadline - time.monotonic()))
                if line is None:
                    break
                fields = XRecorder.split_time(line)[0].split()
                if fields[0] == "keypress" and fields[4] != "-":
                    typed.append(fields[4])
            self.assertEqual(typed, expected, text)
        self.recorder.wait_until("mapping", mapping)
        self.recorder.wait_until("keys", "keys")

    def test_modifier_flags_hold_for_their_event_alone(self):
        send = lambda payload: self.client.send_frame(zc.INPUT, payload)
        x, y = self.at(0.5, 0.5)
        # Shift+A and a Control-click: the key pressed for a flag is let go after each event, so
        # nothing stays held on the X server (the pointer's state mask has no modifier bits).
        send(key(0x00, True, SHIFT))
        send(key(0x00, False, SHIFT))
        send(pointer(DOWN, LEFT, 0.5, 0.5, clicks=1, modifiers=CONTROL))
        send(pointer(UP, LEFT, 0.5, 0.5, clicks=1, modifiers=CONTROL))
        self.recorder.wait_for(["keypress 38 1 41 U+0041", "keyrelease 50 1 ffe1 -",
                                f"press 1 {x} {y} 4", f"release 1 {x} {y} 260",
                                "keyrelease 37 4 ffe3 -"])
        self.assertEqual(self.recorder.answer("keys"), "keys")
        self.assertEqual(self.recorder.answer("pointer"), f"pointer {x} {y} 0")

        # A Shift the client holds itself stays down between its events, until its own key-up.
        send(key(0x38, True, SHIFT))
        send(key(0x00, True, SHIFT))
        send(key(0x00, False, SHIFT))
        send(pointer(HOVER, LEFT, 0.5, 0.5, modifiers=SHIFT))
        self.recorder.wait_for(["keypress 50 0 ffe1 -", "keyrelease 38 1 41 U+0041",
                                f"motion {x} {y} 1"])
        self.assertEqual(self.recorder.answer("keys"), "keys 50")
        self.assertEqual(self.recorder.answer("pointer"), f"pointer {x} {y} 1")
        send(key(0x38, False, 0))
        self.recorder.wait_for(["keyrelease 50 1 ffe1 -"])
        self.assertEqual(self.recorder.answer("keys"), "keys")
        self.assertEqual(self.recorder.answer("pointer"), f"pointer {x} {y} 0")

    def test_closing_the_client_in_the_middle_of_a_drag_lets_go_of_the_button(self):
        x, y = self.at(0.25, 0.25)
        self.client.send_frame(zc.INPUT, pointer(DOWN, LEFT, 0.25, 0.25, clicks=1))
        self.client.send_frame(zc.INPUT, pointer(MOVED, LEFT, 0.3, 0.3))
        self.client.send_frame(zc.INPUT, key(0x38, True, SHIFT))  # Shift held as well
        self.recorder.wait_for([f"press 1 {x} {y} 0", "keypress 50 256 ffe1 -"])
        self.client.close()
        self.recorder.wait_until("pointer", f"pointer {self.at(0.3, 0.3)[0]} "
                                            f"{self.at(0.3, 0.3)[1]} 0")
        self.recorder.wait_until("keys", "keys")


class WithoutDisplay(unittest.TestCase):
    def test_input_is_refused_once_with_the_accessibility_error(self):
        host = HostProcess(pin=PIN, env={"DISPLAY": ""})
        self.addCleanup(host.cleanup)
        host.start()
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        client.pair(zc.device_info(name="no display"), PIN)
        client.send_frame(zc.INPUT, key(0x00, True))
        client.send_frame(zc.INPUT, key(0x00, False))
        client.send_control("insertText", {"_0": "x"})
        # A ping is answered in order after the frames before it.
        client.send_frame(zc.PING, b"after")
        errors, messages = [], []
        while True:
            frame_type, payload = client.recv_frame(10)
            if frame_type == zc.PONG:
                break
            if frame_type == zc.CONTROL:
                name, body = zc.decode_control(payload)
                messages.append((name, body))
                if name == "error":
                    errors.append(body["_0"])
        self.assertEqual(errors, [{"code": "perm.accessibility", "message": NO_INPUT_TEXT}])
        self.assertEqual(foreign_texts(messages), [])


class CompositorOfferingNothing:
    """A Wayland socket whose listener accepts each connection and closes it at once: a compositor
    that is there but offers the host nothing."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="zelto-wayland-")
        self.path = os.path.join(self.folder, "wayland-unusable")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            connection.close()

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join()
        shutil.rmtree(self.folder, ignore_errors=True)


class UnusableWaylandDesktop(unittest.TestCase):
    """A Wayland session whose compositor offers nothing the host can use (here: a socket that
    answers and offers nothing, and no session bus), with Xwayland's X server (here: the test X
    server): the X server does not see the desktop, so the host lists no displays and refuses
    input, saying why."""

    def test_no_displays_and_input_is_refused_in_words_of_that_desktop(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no X server (scripts/test.sh starts Xvfb)")
        compositor = CompositorOfferingNothing()
        self.addCleanup(compositor.close)
        host = HostProcess(pin=PIN, env={"WAYLAND_DISPLAY": compositor.path,
                                         "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
                                         "QT_QPA_PLATFORM": "xcb"})
        self.addCleanup(host.cleanup)
        host.start()
        client = host.paired_client(self, "wayland")
        got, _ = client.collect(["hostState"], timeout=15)
        self.assertEqual(got["hostState"]["_0"]["displays"], [])
        client.send_frame(zc.INPUT, key(0x00, True))
        client.send_frame(zc.PING, b"after")
        errors = []
        while True:
            frame_type, payload = client.recv_frame(10)
            if frame_type == zc.PONG:
                break
            if frame_type == zc.CONTROL:
                name, body = zc.decode_control(payload)
                if name == "error":
                    errors.append(body["_0"])
        self.assertEqual(errors, [{"code": "perm.accessibility", "message": NO_WAYLAND_INPUT_TEXT}])
        self.assertIn("displays, display streams and input are unavailable", host.stderr_text())


if __name__ == "__main__":
    unittest.main()
