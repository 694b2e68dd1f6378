"""launchApp on the real host: a desktop entry in the user's application folder started by its id
through its Exec line (field codes replaced), and an executable started by its path.

Each start leaves a record of its arguments in the scenario's folder, written by the started
program itself."""

import os
import shutil
import stat
import tempfile
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess

PIN = "123456"
PROBE = """#!/bin/sh
# Records how it was started: its arguments, one per line, then renames the record into place so
# a reader never sees half of it.
for a in "$@"; do printf "%s\\n" "$a"; done > "$0.$$.tmp" && mv "$0.$$.tmp" "$0.{tag}.started"
"""


def wait_for_file(path, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} did not appear within {timeout:.0f} s")
        time.sleep(0.05)
    with open(path) as f:
        return f.read().splitlines()


class LaunchApp(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zelto-e2e-launch-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.host = HostProcess(pin=PIN)
        self.addCleanup(self.host.cleanup)

    def probe(self, tag):
        path = os.path.join(self.folder, f"probe-{tag}.sh")
        with open(path, "w") as f:
            f.write(PROBE.replace("{tag}", tag))
        os.chmod(path, stat.S_IRWXU)
        return path

    def test_a_desktop_entry_by_id_and_a_program_by_path_are_started(self):
        by_id = self.probe("entry")
        applications = os.path.join(self.host.data_home, "applications")
        os.makedirs(applications)
        entry = os.path.join(applications, "org.zelto.E2eProbe.desktop")
        with open(entry, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=E2E Probe\n"
                    f"Exec={by_id} %U --name %c --file %k --percent 100%%\n")
        by_path = self.probe("path")

        self.host.start()
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        client.pair(zc.device_info(name="launcher"), PIN)
        client.send_control("launchApp", {"_0": {"identifier": "org.zelto.E2eProbe",
                                                  "soloStream": False}})
        self.assertEqual(wait_for_file(f"{by_id}.entry.started"),
                         ["--name", "E2E Probe", "--file", entry, "--percent", "100%"])
        client.send_control("launchApp", {"_0": {"identifier": by_path, "soloStream": False}})
        self.assertEqual(wait_for_file(f"{by_path}.path.started"), [])
        # Nothing is reported back; the connection carries on.
        self.assertEqual(client.ping(b"after launch", skip_controls=True), b"after launch")


if __name__ == "__main__":
    unittest.main()
