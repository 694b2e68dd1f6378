"""Checks of the end-to-end client itself: frame bytes, deframing, the control envelope and the
two proofs, against fixed vectors; and of how the harness tells that a host listens. Needs no
host; scripts/test.sh runs it on every run."""

import hashlib
import hmac
import json
import os
import socket
import threading
import unittest

import host_harness
import zelto_client as zc

NONCE = bytes(range(16))
TOKEN = bytes(range(32))


class FrameEncoding(unittest.TestCase):
    def test_vectors(self):
        cases = [
            ("control {}", zc.CONTROL, b"{}", "01000000027b7d"),
            ("empty file frame", zc.FILE, b"", "4000000000"),
            ("ping", zc.PING, b"\x00\xff", "020000000200ff"),
            ("video uses its wire byte", zc.VIDEO, b"x", "100000000178"),
        ]
        for what, frame_type, payload, hexed in cases:
            with self.subTest(what):
                self.assertEqual(zc.encode_frame(frame_type, payload).hex(), hexed)

    def test_length_is_big_endian(self):
        frame = zc.encode_frame(zc.TERMINAL, bytes(0x010203))
        self.assertEqual(frame[:5].hex(), "3000010203")
        self.assertEqual(len(frame), 5 + 0x010203)


class Deframing(unittest.TestCase):
    def test_split_header(self):
        d = zc.Deframer()
        self.assertEqual(d.feed(bytes.fromhex("010000")), [])
        self.assertEqual(d.feed(bytes.fromhex("00027b7d")), [(zc.CONTROL, b"{}")])
        self.assertEqual(d.pending, 0)

    def test_two_frames_and_a_partial_third(self):
        d = zc.Deframer()
        data = zc.encode_frame(zc.PING, b"a") + zc.encode_frame(zc.PONG, b"bc") + b"\x01\x00\x00"
        self.assertEqual(d.feed(data), [(zc.PING, b"a"), (zc.PONG, b"bc")])
        self.assertEqual(d.pending, 3)

    def test_empty_payload_consumes_five_bytes(self):
        d = zc.Deframer()
        self.assertEqual(d.feed(bytes.fromhex("4000000000") + b"\x02"), [(zc.FILE, b"")])
        self.assertEqual(d.pending, 1)

    def test_largest_length_waits_and_one_more_is_oversized(self):
        self.assertEqual(zc.Deframer().feed(bytes.fromhex("1002000000")), [])
        with self.assertRaises(zc.FrameError) as caught:
            zc.Deframer().feed(bytes.fromhex("1002000001"))
        self.assertEqual((caught.exception.kind, caught.exception.value),
                         ("oversized", 33554433))

    def test_unknown_types_fail_on_the_header_alone(self):
        for byte in (0x00, 0x04, 0x12, 0xFF):
            with self.subTest(byte=byte):
                d = zc.Deframer()
                self.assertEqual(d.feed(bytes([byte, 0, 0, 0])), [])  # fewer than 5: no error
                with self.assertRaises(zc.FrameError) as caught:
                    d.feed(b"\x09")
                self.assertEqual((caught.exception.kind, caught.exception.value),
                                 ("unknownType", byte))

    def test_error_discards_frames_of_the_same_call(self):
        d = zc.Deframer()
        with self.assertRaises(zc.FrameError):
            d.feed(zc.encode_frame(zc.CONTROL, b"{}") + bytes(5))


class ControlEnvelope(unittest.TestCase):
    def test_encodings(self):
        cases = [
            (("bye", None), b'{"bye":{}}'),
            (("requestHostState", None), b'{"requestHostState":{}}'),
            (("stopStream", {"streamID": 7}), b'{"stopStream":{"streamID":7}}'),
            (("insertText", {"_0": "hi"}), b'{"insertText":{"_0":"hi"}}'),
            (("setGUIAgentBundles", {"_0": []}), b'{"setGUIAgentBundles":{"_0":[]}}'),
            (("audioControl", {"enabled": True}), b'{"audioControl":{"enabled":true}}'),
        ]
        for (name, body), expected in cases:
            with self.subTest(name):
                self.assertEqual(zc.encode_control(name, body), expected)
                self.assertEqual(zc.decode_control(expected), (name, body or {}))

    def test_reads_ignore_extra_members(self):
        self.assertEqual(zc.decode_control(b'{"bye":{},"extra":1}'), ("bye", {}))
        self.assertEqual(zc.decode_control(b'{"requestUserList":{"x":1}}'),
                         ("requestUserList", {"x": 1}))

    def test_refused_documents(self):
        for text in (b"", b"not json", b"{}", b'{"Bye":{}}', b'{"ping":{}}',
                     b'{"bye":{},"requestUserList":{}}', b'{"bye":null}', b'{"bye":true}',
                     b'[{"bye":{}}]', b"\xff"):
            with self.subTest(text=text):
                with self.assertRaises(zc.DecodeError):
                    zc.decode_control(text)

    def test_unknown_name_and_nan_are_not_written(self):
        with self.assertRaises(ValueError):
            zc.encode_control("Bye")
        with self.assertRaises(ValueError):
            zc.encode_control("metrics", {"_0": {"cpuUsage": float("nan")}})

    def test_handshake_bodies(self):
        device = zc.device_info(device_id="e621e1f8-c36c-495a-93fc-0c247a3e6e5f")
        self.assertEqual(device["deviceID"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F")
        hello = json.loads(zc.encode_control("hello", zc.hello_body(device)))
        self.assertEqual(hello, {"hello": {"_0": {"protocolVersion": 4, "device": device}}})
        proven = zc.hello_body(device, auth_proof=b"\x01\x02")["_0"]
        self.assertEqual(proven["authProof"], "AQI=")
        self.assertEqual(zc.pair_request_body(b"\xff" * 3), {"_0": {"pinProof": "////"}})


class Proofs(unittest.TestCase):
    def test_vectors(self):
        cases = [
            ("pin", zc.pin_proof("123456", NONCE),
             "510f505fe0d3fd8f15284ea98583ba6b7835e971c794bcb89263e391e88125f4"),
            ("pin with trailing space", zc.pin_proof("123456 ", NONCE),
             "3fb22728c489ee6c58f0d1e878320a4563cc5dc81b3a345358a9dcc97c569852"),
            ("token", zc.token_proof(TOKEN, NONCE),
             "d8b99f2709a3ca74172cbe93824c1f29b23a0c1e9c21bd851ff2d2c39dbef14e"),
            ("token, empty nonce", zc.token_proof(TOKEN, b""),
             "d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb"),
        ]
        for what, proof, hexed in cases:
            with self.subTest(what):
                self.assertEqual(proof.hex(), hexed)

    def test_pin_proof_is_keyed_by_the_pin_digest(self):
        keyed_by_pin = hmac.new(b"123456", NONCE, hashlib.sha256).digest()
        self.assertNotEqual(zc.pin_proof("123456", NONCE), keyed_by_pin)
        self.assertNotEqual(zc.pin_proof("123456", NONCE), zc.pin_proof("123456", NONCE[::-1]))


class LoopbackConnection(unittest.TestCase):
    """The client's receive side against a scripted server on a loopback port."""

    def serve(self, script):
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]

        def run():
            conn, _ = listener.accept()
            with conn:
                script(conn)
            listener.close()

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 5)
        return port

    def test_ping_control_and_end_of_stream(self):
        def script(conn):
            header = conn.recv(5)
            payload = conn.recv(header[4]) if header[4] else b""
            # Answer in pieces to exercise reassembly: pong, then a control frame byte by byte.
            conn.sendall(zc.encode_frame(zc.PONG, payload))
            for b in zc.encode_frame(zc.CONTROL, zc.encode_control("bye")):
                conn.sendall(bytes([b]))
            conn.shutdown(socket.SHUT_WR)

        with zc.ZeltoClient(port=self.serve(script)) as client:
            self.assertEqual(client.ping(b"\x00payload"), b"\x00payload")
            self.assertEqual(client.controls_until_closed(), [("bye", {})])
            with self.assertRaises(zc.Closed):
                client.recv_frame(1)

    def test_timeout_when_the_peer_stays_silent(self):
        done = threading.Event()
        port = self.serve(lambda conn: done.wait(5))
        with zc.ZeltoClient(port=port) as client:
            with self.assertRaises(TimeoutError):
                client.recv_frame(0.2)
        done.set()


class ListenerProbe(unittest.TestCase):
    def test_a_connection_to_itself_is_not_a_listener(self):
        # Dialling a port nobody listens on from that very port connects the socket to itself.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.connect(s.getsockname())
            self.assertTrue(host_harness.reaches_itself(s))
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen()
            port = server.getsockname()[1]
            with socket.create_connection(("127.0.0.1", port)) as s:
                self.assertFalse(host_harness.reaches_itself(s))
            self.assertTrue(host_harness.answers_on(port))
        self.assertFalse(host_harness.answers_on(port))

    def test_the_run_keeps_the_hosts_ports_out_of_the_ephemeral_range(self):
        if not os.environ.get("ZELTO_PRIVATE_NETNS"):
            self.skipTest("not in the test run's own network namespace")
        with open("/proc/sys/net/ipv4/ip_local_reserved_ports") as f:
            self.assertEqual(f.read().strip(), f"{zc.DEFAULT_PORT}-{zc.RELAY_PORT}")


if __name__ == "__main__":
    unittest.main()
