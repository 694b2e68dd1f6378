"""The host's data folder against the real host: a folder it cannot write stops the start, a
pairing that cannot be saved (a read-only folder, a full disk) is answered and leaves nothing
behind, a damaged store is set aside and said at start, and temporary files left by an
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


def wait_for_text(host, text, timeout=20):
    """Whether `text` appears on the host's standard error within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while text not in host.stderr_text():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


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
            self.assertEqual(c.controls_until_closed(), [
                ("pairResponse", {"_0": {"success": False}}),
                ("error", {"_0": {"code": "auth.notSaved", "message":
                                  "the host could not save this pairing; nothing was paired"}})])
        self.assertFalse(os.path.exists(trust))
        self.assertTrue(wait_for_text(host, "trust store write failed: "), host.stderr_text())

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

    def test_a_pairing_on_a_full_data_disk_is_answered_with_success_false(self):
        host = self.host()
        os.makedirs(host.data_dir, mode=0o700)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs",
                        host.data_dir], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", host.data_dir], capture_output=True)
        host.start()
        filler = os.path.join(host.data_dir, "filler")
        with open(filler, "wb") as f:
            try:
                f.write(b"\0" * (1 << 20))
            except OSError:
                pass  # the disk is full
        device = zc.device_info(name="full disk phone")
        with zc.ZeltoClient() as c:
            name, body = c.hello(device)
            self.assertEqual(name, "helloAck")
            c.send_pair_request(zc.pin_proof(PIN, zc.unb64(body["_0"]["nonce"])))
            self.assertEqual(c.controls_until_closed(), [
                ("pairResponse", {"_0": {"success": False}}),
                ("error", {"_0": {"code": "auth.notSaved", "message":
                                  "the host could not save this pairing; nothing was paired"}})])
        self.assertFalse(os.path.exists(os.path.join(host.data_dir, "trust.json")))
        self.assertTrue(wait_for_text(host, "not saved: No space left on device"),
                        host.stderr_text())
        # With room again, the same device pairs.
        os.remove(filler)
        with zc.ZeltoClient() as c:
            c.pair(device, PIN)
        with open(os.path.join(host.data_dir, "trust.json")) as f:
            self.assertEqual([d["name"] for d in json.load(f)], ["full disk phone"])

    def test_each_damaged_trust_file_is_set_aside_and_named_on_stderr(self):
        damaged = {
            "empty": "",
            "truncated": '[{"addedAt":1,"deviceID":"11111111-2222-4333-8444-555555555555"',
            "garbage": "\x00\x01 not json",
            "null": "null",
            "an object": '{"devices": []}',
        }
        for what, content in damaged.items():
            with self.subTest(what):
                host = self.host()
                os.makedirs(host.data_dir, mode=0o700)
                trust = os.path.join(host.data_dir, "trust.json")
                with open(trust, "w") as f:
                    f.write(content)
                host.start()
                self.assertFalse(os.path.exists(trust))
                aside = [n for n in os.listdir(host.data_dir)
                         if n.startswith("trust.json.corrupt-")]
                self.assertEqual(len(aside), 1, os.listdir(host.data_dir))
                kept = os.path.join(host.data_dir, aside[0])
                with open(kept) as f:
                    self.assertEqual(f.read(), content)
                said = ("[zelto] Every device must pair again: the list of paired devices could "
                        f"not be read; it was kept as {kept}\n")
                self.assertTrue(wait_for_text(host, said), host.stderr_text())
                # The next pairing starts a new list and leaves the old one alone.
                with zc.ZeltoClient() as c:
                    c.pair(zc.device_info(name="after"), PIN)
                with open(kept) as f:
                    self.assertEqual(f.read(), content)
                host.cleanup()

    def test_a_damaged_entry_is_set_aside_alone_and_the_intact_device_still_authenticates(self):
        damaged = {
            "a token that is not Base64": {"addedAt": 2, "name": "bad", "tokenBase64": "%%%%",
                                           "deviceID": "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"},
            "wrong types": {"addedAt": "yesterday", "deviceID": 5, "name": [], "tokenBase64": 1},
        }
        for what, entry in damaged.items():
            with self.subTest(what):
                host = self.host()
                host.start()
                device = zc.device_info(name="intact phone")
                with zc.ZeltoClient() as c:
                    _, token, _ = c.pair(device, PIN)
                host.stop()
                trust = os.path.join(host.data_dir, "trust.json")
                with open(trust) as f:
                    intact = json.load(f)
                with open(trust, "w") as f:
                    json.dump(intact + [entry], f)

                again = self.host(home=host.home)
                again.start()
                with zc.ZeltoClient() as c:
                    c.authenticate(device, token)
                aside = [n for n in os.listdir(again.data_dir)
                         if n.startswith("trust.json.damaged-")]
                self.assertEqual(len(aside), 1, os.listdir(again.data_dir))
                kept = os.path.join(again.data_dir, aside[0])
                with open(kept) as f:
                    self.assertEqual(json.load(f), [entry])
                with open(trust) as f:
                    self.assertEqual(json.load(f), intact)
                said = "[zelto] A paired device must pair again: entry 2 ("
                self.assertTrue(wait_for_text(again, said), again.stderr_text())
                self.assertIn(f"of the list of paired devices could not be read; kept as {kept}\n",
                              again.stderr_text())
                self.assertNotIn("Every device must pair again", again.stderr_text())
                again.cleanup()
                host.cleanup()

    def test_every_damaged_store_read_at_start_is_set_aside_and_named(self):
        stores = {
            "settings.json": "The host's settings are back to their defaults: the saved settings",
            "agent-catalog.json": "The agents added to the catalog are gone: the agent catalog",
            "custom-services.json": "The web services added by hand are gone from the list: "
                                    "the list of custom services",
            "gui-agent-bundles.json": "The extra GUI agent applications are gone from the list: "
                                      "the list of GUI agent applications",
        }
        host = self.host()
        os.makedirs(host.data_dir, mode=0o700)
        for name in stores:
            with open(os.path.join(host.data_dir, name), "w") as f:
                f.write("{truncated")
        host.start()
        for name, said in stores.items():
            self.assertTrue(wait_for_text(host, said), host.stderr_text())
        names = os.listdir(host.data_dir)
        for name, said in stores.items():
            with self.subTest(name):
                aside = [n for n in names if n.startswith(name + ".corrupt-")]
                self.assertEqual(len(aside), 1, names)
                kept = os.path.join(host.data_dir, aside[0])
                with open(kept) as f:
                    self.assertEqual(f.read(), "{truncated")
                self.assertIn(f"[zelto] {said} could not be read; it was kept as {kept}\n",
                              host.stderr_text())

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
