"""launchApp on a sway desktop: a running Wayland-native application (a GTK window, its app_id the
identifier the client sends) that another window has covered is given sway's focus through its
IPC, and is not started again.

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


if __name__ == "__main__":
    unittest.main()
