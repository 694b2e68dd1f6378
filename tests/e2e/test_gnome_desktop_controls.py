"""Keep-awake, display sleep and wake on a GNOME (Wayland) desktop: the compositor's own display
power mode, and the session manager and shell screen saver where they run (stand-ins of
python-dbusmock here, as a bare compositor has neither). Runs inside scripts/with-own-gnome.sh."""

import os
import subprocess
import tempfile
import unittest

import zelto_client as zc
from host_harness import HostProcess, stop_process
from test_gnome_clipboard import SYSTEM_PYTHON, gnome_ready
from waiting import eventually

PIN = "123456"


def busctl(*args):
    return subprocess.run(["busctl", "--user", *args], capture_output=True, text=True,
                          timeout=10)


def power_save_mode():
    out = busctl("get-property", "org.gnome.Mutter.DisplayConfig",
                 "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                 "PowerSaveMode").stdout.split()
    return int(out[1]) if len(out) == 2 and out[0] == "i" else None


def dbusmock_available():
    return subprocess.run([SYSTEM_PYTHON, "-c", "import dbusmock"],
                          capture_output=True).returncode == 0


class StandIn:
    """A python-dbusmock service on the session bus that logs every call it receives."""

    def __init__(self, test, name, args):
        self.log = os.path.join(tempfile.mkdtemp(prefix="zelto-gnome-standin-"), "calls.log")
        self.proc = subprocess.Popen([SYSTEM_PYTHON, "-m", "dbusmock", "--session", "-l",
                                      self.log, *args], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        test.addCleanup(stop_process, self.proc)
        test.assertTrue(eventually(lambda: busctl("status", name).returncode == 0),
                        f"{name} did not appear on the session bus")

    def calls(self, *methods):
        """The calls of these methods, as "<method> <arguments>" (other callers read the
        stand-in's properties too)."""
        try:
            with open(self.log, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        # "<time> <method> <arguments>"
        calls = [line.split(" ", 1)[1] for line in lines if " " in line]
        return [c for c in calls if c.split(" ", 1)[0] in methods]


class GnomeDesktopControls(unittest.TestCase):
    def setUp(self):
        if not gnome_ready():
            self.skipTest("no GNOME compositor with its remote-desktop service "
                          "(scripts/test.sh runs this inside scripts/with-own-gnome.sh)")

    def start_host(self):
        host = HostProcess(pin=PIN)
        self.addCleanup(host.cleanup)
        host.start()
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        client.pair(zc.device_info(name="controls"), PIN)
        return client

    def command(self, client, name, body=None):
        client.send_control("systemCommand", {"_0": {name: body if body is not None else {}}})

    def test_displays_sleep_and_wake_through_the_compositors_power_mode(self):
        self.addCleanup(busctl, "set-property", "org.gnome.Mutter.DisplayConfig",
                        "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                        "PowerSaveMode", "i", "0")
        self.assertEqual(power_save_mode(), 0)
        client = self.start_host()
        # Without a session manager or shell screen saver, keep-awake changes nothing and the
        # host carries on.
        self.command(client, "caffeinate", {"on": True})
        self.command(client, "sleepDisplays")
        self.assertTrue(eventually(lambda: power_save_mode() == 3), power_save_mode())
        self.command(client, "wakeDisplays")
        self.assertTrue(eventually(lambda: power_save_mode() == 0), power_save_mode())

    def test_keep_awake_holds_an_idle_inhibitor_and_sleep_starts_the_screen_saver(self):
        if not dbusmock_available():
            self.skipTest("python3-dbusmock is not installed")
        manager = StandIn(self, "org.gnome.SessionManager",
                          ["org.gnome.SessionManager", "/org/gnome/SessionManager",
                           "org.gnome.SessionManager"])
        for method, in_sig, out_sig, code in (("Inhibit", "susu", "u", "ret = 42"),
                                              ("Uninhibit", "u", "", "")):
            added = busctl("call", "org.gnome.SessionManager", "/org/gnome/SessionManager",
                           "org.freedesktop.DBus.Mock", "AddMethod", "sssss", "", method, in_sig,
                           out_sig, code)
            self.assertEqual(added.returncode, 0, added.stderr)
        saver = StandIn(self, "org.gnome.ScreenSaver", ["-t", "gnome_screensaver"])
        self.addCleanup(busctl, "set-property", "org.gnome.Mutter.DisplayConfig",
                        "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                        "PowerSaveMode", "i", "0")

        client = self.start_host()
        self.command(client, "caffeinate", {"on": True})
        inhibit = 'Inhibit "zelto-host" 0 "Zelto session active" 8'
        self.assertTrue(eventually(lambda: manager.calls("Inhibit", "Uninhibit") == [inhibit]), manager.calls("Inhibit", "Uninhibit"))
        self.command(client, "caffeinate", {"on": False})
        self.assertTrue(eventually(lambda: manager.calls("Inhibit", "Uninhibit") == [inhibit, "Uninhibit 42"]),
                        manager.calls("Inhibit", "Uninhibit"))

        self.command(client, "sleepDisplays")
        self.assertTrue(eventually(lambda: "SetActive True" in saver.calls("SetActive")), saver.calls("SetActive"))
        self.assertTrue(eventually(lambda: power_save_mode() == 3), power_save_mode())
        self.command(client, "wakeDisplays")
        self.assertTrue(eventually(lambda: saver.calls("SetActive")[-1:] == ["SetActive False"]),
                        saver.calls("SetActive"))
        self.assertEqual(power_save_mode(), 0)


if __name__ == "__main__":
    unittest.main()
