"""What the host tells a client about the Linux desktop it runs on, through the real executable:

- an unlock with nothing locked, and one with a wrong password, answer `failed` with texts that
  say so (a logind stand-in holds the session; the password goes to PAM);
- on a private Xvfb whose Xft.dpi is 192, the display list says scale 2.0, and a window of class
  "Claude" is listed as a GUI agent application;
- no text the host wrote in any of the messages received here names another platform.

Needs the logind stand-in (dbus-daemon, python3-dbusmock) for the first and Xvfb, openbox, xprop
and zelto-x-app for the second; each skips without them.
"""

import os
import pwd
import shutil
import time
import unittest

import zelto_client as zc
from client_texts import foreign_texts
from host_harness import HostProcess, expected_identity
from logind_standin import LogindStandIn, why_unavailable
from private_desktop import PrivateDesktop
from test_windows import TestApp, app_binary

PIN = "123456"
PATIENCE = 20.0  # a sanitizer build on a busy machine; a refused password alone takes 2.5 s


class Received:
    """A paired client that keeps every control message it receives."""

    def __init__(self, test, name):
        self.client = zc.ZeltoClient()
        test.addCleanup(self.client.close)
        self.client.pair(zc.device_info(name=name), PIN)
        self.messages = []

    def next(self, name, timeout=PATIENCE, where=lambda body: True):
        """The body of the next `name` message that `where` accepts."""
        deadline = time.monotonic() + timeout
        while True:
            got, body = self.client.recv_control(max(0.0, deadline - time.monotonic()))
            self.messages.append((got, body))
            if got == name and where(body):
                return body


class Unlock(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = why_unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        cls.logind = LogindStandIn().start()

    @classmethod
    def tearDownClass(cls):
        cls.logind.stop()

    def test_a_wrong_password_or_nothing_locked_answers_failed(self):
        host = HostProcess(pin=PIN, env={"DBUS_SYSTEM_BUS_ADDRESS": self.logind.address})
        self.addCleanup(host.cleanup)
        host.start()
        phone = Received(self, "unlock")
        name = expected_identity()[0]
        me = os.getuid()

        phone.client.send_control("unlockSession", {"password": "anything"})
        answer = phone.next("userSwitchResult")["_0"]
        self.assertEqual(answer["uid"], me)
        self.assertEqual(answer["status"], "failed")
        self.assertEqual(answer["message"],
                         f"There is no locked session of this user on {name}.")

        self.logind.add_session("e2e1", me, pwd.getpwuid(me).pw_name, locked=True)
        phone.client.send_control("unlockSession", {"password": "not the password 1"})
        answer = phone.next("userSwitchResult")["_0"]
        self.assertEqual(answer["uid"], me)
        self.assertEqual(answer["status"], "failed")
        self.assertEqual(answer["message"], "The password was not accepted.")

        # The network status pushed at the start is among the texts checked.
        self.assertIn("networkStatus", [n for n, _ in phone.messages])
        self.assertEqual(foreign_texts(phone.messages), [])


@unittest.skipUnless(all(shutil.which(tool) for tool in ("Xvfb", "openbox", "xwininfo", "xprop")),
                     "Xvfb, openbox, xwininfo and xprop are needed")
class Desktop(unittest.TestCase):
    def setUp(self):
        app_binary()
        self.desktop = PrivateDesktop()
        self.addCleanup(self.desktop.close)

    def start(self):
        host = HostProcess(pin=PIN, env={"DISPLAY": self.desktop.display})
        self.addCleanup(host.cleanup)
        host.start()
        return Received(self, "desktop")

    def test_the_desktops_dpi_gives_the_display_scale(self):
        self.desktop.run("xprop", "-root", "-format", "RESOURCE_MANAGER", "8s", "-set",
                         "RESOURCE_MANAGER", "Xft.antialias:\t1\nXft.dpi:\t192\n")
        phone = self.start()
        displays = phone.next("hostState")["_0"]["displays"]
        self.assertEqual([d["scale"] for d in displays], [2.0])
        self.assertEqual((displays[0]["pixelWidth"], displays[0]["pixelHeight"]), (1280, 800))

        # Without the resource the desktop is at its natural size.
        self.desktop.run("xprop", "-root", "-remove", "RESOURCE_MANAGER")
        phone.client.send_control("requestHostState")
        displays = phone.next("hostState")["_0"]["displays"]
        self.assertEqual([d["scale"] for d in displays], [1.0])
        self.assertEqual(foreign_texts(phone.messages), [])

    def test_a_window_of_class_claude_is_a_gui_agent(self):
        app = TestApp(self.desktop, "00ff00", app_class="Claude")
        self.addCleanup(app.close)
        phone = self.start()
        is_claude = lambda agents: any(a["kind"] == "guiApp" and a.get("bundleID") == "Claude"
                                       for a in agents["_0"])
        try:
            agents = phone.next("agentList", timeout=5, where=is_claude)
        except TimeoutError:
            # Listed at the next scan of the running applications, which a change of the
            # user's own list starts at once.
            phone.client.send_control("setGUIAgentBundles", {"_0": []})
            agents = phone.next("agentList", where=is_claude)
        claude = next(a for a in agents["_0"] if a.get("bundleID") == "Claude")
        self.assertEqual(claude["status"], "running")
        self.assertEqual(foreign_texts(phone.messages), [])


if __name__ == "__main__":
    unittest.main()
