"""System commands and user accounts through the real host: password checks against PAM with a
test account, the user list, the output volume read back from the sound server, and keep-awake
as one idle inhibitor in a logind stand-in, global across clients."""

import os
import pwd
import re
import shutil
import subprocess
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess
from waiting import eventually
from logind_standin import LogindStandIn, why_unavailable

PIN = "123456"
# Named after the process, so runs side by side never share (or delete) an account.
TEST_USER = f"zeltoe2e{os.getpid()}"
TEST_PASSWORD = "e2e-Pw 7!"
IDLE_INHIBITOR = ("idle", "zelto-host", "Zelto session active", "block")


def wait_for(client, name, timeout=15.0):
    """The body of the next `name` message, skipping the host's pushes."""
    deadline = time.monotonic() + timeout
    while True:
        got, body = client.recv_control(max(0.0, deadline - time.monotonic()))
        if got == name:
            return body


def sink_volume_percent():
    """The default sink's volume (first channel) in percent, or None."""
    try:
        out = subprocess.run(["pactl", "get-sink-volume", "@DEFAULT_SINK@"], capture_output=True,
                             text=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    match = re.search(r"(\d+)%", out)
    return int(match.group(1)) if match else None


class SystemAndUsers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = why_unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        cls.logind = LogindStandIn().start()

    @classmethod
    def tearDownClass(cls):
        cls.logind.stop()

    def start_host(self):
        host = HostProcess(pin=PIN, env={"DBUS_SYSTEM_BUS_ADDRESS": self.logind.address})
        self.addCleanup(host.cleanup)
        host.start()
        return host

    def client(self, name):
        c = zc.ZeltoClient()
        self.addCleanup(c.close)
        c.pair(zc.device_info(name=name), PIN)
        return c

    def add_test_user(self):
        if os.geteuid() != 0 or not shutil.which("useradd"):
            self.skipTest("creating a test account needs root and useradd")
        subprocess.run(["userdel", TEST_USER], capture_output=True)
        # A real login shell: accounts that cannot log in are not listed.
        subprocess.run(["useradd", "-M", "-s", "/bin/bash", "-c", "Zelto Tester,,,", TEST_USER],
                       check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", TEST_USER], capture_output=True)
        subprocess.run(["chpasswd"], input=f"{TEST_USER}:{TEST_PASSWORD}\n", text=True,
                       check=True, capture_output=True)

    def test_credentials_and_user_list(self):
        self.add_test_user()
        host = self.start_host()
        phone = self.client("users")

        for password, valid in ((TEST_PASSWORD, True), ("wrong password", False)):
            with self.subTest(valid=valid):
                phone.send_control("verifyCredentials",
                                   {"_0": {"username": TEST_USER, "password": password}})
                body = wait_for(phone, "credentialResult")
                self.assertEqual(body["_0"], {"username": TEST_USER, "valid": valid})

        phone.send_control("requestUserList")
        accounts = wait_for(phone, "userList")["_0"]
        mine = [a for a in accounts if a["username"] == TEST_USER]
        self.assertEqual(len(mine), 1, accounts)
        self.assertEqual(mine[0]["uid"], pwd.getpwnam(TEST_USER).pw_uid)
        self.assertEqual(mine[0]["fullName"], "Zelto Tester")
        self.assertFalse(mine[0]["isLoggedIn"])
        self.assertNotIn("root", [a["username"] for a in accounts])

        host.stop()
        log = host.stderr_text()
        for secret in (TEST_PASSWORD, "wrong password"):
            self.assertNotIn(secret, log)

    def test_wrong_passwords_are_slowed_for_the_whole_host(self):
        self.add_test_user()
        self.start_host()
        phones = [self.client(f"guesser {i}") for i in range(16)]
        started = time.monotonic()
        for i, phone in enumerate(phones):
            phone.send_control("verifyCredentials",
                               {"_0": {"username": TEST_USER, "password": f"guess {i}"}})
        # Every answer that comes within 6 s, from any of the connections.
        answers = []
        window = started + 6.0
        pending = list(phones)
        while pending and time.monotonic() < window:
            for phone in list(pending):
                try:
                    body = wait_for(phone, "credentialResult",
                                    timeout=min(0.05, max(0.0, window - time.monotonic())))
                except (TimeoutError, OSError):
                    continue
                answers.append(time.monotonic() - started)
                self.assertFalse(body["_0"]["valid"])
                pending.remove(phone)
        print(f"\n  16 connections guessing at once: {len(answers)} answers in 6 s, at "
              + ", ".join(f"{t:.2f}" for t in answers) + " s", flush=True)
        self.assertLessEqual(len(answers), 6)
        self.assertGreaterEqual(len(answers), 1)
        # The next check after a failure starts 2.5 s after it: answers are that far apart.
        for earlier, later in zip(answers, answers[1:]):
            self.assertGreaterEqual(later - earlier, 2.4)

    def test_volume_reads_back_from_the_sound_server(self):
        found = sink_volume_percent()
        if found is None:
            self.skipTest("no PulseAudio server with a default sink")
        # The sound server is shared with the tests that run after this one (a captured tone is
        # heard at the sink's volume): it is left as it was found.
        self.addCleanup(subprocess.run,
                        ["pactl", "set-sink-volume", "@DEFAULT_SINK@", f"{found}%"], check=True)
        subprocess.run(["pactl", "set-sink-volume", "@DEFAULT_SINK@", "10%"], check=True)
        self.start_host()
        phone = self.client("volume")
        phone.send_control("systemCommand", {"_0": {"setVolume": {"_0": 0.34}}})
        self.assertTrue(eventually(lambda: sink_volume_percent() == 34),
                        f"volume is {sink_volume_percent()}%")

    def test_keep_awake_is_one_global_inhibitor(self):
        host = self.start_host()
        first = self.client("first")
        for _ in range(2):
            first.send_control("systemCommand", {"_0": {"caffeinate": {"on": True}}})
        self.assertTrue(eventually(lambda: self.logind.inhibitors() == [IDLE_INHIBITOR]),
                        self.logind.inhibitors())
        first.close()

        second = self.client("second")
        # A round trip through the host after the first client left: its leaving changed nothing.
        second.send_frame(zc.PING, b"after")
        while second.recv_frame()[0] != zc.PONG:
            pass
        self.assertEqual(self.logind.inhibitors(), [IDLE_INHIBITOR])
        second.send_control("systemCommand", {"_0": {"caffeinate": {"on": False}}})
        self.assertTrue(eventually(lambda: self.logind.inhibitors() == []),
                        self.logind.inhibitors())

        second.send_control("systemCommand", {"_0": {"caffeinate": {"on": True}}})
        self.assertTrue(eventually(lambda: len(self.logind.inhibitors()) == 1))
        self.assertEqual(host.stop(), 0, host.stderr_text())
        self.assertTrue(eventually(lambda: self.logind.inhibitors() == []),
                        self.logind.inhibitors())


if __name__ == "__main__":
    unittest.main()
