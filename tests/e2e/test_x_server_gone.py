"""An X server that goes away under a host that shows its panel on it (see gui_compositor_gone.py):
the scenario's own Xvfb with openbox, killed while a client streams its screen."""

import shutil
import unittest

from gui_compositor_gone import assert_orderly_end, gui_host, streaming_client
from private_desktop import PrivateDesktop


class XServerGoesAway(unittest.TestCase):
    def setUp(self):
        if not shutil.which("Xvfb") or not shutil.which("openbox"):
            self.skipTest("needs Xvfb and openbox")
        self.desktop = PrivateDesktop()
        self.addCleanup(self.desktop.close)

    def test_clients_are_told_and_the_host_exits_with_status_0(self):
        host = gui_host(self, {"DISPLAY": self.desktop.display, "QT_QPA_PLATFORM": "xcb",
                               "WAYLAND_DISPLAY": None})
        client = streaming_client(self, host)
        assert_orderly_end(self, host, client, self.desktop.xvfb.kill,
                           log_line="the desktop session ended (the X server went away)")


if __name__ == "__main__":
    unittest.main()
