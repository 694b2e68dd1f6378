"""What a stranger on the same network, or another local account, can do to a running host:
exhaust its descriptors, hold many silent connections, read the PIN, or leave it a store file it
cannot read. Each scenario runs against the real executable."""

import os
import resource
import shutil
import socket
import tempfile
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess, host_binary

PIN = "123456"
# Long enough for the host to close the whole crowd ahead of a late client, one per 100 ms.
REFUSAL_PATIENCE = 90.0


def open_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def silent_connections(count, sources):
    """`count` connections spread over 127.0.0.1 ... 127.0.0.<sources>; refused ones are kept
    too (the host closes them)."""
    made = []
    for i in range(count):
        s = socket.socket()
        s.bind((f"127.0.0.{1 + i % sources}", 0))
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", zc.DEFAULT_PORT))
        except OSError:
            s.close()
            continue
        made.append(s)
    return made


def has_sanitizer_type_check(path):
    with open(path, "rb") as f:
        return b"__ubsan_handle_dynamic_type_cache_miss" in f.read()


def descriptor_safe_host():
    """A host build that can run out of descriptors: $ZELTO_HOST_BIN when it is built without the
    sanitizers' type check, else $ZELTO_PLAIN_HOST_BIN (scripts/test.sh builds one). That check
    needs a descriptor itself (it probes memory through a pipe): with none left it reports any
    exception thrown meanwhile as bad and stops the process."""
    main = host_binary()
    if not has_sanitizer_type_check(main):
        return main
    plain = os.environ.get("ZELTO_PLAIN_HOST_BIN", "")
    if not plain:
        raise unittest.SkipTest("the host is built with the sanitizers' type check and "
                                "ZELTO_PLAIN_HOST_BIN (a build without it) is not set")
    if not os.access(plain, os.X_OK) or has_sanitizer_type_check(plain):
        raise AssertionError(f"ZELTO_PLAIN_HOST_BIN={plain} is not a host built without the "
                             "sanitizers")
    return plain


class AcceptLoop(unittest.TestCase):
    def test_descriptor_exhaustion_passes_and_a_new_client_still_pairs(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 2048:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        else:
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2048), hard))
        # Headless: the tray's toolkit waits for ever on the X server when a repaint finds no
        # descriptor for its shared-memory buffer, a fault of its own that this scenario of the
        # accept loop does not cover.
        with HostProcess(pin=PIN, binary=descriptor_safe_host(), env={"DISPLAY": ""}) as host:
            pid = host.proc.pid
            # A few descriptors to spare above what the running host holds now: the silent
            # connections below take them all.
            limit = open_count(pid) + 24
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
            crowd = silent_connections(400, sources=60)
            # The crowd has taken every descriptor the host may have. (Its "accept failed" lines
            # go to the journal, which the scenario cannot read.)
            deadline = time.monotonic() + 10
            while open_count(pid) < limit and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(open_count(pid), limit)
            # While descriptors are exhausted, a new client is not left hanging. Either the host
            # closes waiting connections one by one with a descriptor it keeps spare, so the late
            # one's turn comes after the crowd ahead of it (about ten a second) and its hello gets
            # no answer but the end of the stream; or silent connections of the crowd reach their
            # hello deadline first, a descriptor frees, and the late one is served: its hello is
            # answered with the unauthenticated helloAck that asks for the PIN.
            with zc.ZeltoClient(timeout=10) as late:
                late.send_hello(zc.device_info("late"))
                try:
                    frame_type, payload = late.recv_frame(timeout=REFUSAL_PATIENCE)
                except (zc.Closed, ConnectionResetError):
                    frame_type = None
                except TimeoutError:
                    self.fail(f"the late client was left hanging for {REFUSAL_PATIENCE:.0f} s")
                if frame_type is not None:
                    self.assertEqual(frame_type, zc.CONTROL)
                    name, body = zc.decode_control(payload)
                    self.assertEqual(name, "helloAck", f"the late client got {name} {body}")
                    self.assertIs(body["_0"]["authenticated"], False)
            for s in crowd:
                s.close()
            # Once they leave, the host answers again.
            deadline = time.monotonic() + 20
            while True:
                try:
                    with zc.ZeltoClient() as client:
                        client.pair(zc.device_info("after"), PIN)
                        break
                except (zc.Closed, OSError, AssertionError):
                    if time.monotonic() > deadline or host.proc.poll() is not None:
                        raise AssertionError(host.stderr_text()[-12000:])
                    time.sleep(0.2)
            self.assertEqual(host.stop(), 0)

    def test_silent_connections_from_one_address_leave_room_for_another(self):
        with HostProcess(pin=PIN) as host:
            crowd = silent_connections(200, sources=1)
            started = time.monotonic()
            with zc.ZeltoClient(source="127.0.0.2", timeout=5) as client:
                client.pair(zc.device_info("other"), PIN, timeout=5)
            self.assertLess(time.monotonic() - started, 5)
            for s in crowd:
                s.close()
            self.assertEqual(host.stop(), 0)


class FixedPIN(unittest.TestCase):
    def test_the_environment_pin_pairs_and_is_shown_nowhere(self):
        with HostProcess(pin="864209") as host:
            with open(f"/proc/{host.proc.pid}/cmdline", "rb") as f:
                self.assertNotIn(b"864209", f.read())
            with zc.ZeltoClient() as client:
                client.pair(zc.device_info(), "864209")
            self.assertEqual(host.stop(), 0)
            err = host.stderr_text()
            self.assertNotIn("864209", err)
            # Where it came from; whether a panel shows it depends on the display of the run.
            self.assertIn("pairing PIN: fixed, given in ZELTO_PIN", err)
            self.assertNotIn("--pin puts the PIN", err)

    def test_the_command_line_pin_still_works_and_warns_once(self):
        with HostProcess(pin=None, args=["--pin", "975311"]) as host:
            with zc.ZeltoClient() as client:
                client.pair(zc.device_info(), "975311")
            self.assertEqual(host.stop(), 0)
            err = host.stderr_text()
            self.assertEqual(err.count("--pin puts the PIN on the command line"), 1)
            self.assertNotIn("975311", err)


class UnreadableStore(unittest.TestCase):
    def test_a_store_file_that_cannot_be_read_fails_the_start_and_is_left_alone(self):
        for name in ("trust.json", "settings.json"):
            with self.subTest(name):
                host = HostProcess(pin=PIN)
                try:
                    os.makedirs(os.path.join(host.data_dir, name, "inside"))
                    with self.assertRaises(AssertionError):
                        host.start()
                    self.assertEqual(host.proc.returncode, 1)
                    err = host.stderr_text()
                    self.assertIn("zelto-host: failed to start server: cannot read", err)
                    self.assertIn(name, err)
                    # The folder in its place is untouched, and nothing was written beside it.
                    self.assertTrue(os.path.isdir(os.path.join(host.data_dir, name, "inside")))
                    leftovers = [n for n in os.listdir(host.data_dir) if ".corrupt-" in n]
                    self.assertEqual(leftovers, [])
                finally:
                    host.cleanup()


if __name__ == "__main__":
    unittest.main()
