"""A stranger guessing the pairing PIN from ever new source addresses of 127/8, against the real
host: pairing locks after ten wrong PINs, each further lock of the run lasts longer, a random PIN
is replaced at every lock (the terminal shows the new one), tries refused while locked are counted
in the log rather than written a line each, and a fixed PIN that guessers try first is warned
about at start.

The first lock lasts a minute and nothing shortens it, so the scenario waits out the first lock
once and stops at the start of the second."""

import os
import re
import threading
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess
from waiting import eventually

LOCKED = "REJECT: pairing locked out (too many failed PIN attempts across connections): "
WRONG = "000000x"  # seven characters: never a PIN the host draws


class TerminalHost(HostProcess):
    """A headless host whose standard error is a terminal, as when started by hand: it prints its
    random PIN there, and again whenever the PIN changes."""

    def __init__(self, **kwargs):
        super().__init__(pin=None, env={"DISPLAY": "", "WAYLAND_DISPLAY": None}, **kwargs)
        self._master, self._slave = os.openpty()
        self._stderr_path = os.ttyname(self._slave)
        self._output = bytearray()
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = os.read(self._master, 65536)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self._output.extend(data)

    def stderr_text(self):
        with self._lock:
            return self._output.decode("utf-8", "replace").replace("\r\n", "\n")

    def pins(self):
        return re.findall(r"^Pairing PIN: (\d{6})$", self.stderr_text(), re.M)

    def cleanup(self):
        super().cleanup()
        for fd in (self._slave, self._master):
            try:
                os.close(fd)
            except OSError:
                pass


class Guesser:
    """Tries PINs, each from a source address of 127/8 never used before."""

    def __init__(self):
        self.n = 0

    def source(self):
        self.n += 1
        return f"127.20.{self.n // 250 % 256}.{self.n % 250 + 1}"

    def attempt(self, pin):
        """The host's answer to one pairRequest: "paired", "wrong" or the error code."""
        with zc.ZeltoClient(source=self.source()) as client:
            name, body = client.hello(zc.device_info(name="guesser"))
            assert name == "helloAck", (name, body)
            client.send_pair_request(zc.pin_proof(pin, zc.unb64(body["_0"]["nonce"])))
            name, body = client.recv_control()
            if name == "pairResponse":
                return "paired" if body["_0"]["success"] else "wrong"
            assert name == "error", (name, body)
            return body["_0"]["code"]


class PinGuessing(unittest.TestCase):
    def test_a_guesser_rotating_addresses_meets_longer_locks_and_new_pins(self):
        host = TerminalHost()
        self.addCleanup(host.cleanup)
        host.start()
        first = eventually(host.pins, message="no PIN on the terminal")[0]
        guesser = Guesser()

        # Ten wrong PINs, each from another address: the tenth locks.
        self.assertEqual([guesser.attempt(WRONG) for _ in range(10)], ["wrong"] * 10)
        locked_at = time.monotonic()
        self.assertEqual(guesser.attempt(first), "auth.lockout")  # even the right PIN
        pins = eventually(lambda: host.pins() if len(host.pins()) == 2 else None,
                          message=f"no new PIN at the lock:\n{host.stderr_text()}")
        self.assertNotEqual(pins[1], first)  # 1 in 10^6 that a draw repeats
        host.log_matching(re.escape(LOCKED) + r"10 wrong PINs from 10 addresses since "
                          r"\d\d:\d\d:\d\d; pairing locked for 1 min, until \d\d:\d\d:\d\d; a new "
                          r"random PIN replaces the old one\n")

        # A flood while locked: every try refused, and the log counts them instead of writing a
        # line each.
        answers = [guesser.attempt(WRONG) for _ in range(200)]
        self.assertEqual(answers, ["auth.lockout"] * 200)
        refusal_lines = re.findall(re.escape(LOCKED) + r"(\d+) tr(?:y|ies) refused",
                                   host.log_matching(re.escape(LOCKED) + r"\d+ tr(?:y|ies) "
                                                     r"refused"))
        self.assertLessEqual(len(refusal_lines), 1 + int((time.monotonic() - locked_at) // 60))
        self.assertEqual(refusal_lines[0], "1")

        # The lock ends a minute after it began; the old PIN is worth nothing then, and ten more
        # wrong PINs lock again, for twice as long, with another new PIN.
        eventually(lambda: guesser.attempt(first) == "wrong", timeout=90, interval=1.0,
                   message="pairing did not open again after the first lock")
        self.assertGreaterEqual(time.monotonic() - locked_at, 55)
        self.assertEqual([guesser.attempt(WRONG) for _ in range(9)], ["wrong"] * 9)
        self.assertEqual(guesser.attempt(pins[1]), "auth.lockout")
        host.log_matching(re.escape(LOCKED) + r"20 wrong PINs from 20 addresses since "
                          r"\d\d:\d\d:\d\d; pairing locked for 2 min, until \d\d:\d\d:\d\d; a new "
                          r"random PIN replaces the old one\n")
        third = eventually(lambda: host.pins() if len(host.pins()) == 3 else None,
                           message="no new PIN at the second lock")[2]
        self.assertNotIn(third, (first, pins[1]))
        # The PIN is shown on the terminal alone, never in a log line.
        for line in host.stderr_text().splitlines():
            if line.startswith("[zelto]"):
                self.assertNotIn(third, line)

    def test_a_fixed_pin_guessers_try_first_is_warned_about_at_start(self):
        for pin, pattern in (("123456", "a run of digits up or down"), ("111111", "one digit "
                                                                        "repeated"),
                             ("480913", None)):
            with self.subTest(pin=pin):
                host = HostProcess(pin=pin, env={"DISPLAY": ""})
                self.addCleanup(host.cleanup)
                host.start()
                host.stop()
                warning = ("[zelto] pairing PIN warning: the fixed PIN given in ZELTO_PIN is one "
                           f"guessers try first ({pattern}); start with six digits of your own, "
                           "or without ZELTO_PIN for a random PIN\n")
                if pattern:
                    self.assertIn(warning, host.stderr_text())
                else:
                    self.assertNotIn("pairing PIN warning", host.stderr_text())
                host.cleanup()


if __name__ == "__main__":
    unittest.main()
