"""launchApp on a sway desktop: a running Wayland-native application (a GTK window, its app_id the
identifier the client sends) that another window has covered is given sway's focus through its
IPC, and is not started again. The host's panel, which opens at start (there is no tray) and comes
on screen after the host listens, gives the focus back to a window brought forward before it came.

Runs inside scripts/with-own-sway.sh (python3 run.py --desktop=sway) and skips outside a sway
session."""

import os
import time
import unittest

from desktop_streams import sway_windows, wayland_host_env
from host_harness import HostProcess
from launch_scenario import PATIENCE, PIN, LaunchWindow, launch, paired_client


def focused_app_id():
    return next((w.get("app_id") for w in sway_windows() if w.get("focused")), None)


def wait_for_panel(host):
    """The host's panel window once sway shows it."""
    deadline = time.monotonic() + PATIENCE
    while True:
        panels = [w for w in sway_windows()
                  if w.get("pid") == host.proc.pid and w.get("name") == "Zelto Host"
                  and w.get("visible")]
        if panels:
            return panels[0]
        if time.monotonic() > deadline:
            raise AssertionError(f"the panel never came on screen: {sway_windows()}")
        time.sleep(0.05)


def wait_for_focus(app_id):
    deadline = time.monotonic() + PATIENCE
    while focused_app_id() != app_id:
        if time.monotonic() > deadline:
            raise AssertionError(f"sway never focused {app_id}; its windows: "
                                 f"{[(w.get('app_id'), w.get('focused')) for w in sway_windows()]}")
        time.sleep(0.05)


class LaunchAppOnSway(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("SWAYSOCK"):
            raise unittest.SkipTest("not a sway session (SWAYSOCK is not set)")
        self.front = LaunchWindow("org.zelto.E2eFront")
        self.addCleanup(self.front.close)
        self.other = LaunchWindow("org.zelto.E2eOther")
        self.addCleanup(self.other.close)
        wait_for_focus("org.zelto.E2eOther")
        self.front.wait_until_active(False)
        self.host = HostProcess(pin=PIN, env=wayland_host_env())
        self.addCleanup(self.host.cleanup)
        self.host.start()

    def test_a_running_wayland_application_is_given_the_focus(self):
        client = paired_client(self)
        launch(client, "org.zelto.E2eFront")
        wait_for_focus("org.zelto.E2eFront")
        self.front.wait_until_active()
        # Brought forward by sway, not started again: the running instance was never asked.
        self.assertEqual(self.front.lines().count("activate"), 1, self.front.lines())
        self.assertEqual(client.ping(b"after launch", skip_controls=True), b"after launch")

    def test_the_panel_opening_at_start_gives_the_focus_back_to_the_window_brought_forward(self):
        # Right after the host listens, before its panel is on screen: the phone brings the
        # application forward, then the panel comes.
        client = paired_client(self)
        launch(client, "org.zelto.E2eFront")
        wait_for_focus("org.zelto.E2eFront")
        wait_for_panel(self.host)
        # sway focuses a new window as it maps it, whatever the program asks; the panel then hands
        # the focus back. A moment for what follows that to arrive.
        time.sleep(1.0)
        self.assertEqual(focused_app_id(), "org.zelto.E2eFront",
                         [(w.get("app_id"), w.get("name"), w.get("focused"))
                          for w in sway_windows()])
        self.front.wait_until_active()


if __name__ == "__main__":
    unittest.main()
