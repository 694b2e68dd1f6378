"""The host's data folder against the real host: a folder it cannot write stops the start, a
pairing that cannot be saved is refused and leaves nothing behind, and temporary files left by an
interrupted write are removed at the next start."""

import json
import os
import subprocess
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess, START_TIMEOUT, private_surroundings_problem

PIN = "123456"


def mount_read_only(folder):
    """Makes `folder` read-only where it is (a bind mount of itself); undone by unmounting it."""
    subprocess.run(["mount", "--bind", folder, folder], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)


class Stores(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("read-only mounts need root (permission bits do not stop root)")

    def host(self, **kwargs):
        host = HostProcess(pin=PIN, **kwargs)
        self.addCleanup(host.cleanup)
        return host

    def read_only(self, folder):
        mount_read_only(folder)
        self.addCleanup(subprocess.run, ["umount", "-l", folder], capture_output=True)

    def test_a_data_folder_the_host_cannot_write_fails_the_start(self):
        host = self.host()
        os.makedirs(host.data_dir, mode=0o700)
        self.read_only(host.data_dir)
        env = dict(os.environ, HOME=host.home, XDG_DATA_HOME=host.data_home, ZELTO_PIN=PIN)
        self.assertIsNone(private_surroundings_problem(env))
        done = subprocess.run([host.binary], env=env, cwd=host.home, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=START_TIMEOUT)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(("zelto-host: failed to start server: cannot write in the data folder "
                       f"{host.data_dir}: Read-only file system\n").encode(), done.stderr)

    def test_a_pairing_that_cannot_be_saved_is_refused_and_leaves_nothing(self):
        host = self.host()
        host.start()
        trust = os.path.join(host.data_dir, "trust.json")
        self.assertFalse(os.path.exists(trust))
        self.read_only(host.data_dir)
        device = zc.device_info(name="unsaved phone")
        with zc.ZeltoClient() as c:
            name, body = c.hello(device)
            self.assertEqual(name, "helloAck")
            c.send_pair_request(zc.pin_proof(PIN, zc.unb64(body["_0"]["nonce"])))
            self.assertEqual(c.controls_until_closed(), [(
                "error", {"_0": {"code": "auth.notSaved", "message":
                                 "the host could not save this pairing: Read-only file system; "
                                 "nothing was paired"}})])
        self.assertFalse(os.path.exists(trust))
        self.assertIn("trust store write failed: ", host.stderr_text())

        # Once the folder takes writes again the same device pairs, and its token holds after a
        # restart.
        subprocess.run(["umount", host.data_dir], check=True)
        with zc.ZeltoClient() as c:
            _, token, _ = c.pair(device, PIN)
        with open(trust) as f:
            self.assertEqual([d["name"] for d in json.load(f)], ["unsaved phone"])
        host.stop()
        again = self.host(home=host.home)
        again.start()
        with zc.ZeltoClient() as c:
            c.authenticate(device, token)

    def test_leftover_temporary_store_files_are_removed_at_start(self):
        host = self.host()
        os.makedirs(host.data_dir, mode=0o700)
        leftovers = [".trust.json.Ab3dE9", ".settings.json.x7Yq0Z", ".agent-catalog.json.123abc"]
        kept = ["notes.txt", ".trust.json.corrupt-1700000000", "trust.json"]
        for name in leftovers + kept:
            with open(os.path.join(host.data_dir, name), "w") as f:
                f.write("[]")
        host.start()
        deadline = time.monotonic() + 10
        names = set(os.listdir(host.data_dir))
        while names & set(leftovers) and time.monotonic() < deadline:
            time.sleep(0.05)
            names = set(os.listdir(host.data_dir))
        self.assertEqual(names & set(leftovers), set())
        self.assertTrue(set(kept) <= names, names)


if __name__ == "__main__":
    unittest.main()
