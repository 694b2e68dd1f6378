"""launchApp on a GNOME desktop, where mutter shows no program its windows: a running Wayland-
native application is started again from its desktop entry, as the shell's own launcher starts
one, with an activation token mutter issued for it, which the running instance receives with its
activation. An entry marked DBusActivatable is activated over the session bus (the token in the
platform data), not by its Exec line; a plain entry by its Exec line, the token in
XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID, which a single-instance application hands to its
running instance.

mutter lets a window activated with a token it issued without an input serial of the asking
program only demand attention; the window's becoming active is not what is tested here.

Runs inside scripts/with-own-gnome.sh (python3 run.py --desktop=gnome) and skips outside a GNOME
session."""

import os
import shutil
import subprocess
import unittest

from desktop_streams import wayland_host_env
from host_harness import HostProcess
from launch_scenario import PIN, LaunchWindow, launch, paired_client


def entry_text(window, exec_line, bus=False):
    return ("[Desktop Entry]\nType=Application\nName=" + window.app_id + "\n" +
            ("DBusActivatable=true\n" if bus else "") + "Exec=" + exec_line + "\n")


def quoted(argv):
    return " ".join('"' + a.replace("\\", "\\\\").replace('"', '\\"') + '"' for a in argv)


class LaunchAppOnGnome(unittest.TestCase):
    def setUp(self):
        if not shutil.which("busctl") or subprocess.run(
                ["busctl", "--user", "status", "org.gnome.Mutter.RemoteDesktop"],
                capture_output=True, timeout=10).returncode != 0:
            raise unittest.SkipTest("no GNOME compositor (mutter) on the session bus")
        self.host = HostProcess(pin=PIN, env=wayland_host_env())
        self.addCleanup(self.host.cleanup)
        self.by_exec = LaunchWindow("org.zelto.E2eFront")
        self.addCleanup(self.by_exec.close)
        self.by_bus = LaunchWindow("org.zelto.E2eBus")
        self.addCleanup(self.by_bus.close)
        applications = os.path.join(self.host.data_home, "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "org.zelto.E2eFront.desktop"), "w") as f:
            f.write(entry_text(self.by_exec, quoted(self.by_exec.command())))
        # Started by its Exec line only if the bus activation failed: that leaves a mark.
        self.exec_mark = os.path.join(self.by_bus.folder, "started-by-exec")
        with open(os.path.join(applications, "org.zelto.E2eBus.desktop"), "w") as f:
            f.write(entry_text(self.by_bus, quoted(["/usr/bin/touch", self.exec_mark]), bus=True))
        self.host.start()

    def assert_token_handed_over(self, window):
        token = window.wait_for(lambda line: line.startswith("token ")).split(" ", 1)[1]
        # mutter's tokens: a random id and the time it was made.
        self.assertRegex(token, r"^[0-9a-f-]{36}_TIME\d+$")
        self.assertEqual(window.lines().count("activate"), 2, window.lines())

    def test_a_running_application_is_started_again_with_an_activation_token(self):
        client = paired_client(self)
        launch(client, "org.zelto.E2eFront")
        self.assert_token_handed_over(self.by_exec)
        launch(client, "org.zelto.E2eBus")
        self.assert_token_handed_over(self.by_bus)
        self.assertFalse(os.path.exists(self.exec_mark), "started by its Exec line")


if __name__ == "__main__":
    unittest.main()
