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

from host_harness import stop_process
from waiting import eventually

# Starting Xvfb and openbox on a busy machine.
START_PATIENCE = 30.0


class PrivateDesktop:
    """An Xvfb of 1280 x 800 on a free display number, with openbox managing its windows."""

    WIDTH, HEIGHT = 1280, 800

    def __init__(self):
        self.openbox = None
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
        self.openbox = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not eventually(lambda: "window id" in self.run("xprop", "-root",
                                                          "_NET_SUPPORTING_WM_CHECK"),
                          timeout=START_PATIENCE, interval=0.05):
            self.close()
            raise AssertionError("openbox did not start")

    def run(self, *argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True,
                              timeout=10).stdout

    def geometry(self, window):
        """(x, y, width, height) of a window's own area in root coordinates."""
        text = self.run("xwininfo", "-id", str(window))
        value = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", text).group(1))
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
                value("Height"))

    def managed(self, window):
        """Whether the window manager has taken the window in."""
        return "Normal" in self.run("xprop", "-id", str(window), "WM_STATE")

    def close(self):
        stop_process(self.openbox)
        stop_process(self.xvfb)
