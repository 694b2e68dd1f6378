"""A desktop of a scenario's own: an Xvfb of 1280 x 800 on a display number it picks itself, with
the openbox window manager, so window placement and painted pixels meet no other scenario's.

    desktop = PrivateDesktop()
    host = HostProcess(pin=PIN, env={"DISPLAY": desktop.display})
    ...
    desktop.close()
"""

import os
import re
import select
import subprocess
import time

from host_harness import stop_process, test_tool
from waiting import eventually

# Starting Xvfb and openbox, and openbox taking a window in, on a busy machine.
START_PATIENCE = 60.0


def app_binary():
    """zelto-x-app (tests/tools/XTestApp.cpp): $ZELTO_X_APP, or the one built beside the host."""
    return test_tool("zelto-x-app", "ZELTO_X_APP")


def read_line(proc, buffer, deadline):
    """(the next line proc printed or None when none came before `deadline`, what is left)."""
    while b"\n" not in buffer:
        left = deadline - time.monotonic()
        if left <= 0:
            return None, buffer
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                return None, buffer
            buffer += chunk
    line, buffer = buffer.split(b"\n", 1)
    return line.decode(), buffer


def stop_app(proc):
    """Closes zelto-x-app's input, on which it closes its windows and exits."""
    if proc.poll() is None:
        proc.stdin.close()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    proc.stdout.close()


class PrivateDesktop:
    """An Xvfb of 1280 x 800 on a free display number, with openbox managing its windows.

    openbox announces itself (_NET_SUPPORTING_WM_CHECK) before its start is over and may drop a
    map request that comes in meanwhile. A window mapped before it starts is one it takes in while
    starting, so that window's WM_STATE marks the start as over; a second window mapped after that
    shows map requests are honoured. zelto-x-app --managed says when its window is mapped and when
    its WM_STATE says it is taken in (an event, not a poll)."""

    WIDTH, HEIGHT = 1280, 800

    def __init__(self):
        self.openbox = None
        # Before Xvfb starts: a skip for want of it leaves nothing running.
        self.app = app_binary()
        read_end, write_end = os.pipe()
        # -noreset: the server would otherwise reset whenever its last client leaves (a check
        # that connects before openbox does), and a client connecting during the reset is refused.
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             f"{self.WIDTH}x{self.HEIGHT}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + START_PATIENCE
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip():
            self.close()
            raise AssertionError("Xvfb did not report its display")
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        deadline = time.monotonic() + START_PATIENCE
        probes = []
        try:
            # Mapped (it said `ready`) before openbox starts.
            probes.append(self.probe(deadline))
            self.openbox = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not self.taken_in(probes[0], deadline):
                raise AssertionError("openbox did not take in a window mapped before it started")
            probes.append(self.probe(deadline))
            if not self.taken_in(probes[1], deadline):
                raise AssertionError("openbox did not take in a window mapped after its start")
        except BaseException:
            self.close()
            raise
        finally:
            for proc, _, _ in probes:
                stop_app(proc)
        # A client connecting later gets the identifiers the probes' connections had. Until
        # openbox has caught up with the probes' end, it would size and move that client's first
        # window as if it were a probe: wait until its client list no longer names them.
        probe_windows = {window for _, _, window in probes}
        if not eventually(lambda: not probe_windows & self.client_list(),
                          timeout=max(0.0, deadline - time.monotonic()), interval=0.05):
            self.close()
            raise AssertionError("openbox did not let go of its probe windows")

    def probe(self, deadline):
        """(zelto-x-app with one small window, what it printed after `ready`, its window), once
        mapped."""
        proc = subprocess.Popen(
            [self.app, "--class", "ZeltoProbe", "--title", "probe", "--window",
             "16x16+0+0:000000", "--managed"], env=self.env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, bufsize=0)
        line, rest = read_line(proc, b"", deadline)
        if not line or not line.startswith("ready "):
            stop_app(proc)
            raise AssertionError(f"zelto-x-app did not start: {line!r}")
        return proc, rest, int(line.split()[1])

    def client_list(self):
        """The windows openbox manages, as its _NET_CLIENT_LIST on the root names them."""
        text = self.run("xprop", "-root", "_NET_CLIENT_LIST")
        return {int(word, 16) for word in re.findall(r"0x[0-9a-fA-F]+", text)}

    @staticmethod
    def taken_in(probe, deadline):
        """Whether the window manager took the probe's window in before `deadline`."""
        line, _ = read_line(probe[0], probe[1], deadline)
        return line == "managed"

    def run(self, *argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True,
                              timeout=10).stdout

    def geometry(self, window):
        """(x, y, width, height) of a window's own area in root coordinates."""
        text = self.run("xwininfo", "-id", str(window))
        value = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", text).group(1))
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
                value("Height"))

    def close(self):
        stop_process(self.openbox)
        stop_process(self.xvfb)
