"""A sway compositor that goes away under a host that shows its panel on it (see
gui_compositor_gone.py). The compositor is the scenario's own, started with
scripts/with-own-sway.sh inside the stage's sway."""

import os
import re
import shutil
import signal
import unittest

from gui_compositor_gone import assert_orderly_end, gui_host, own_compositor, streaming_client


class SwayGoesAway(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("SWAYSOCK") or not shutil.which("sway"):
            self.skipTest("not a sway session (scripts/test.sh runs this inside "
                          "scripts/with-own-sway.sh)")
        self.session = own_compositor(self, "with-own-sway.sh", ["--output", "1024x768"],
                                      ["XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "SWAYSOCK"])

    def sway_pid(self):
        # sway names its IPC socket sway-ipc.UID.PID.sock.
        found = re.search(r"sway-ipc\.\d+\.(\d+)\.sock$", self.session["SWAYSOCK"])
        self.assertIsNotNone(found, self.session)
        return int(found.group(1))

    def test_clients_are_told_and_the_host_exits_with_status_0(self):
        runtime = self.session["XDG_RUNTIME_DIR"]
        host = gui_host(self, {
            "WAYLAND_DISPLAY": os.path.join(runtime, self.session["WAYLAND_DISPLAY"]),
            "SWAYSOCK": self.session["SWAYSOCK"], "XDG_CURRENT_DESKTOP": "sway",
            "XDG_SESSION_TYPE": "wayland"})
        client = streaming_client(self, host)
        assert_orderly_end(self, host, client,
                           lambda: os.kill(self.sway_pid(), signal.SIGKILL))


if __name__ == "__main__":
    unittest.main()
