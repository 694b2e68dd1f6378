"""What the launchApp scenarios of the Wayland desktops share: the single-instance test
application (launch_window.py) started as a desktop would start it, and a paired client."""

import os
import time

import zelto_client as zc
from desktop_streams import LoggedWindow

HERE = os.path.dirname(os.path.abspath(__file__))
PIN = "123456"
# A bring-forward on KDE is two of kwin's scripts one after the other (the window list, then the
# activation), each given 5 s and three tries by the host: on two busy CPUs, just after a start
# in which the host's own connections to kwin are still being admitted, that took over 20 s.
PATIENCE = 35.0


class LaunchWindow(LoggedWindow):
    """One instance of the test application, `app_id` its Wayland app_id, with its log."""

    def __init__(self, app_id, env=None):
        self.app_id = app_id
        super().__init__("zelto-launch-window-", lambda log: self.command(),
                         dict(env or os.environ, GDK_BACKEND="wayland"))
        self.wait_for("activate")

    def command(self):
        return ["/usr/bin/python3", os.path.join(HERE, "launch_window.py"), self.app_id, self.log]

    def wait_for(self, wanted, timeout=PATIENCE):
        """The first line `wanted` (a text, or a test of a line) accepts."""
        match = wanted if callable(wanted) else (lambda line: line == wanted)
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.lines() if match(line)]
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.app_id}: no such line in its log: {self.lines()}")
            time.sleep(0.05)

    def wait_until_active(self, active=True, timeout=PATIENCE):
        """Until the compositor's last word to the window is that it is (or is not) active."""
        deadline = time.monotonic() + timeout
        while True:
            said = [line for line in self.lines() if line.startswith("active=")]
            if said and said[-1] == f"active={active}":
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.app_id} never became "
                                     f"{'active' if active else 'inactive'}: {self.lines()}")
            time.sleep(0.05)


def paired_client(test):
    client = zc.ZeltoClient()
    test.addCleanup(client.close)
    client.pair(zc.device_info(name="launcher"), PIN)
    return client


def launch(client, identifier):
    client.send_control("launchApp", {"_0": {"identifier": identifier, "soloStream": False}})
