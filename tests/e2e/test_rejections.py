"""What the host refuses before a client is authenticated, one row per message sequence: the exact
replies, and whether the connection ends open or closed.

One zelto-host (port 47900, fixed PIN 123456) serves the whole table; every row uses a connection
of its own. Only one row sends wrong PINs (four), well below the host-wide lockout of ten."""

import unittest

import zelto_client as zc
from host_harness import HostProcess

PIN = "123456"


def error(code, message):
    return ("error", {"_0": {"code": code, "message": message}})


def hello(client, version=4):
    client.send_hello(zc.device_info(name="table phone"), protocol_version=version)


def hello_and_nonce(client):
    name, body = client.hello(zc.device_info(name="table phone"))
    assert name == "helloAck" and body["_0"]["authenticated"] is False, (name, body)
    return zc.unb64(body["_0"]["nonce"])


class RejectionTable(unittest.TestCase):
    host = None

    @classmethod
    def setUpClass(cls):
        cls.host = HostProcess(pin=PIN)
        try:
            cls.host.start()
        except BaseException:
            cls.host.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.host is not None:
            cls.host.cleanup()

    def connect(self):
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        return client

    def expect_closed_after(self, client, expected):
        """The host sends exactly `expected`, then ends the stream."""
        self.assertEqual(client.controls_until_closed(timeout=10), expected)

    def expect_open_after(self, client, expected):
        """The host sends exactly `expected` and keeps the connection (a ping still comes back)."""
        got = [client.recv_control() for _ in expected]
        self.assertEqual(got, expected)
        self.assertEqual(client.ping(b"open?"), b"open?")  # the very next frame is the pong

    # ---- rows that close the connection ----

    def test_protocol_3_is_refused(self):
        client = self.connect()
        hello(client, version=3)
        self.expect_closed_after(client, [error("proto.version", "host speaks protocol 4")])

    def test_protocol_mismatch_after_a_good_hello(self):
        client = self.connect()
        hello_and_nonce(client)
        hello(client, version=5)
        self.expect_closed_after(client, [error("proto.version", "host speaks protocol 4")])

    def test_pair_request_first(self):
        client = self.connect()
        client.send_pair_request(zc.pin_proof(PIN, bytes(16)))
        self.expect_closed_after(client, [error("auth.order", "hello first")])

    def test_requests_before_authentication(self):
        rows = [
            ("requestHostState", None),
            ("echoRequest", {"_0": {"seq": 1, "clientMicros": 5, "padding": ""}}),
            ("requestUserList", None),
        ]
        for name, body in rows:
            with self.subTest(name):
                client = self.connect()
                client.send_control(name, body)
                self.expect_closed_after(client, [error("auth.required", "not authenticated")])
        with self.subTest("after hello"):
            client = self.connect()
            hello_and_nonce(client)
            client.send_control("requestAgentList")
            self.expect_closed_after(client, [error("auth.required", "not authenticated")])

    def test_bye_before_authentication_closes_without_reply(self):
        for after_hello in (False, True):
            with self.subTest(after_hello=after_hello):
                client = self.connect()
                if after_hello:
                    hello_and_nonce(client)
                client.send_control("bye")
                self.expect_closed_after(client, [])

    def test_five_hellos(self):
        client = self.connect()
        nonces = [hello_and_nonce(client) for _ in range(4)]
        self.assertEqual(len(set(nonces)), 4)  # a new nonce every time
        hello(client)
        self.expect_closed_after(client, [error("auth.tooManyAttempts", "too many hello attempts")])

    def test_four_wrong_pins(self):
        client = self.connect()
        nonce = hello_and_nonce(client)
        for _ in range(3):
            client.send_pair_request(zc.pin_proof("000000", nonce))
            self.assertEqual(client.recv_control(), ("pairResponse", {"_0": {"success": False}}))
        client.send_pair_request(zc.pin_proof("000000", nonce))
        self.expect_closed_after(client, [("pairResponse", {"_0": {"success": False}})])

    def test_bad_frame_headers_close_without_reply(self):
        rows = [
            ("unknown type 0x04", bytes.fromhex("0400000000")),
            ("unknown type 0xff", bytes.fromhex("ff00000002")),
            ("unknown type 0x00", bytes.fromhex("0000000000")),
            ("length above 32 MiB", bytes.fromhex("0102000001")),
            ("length far above 32 MiB", bytes.fromhex("10ffffffff")),
        ]
        for what, data in rows:
            with self.subTest(what):
                client = self.connect()
                client.send_raw(data)
                self.assertEqual(client.recv_until_closed(timeout=10), [])

    def test_oversized_control_frame_before_authentication(self):
        client = self.connect()
        try:
            client.send_frame(zc.CONTROL, b" " * (64 * 1024 + 1))
        except ConnectionError:
            pass  # the host may close before it has read the whole payload
        self.assertEqual(client.recv_until_closed(timeout=10), [])

    # ---- rows that keep the connection ----

    def test_undecodable_json_keeps_the_connection(self):
        client = self.connect()
        bad = [b"not json", b"", b"{}", b'{"Bye":{}}', b'{"ping":{}}',
               b'{"bye":{},"requestUserList":{}}', b'{"bye":null}', b'[{"bye":{}}]',
               b'{"stopStream":{"streamID":-1}}', b'{"hello":{"_0":{"protocolVersion":4}}}',
               b"\xff\xfe", b" " * (64 * 1024)]
        for payload in bad:
            client.send_frame(zc.CONTROL, payload)
        self.expect_open_after(
            client, [error("proto.badJSON", "undecodable control message")] * len(bad))
        # None of them counted as an attempt: five more hellos are needed to be refused.
        for _ in range(4):
            hello_and_nonce(client)
        hello(client)
        self.expect_closed_after(client, [error("auth.tooManyAttempts", "too many hello attempts")])

    def test_input_and_file_frames_before_authentication_are_ignored(self):
        client = self.connect()
        client.send_frame(zc.INPUT, b"\x01\x02\x03")
        client.send_frame(zc.FILE, bytes(40))
        client.send_frame(zc.PONG, b"x")
        client.send_frame(zc.VIDEO, b"")
        self.expect_open_after(client, [])

    def test_header_and_payload_in_separate_writes(self):
        client = self.connect()
        frame = zc.encode_frame(zc.PING, b"split")
        client.send_raw(frame[:3])
        client.send_raw(frame[3:7])
        client.send_raw(frame[7:])
        self.assertEqual(client.recv_frame(), (zc.PONG, b"split"))


if __name__ == "__main__":
    unittest.main()
