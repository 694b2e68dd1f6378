"""Start-up and orderly shutdown of the host process."""

import signal
import unittest

import zelto_client as zc
from host_harness import HostProcess

PIN = "123456"


class Shutdown(unittest.TestCase):
    def test_signal_sends_bye_to_every_client_then_exits_zero(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal.Signals(signum).name):
                host = HostProcess(pin=PIN)
                self.addCleanup(host.cleanup)
                host.start()
                authenticated = zc.ZeltoClient()
                self.addCleanup(authenticated.close)
                authenticated.pair(zc.device_info(name="stays"), PIN)
                waiting = zc.ZeltoClient()
                self.addCleanup(waiting.close)
                self.assertEqual(waiting.ping(b"registered"), b"registered")
                handshaking = zc.ZeltoClient()
                self.addCleanup(handshaking.close)
                handshaking.hello(zc.device_info(name="halfway"))

                host.send_signal(signum)

                # Pushes may precede it, but the last thing before the end of the stream is bye.
                names = [name for name, _ in authenticated.controls_until_closed(timeout=10)]
                self.assertEqual(names[-1:], ["bye"])
                self.assertEqual(waiting.controls_until_closed(timeout=10), [("bye", {})])
                self.assertEqual(handshaking.controls_until_closed(timeout=10), [("bye", {})])
                self.assertEqual(host.wait(), 0, host.stderr_text())

    def test_pin_line_never_shows_the_pin(self):
        # Headless, with standard error in a file: a random PIN is shown nowhere, and the line
        # says how to pair anyway.
        rows = [
            ("random PIN", None, "[zelto] pairing PIN: random and shown nowhere (no display, no "
                                 "terminal); start with a fixed PIN in ZELTO_PIN to pair a device\n"),
            ("fixed PIN", PIN, None),
        ]
        for what, pin, line in rows:
            with self.subTest(what):
                host = HostProcess(pin=pin, env={"DISPLAY": ""})
                self.addCleanup(host.cleanup)
                host.start()
                self.assertEqual(host.stop(), 0)
                log = host.stderr_text()
                if line is not None:
                    self.assertIn(line, log)
                else:
                    self.assertIn("pin", log.lower())
                    self.assertNotIn("pairing PIN: random", log)
                    self.assertNotIn(PIN, log)


if __name__ == "__main__":
    unittest.main()
