"""Pairing with the PIN, reconnecting with the device token, and what the host keeps on disk.

Each test starts its own zelto-host (port 47900, fixed PIN 123456, a fresh HOME)."""

import base64
import json
import os
import re
import stat
import time
import unittest
import uuid

import zelto_client as zc
from host_harness import HostProcess, expected_identity
from waiting import eventually

PIN = "123456"
# A fixed PIN that follows none of the patterns guessers try first.
OWN_PIN = "480913"
PUSHES = ("hostState", "networkStatus", "agentList", "serviceList")
# Messages the host may broadcast at any time to an authenticated client.
BROADCASTS = {"hostState", "metrics", "networkStatus", "clipboard", "serviceList", "agentList",
              "agentEvent", "externalAgentList", "userList"}


def next_reply(client, timeout=10.0):
    """The next control message that is not a periodic broadcast."""
    while True:
        name, body = client.recv_control(timeout)
        if name not in BROADCASTS:
            return name, body


class HostTestCase(unittest.TestCase):
    def start_host(self, **kwargs):
        host = HostProcess(**kwargs)
        self.addCleanup(host.cleanup)
        host.start()
        return host

    def connect(self):
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        return client

    def assert_host_device(self, device):
        name, model, os_version = expected_identity()
        self.assertEqual(device["name"], name)
        self.assertEqual(device["model"], model)
        self.assertEqual(device["osVersion"], os_version)
        self.assertEqual(device["deviceID"], str(uuid.UUID(device["deviceID"])).upper())

    def assert_pushes(self, client):
        got, _ = client.collect(PUSHES, timeout=15)
        state = got["hostState"]["_0"]
        for key in ("displays", "windows", "apps"):
            self.assertIsInstance(state[key], list)
        self.assertIsInstance(state["metrics"], dict)
        self.assertIn("cpuUsage", state["metrics"])
        network = got["networkStatus"]["_0"]
        self.assertEqual(network["sessionPort"], 47900)
        self.assertEqual(network["relayPort"], 47901)
        self.assertIsInstance(network["lanAddresses"], list)
        self.assertIsInstance(got["agentList"]["_0"], list)
        self.assertIsInstance(got["serviceList"]["_0"], list)


class Pairing(HostTestCase):
    def test_ping_before_hello_gets_the_same_payload_back(self):
        self.start_host()
        client = self.connect()
        for payload in (b"", b"\x00\x01\xfe\xff", os.urandom(4096)):
            with self.subTest(size=len(payload)):
                self.assertEqual(client.ping(payload), payload)

    def test_pairing_with_the_pin(self):
        host = self.start_host()
        client = self.connect()
        device = zc.device_info(name="e2e phone")

        name, body = client.hello(device)
        self.assertEqual(name, "helloAck")
        ack = body["_0"]
        self.assertEqual(ack["protocolVersion"], 4)
        self.assertIs(ack["authenticated"], False)
        nonce = zc.unb64(ack["nonce"])
        self.assertEqual(len(nonce), 16)
        self.assert_host_device(ack["device"])

        client.send_pair_request(zc.pin_proof(PIN, nonce))
        name, body = client.recv_control()
        self.assertEqual(name, "pairResponse")
        self.assertIs(body["_0"]["success"], True)
        token = zc.unb64(body["_0"]["token"])
        self.assertEqual(len(token), 32)

        name, body = client.recv_control()
        self.assertEqual(name, "helloAck")
        self.assertIs(body["_0"]["authenticated"], True)
        self.assertEqual(zc.unb64(body["_0"]["nonce"]), nonce)  # the same nonce, repeated
        self.assertEqual(body["_0"]["device"], ack["device"])
        self.assert_pushes(client)

        # After authentication a second hello is refused, and the connection stays.
        client.send_hello(device)
        self.assertEqual(next_reply(client),
                         ("error", {"_0": {"code": "auth.order",
                                           "message": "already authenticated"}}))
        client.send_frame(zc.CONTROL, b"\x00not json")
        self.assertEqual(next_reply(client),
                         ("error", {"_0": {"code": "proto.badJSON",
                                           "message": "undecodable control message"}}))
        client.send_control("bye")  # the host closes without a reply
        self.assertEqual([n for n, _ in client.controls_until_closed()
                          if n not in BROADCASTS], [])

        # The log names the device and never the PIN.
        log = host.log_matching(re.escape("[zelto] paired + connected: e2e phone ("))
        self.assertNotIn(PIN, log)

    def test_trust_store_files_are_private(self):
        host = self.start_host()
        device = zc.device_info(name="files phone")
        with zc.ZeltoClient() as client:
            _, token, ack = client.pair(device, PIN)

        folder = host.data_dir
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        trust_path = os.path.join(folder, "trust.json")
        self.assertEqual(stat.S_IMODE(os.stat(trust_path).st_mode), 0o600)
        with open(trust_path, encoding="utf-8") as f:
            trusted = json.load(f)
        self.assertEqual(len(trusted), 1)
        entry = trusted[0]
        self.assertEqual(set(entry), {"addedAt", "deviceID", "name", "tokenBase64"})
        self.assertEqual(entry["deviceID"], device["deviceID"])
        self.assertEqual(entry["name"], "files phone")
        self.assertEqual(base64.b64decode(entry["tokenBase64"]), token)
        self.assertIsInstance(entry["addedAt"], (int, float))

        settings_path = os.path.join(folder, "settings.json")
        self.assertEqual(stat.S_IMODE(os.stat(settings_path).st_mode), 0o600)
        with open(settings_path, encoding="utf-8") as f:
            settings = json.load(f)
        self.assertEqual(settings["hostDeviceID"], ack["device"]["deviceID"])

    def test_fixed_pin_stays_after_a_pairing_and_a_wrong_proof_can_be_retried(self):
        self.start_host()
        with zc.ZeltoClient() as first:
            first.pair(zc.device_info(name="first"), PIN)
        with zc.ZeltoClient() as second:
            name, body = second.hello(zc.device_info(name="second"))
            nonce = zc.unb64(body["_0"]["nonce"])
            second.send_pair_request(zc.pin_proof("654321", nonce))
            self.assertEqual(second.recv_control(), ("pairResponse", {"_0": {"success": False}}))
            # The nonce stays, so the right PIN over it still pairs.
            second.send_pair_request(zc.pin_proof(PIN, nonce))
            name, body = second.recv_control()
            self.assertEqual(name, "pairResponse")
            self.assertIs(body["_0"]["success"], True)


class TokenAuthentication(HostTestCase):
    def paired_device(self):
        device = zc.device_info(name="token phone")
        with zc.ZeltoClient() as client:
            _, token, ack = client.pair(device, PIN)
        return device, token, ack

    def test_a_new_connection_authenticates_by_token_proof(self):
        self.start_host()
        device, token, first_ack = self.paired_device()
        client = self.connect()
        name, body = client.hello(device)
        self.assertEqual(name, "helloAck")
        self.assertIs(body["_0"]["authenticated"], False)
        nonce = zc.unb64(body["_0"]["nonce"])
        name, body = client.hello(device, auth_proof=zc.token_proof(token, nonce))
        self.assertEqual(name, "helloAck")
        self.assertIs(body["_0"]["authenticated"], True)
        self.assertEqual(zc.unb64(body["_0"]["nonce"]), nonce)
        self.assertEqual(body["_0"]["device"]["deviceID"], first_ack["device"]["deviceID"])
        self.assert_pushes(client)

    def test_a_client_after_a_rest_gets_the_state_then_the_periodic_pushes(self):
        # With nobody connected the host stops building and sampling; the next client wakes it.
        self.start_host()
        device, token, _ = self.paired_device()
        for round_ in range(2):
            with self.subTest(round=round_):
                time.sleep(3)  # past a metrics interval with nobody connected
                with zc.ZeltoClient() as client:
                    client.authenticate(device, token)
                    self.assert_pushes(client)
                    got, _ = client.collect(["metrics", "hostState"], timeout=12)
                    self.assertGreaterEqual(got["metrics"]["_0"]["cpuUsage"], 0.0)
                    self.assertLessEqual(got["metrics"]["_0"]["cpuUsage"], 1.0)
                    self.assertIsInstance(got["hostState"]["_0"]["displays"], list)

    def test_proofs_that_do_not_authenticate(self):
        self.start_host()
        device, token, _ = self.paired_device()
        client = self.connect()

        # A proof in the very first hello is not examined.
        _, body = client.hello(device, auth_proof=zc.token_proof(token, bytes(16)))
        self.assertIs(body["_0"]["authenticated"], False)
        nonce1 = zc.unb64(body["_0"]["nonce"])

        # The right token under another device's identity is refused: a new nonce, no login.
        other = zc.device_info(name="intruder")
        _, body = client.hello(other, auth_proof=zc.token_proof(token, nonce1))
        self.assertEqual(body["_0"]["authenticated"], False)
        nonce2 = zc.unb64(body["_0"]["nonce"])
        self.assertNotEqual(nonce2, nonce1)

        # A proof over an old nonce is refused the same way.
        _, body = client.hello(device, auth_proof=zc.token_proof(token, nonce1))
        self.assertIs(body["_0"]["authenticated"], False)
        nonce3 = zc.unb64(body["_0"]["nonce"])
        self.assertNotIn(nonce3, (nonce1, nonce2))

        # A PIN proof over a replaced nonce fails too; the connection is still open.
        client.send_pair_request(zc.pin_proof(PIN, nonce2))
        self.assertEqual(client.recv_control(), ("pairResponse", {"_0": {"success": False}}))
        self.assertEqual(client.ping(b"still here"), b"still here")

    def test_pairing_and_identity_survive_a_restart(self):
        host = self.start_host()
        device, token, first_ack = self.paired_device()
        self.assertEqual(host.stop(), 0)

        again = self.start_host(home=host.home)
        client = self.connect()
        _, ack = client.authenticate(device, token)
        self.assertEqual(ack["device"]["deviceID"], first_ack["device"]["deviceID"])
        again.stop()


class StandardError(HostTestCase):
    """What a person running the host from a terminal reads: one line per event they care about
    (paired, connected, gone, a failure and its reason), every line with the one prefix; the steps
    of the protocol only with --verbose."""

    def pair_reconnect_and_fail(self, host):
        device = zc.device_info(name="e2e phone")

        def gone(times):
            # Each end is awaited before the next connection, so the lines keep their order.
            self.assertTrue(eventually(
                lambda: host.stderr_text().count("client disconnected: e2e phone") == times),
                host.stderr_text())

        with self.connect() as client:
            _, token, _ = client.pair(device, host.pin)
            self.assertEqual(client.ping(b"paired", skip_controls=True), b"paired")
        gone(1)
        with self.connect() as client:
            client.authenticate(device, token)
            self.assertEqual(client.ping(b"again", skip_controls=True), b"again")
        gone(2)
        with self.connect() as client:
            client.hello(zc.device_info(name="old phone"), protocol_version=3)
            client.controls_until_closed()
        self.assertEqual(host.stop(), 0, host.stderr_text())
        return host.stderr_text()

    def test_one_line_per_event_without_verbose(self):
        # Headless, and on the X display of the run (no tray there: the panel opens as a window).
        peer = r"\(127\.0\.0\.1:\d+\)"
        for what, display, pin_line in (
                ("headless", "", r"pairing PIN: fixed, given in ZELTO_PIN \(not shown\)"),
                ("desktop", os.environ.get("DISPLAY"),
                 r"pairing PIN: fixed, given in ZELTO_PIN — shown in the panel")):
            with self.subTest(what):
                if display is None:
                    self.skipTest("no X display for the desktop case")
                # Six digits of one's own: a PIN guessers try first adds its warning.
                host = self.start_host(pin=OWN_PIN, env={"DISPLAY": display})
                log = self.pair_reconnect_and_fail(host)
                expected = [
                    pin_line,
                    r"paired \+ connected: e2e phone " + peer,
                    r"client disconnected: e2e phone",
                    r"client authenticated: e2e phone " + peer,
                    r"client disconnected: e2e phone",
                    r"REJECT: protocol mismatch \(client v3 != host v4\) — client needs a rebuild",
                ]
                lines = log.splitlines()
                self.assertEqual(len(lines), len(expected), log)
                for line, pattern in zip(lines, expected):
                    self.assertRegex(line, "^" + re.escape("[zelto] ") + pattern + "$")
                self.assertNotIn(OWN_PIN, log)

    def test_verbose_adds_the_protocol_steps(self):
        host = self.start_host(pin=PIN, env={"DISPLAY": ""}, args=["--verbose"])
        log = self.pair_reconnect_and_fail(host)
        for line in ("[zelto] hello: device=e2e phone clientProto=v4 hostProto=v4 authProof=false\n",
                     "[zelto] helloAck sent (authenticated:false) → client should show PIN entry\n"):
            self.assertIn(line, log)
        self.assertEqual(len(re.findall(r"^\[zelto\] client authenticated: e2e phone ", log,
                                        re.MULTILINE)), 2, log)
        self.assertRegex(log, r"(?m)^\[zelto\] TCP client connected: 127\.0\.0\.1:\d+$")
        self.assertNotIn(PIN, log)


if __name__ == "__main__":
    unittest.main()

