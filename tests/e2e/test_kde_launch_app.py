"""launchApp on a KDE Plasma desktop: a running Wayland-native application (a GTK window, its
app_id the identifier the client sends) that another window has covered is made kwin's active
window by a script the host runs in kwin, and is not started again. The window's own word shows
it: kwin tells a window when it becomes the active one. The host's panel, which opens at start
(there is no tray) and comes on screen after the host listens, gives the focus back to a window
brought forward before it came.

Runs inside scripts/with-own-kwin.sh (python3 run.py --desktop=kde) and skips outside a KDE Plasma
Wayland session."""

import shutil
import subprocess
import time
import unittest

from desktop_streams import wayland_host_env
from host_harness import HostProcess
from launch_scenario import PATIENCE, PIN, LaunchWindow, launch, paired_client

PANEL_TITLE = "Zelto Host"


def wait_for_panel(client):
    """The panel's entry in the host's window list (kwin's), once it is on screen."""
    deadline = time.monotonic() + PATIENCE
    while True:
        got, _ = client.collect(["hostState"], timeout=PATIENCE)
        windows = got["hostState"]["_0"]["windows"]
        panels = [w for w in windows if w.get("title") == PANEL_TITLE and w.get("isOnScreen")]
        if panels:
            return panels[0]
        if time.monotonic() > deadline:
            raise AssertionError(f"the panel never came on screen: {windows}")


class LaunchAppOnKde(unittest.TestCase):
    def setUp(self):
        if not shutil.which("busctl") or subprocess.run(
                ["busctl", "--user", "status", "org.kde.KWin"],
                capture_output=True, timeout=10).returncode != 0:
            raise unittest.SkipTest("no KDE compositor (kwin) on the session bus")
        self.front = LaunchWindow("org.zelto.E2eFront")
        self.addCleanup(self.front.close)
        self.front.wait_until_active()
        self.other = LaunchWindow("org.zelto.E2eOther")
        self.addCleanup(self.other.close)
        self.other.wait_until_active()
        self.front.wait_until_active(False)
        self.host = HostProcess(pin=PIN, env=wayland_host_env())
        self.addCleanup(self.host.cleanup)
        self.host.start()

    def test_a_running_wayland_application_becomes_the_active_window(self):
        client = paired_client(self)
        launch(client, "org.zelto.E2eFront")
        self.front.wait_until_active()
        self.other.wait_until_active(False)
        # Brought forward by kwin, not started again: the running instance was never asked.
        self.assertEqual(self.front.lines().count("activate"), 1, self.front.lines())
        self.assertEqual(client.ping(b"after launch", skip_controls=True), b"after launch")

    def test_the_panel_opening_at_start_gives_the_focus_back_to_the_window_brought_forward(self):
        # Right after the host listens, before its panel is on screen: the phone brings the
        # application forward, then the panel comes.
        client = paired_client(self)
        launch(client, "org.zelto.E2eFront")
        self.front.wait_until_active()
        wait_for_panel(client)
        # kwin makes a new window active as it maps it, whatever the program asks; the panel
        # then hands the focus back. A moment for what follows that to arrive.
        time.sleep(1.0)
        said = [line for line in self.front.lines() if line.startswith("active=")]
        self.assertEqual(said[-1], "active=True", self.front.lines())
        self.other.wait_until_active(False)


if __name__ == "__main__":
    unittest.main()
