"""System audio reaches a subscribed client as AAC packets, announced by its format first."""

import shutil
import struct
import subprocess
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess

PIN = "123456"


def sound_server_runs():
    if not shutil.which("pactl"):
        return False
    return subprocess.run(["pactl", "info"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=10).returncode == 0


class SystemAudio(unittest.TestCase):
    def setUp(self):
        if not sound_server_runs():
            self.skipTest("no PulseAudio server (scripts/services.sh starts one)")
        self.host = HostProcess(pin=PIN)
        self.addCleanup(self.host.cleanup)
        self.host.start()

    def paired_client(self, name):
        return self.host.paired_client(self, name)

    def test_subscriber_gets_config_then_packets_every_1024_frames(self):
        client = self.paired_client("listener")
        client.send_control("audioControl", {"enabled": True})

        controls = []
        stamps = []
        deadline = time.monotonic() + 30
        while len(stamps) < 20:
            frame_type, payload = client.recv_frame(max(0.1, deadline - time.monotonic()))
            if frame_type == zc.CONTROL:
                controls.append(zc.decode_control(payload))
            elif frame_type == zc.AUDIO:
                self.assertGreater(len(payload), 8)
                (pts,) = struct.unpack_from("<Q", payload)
                stamps.append(pts)
                # The format arrives before the first packet.
                self.assertIn("audioConfig", [name for name, _ in controls])

        names = [name for name, _ in controls]
        self.assertIn(("audioControl", {"enabled": True}), controls)
        self.assertLess(names.index("audioControl"), names.index("audioConfig"))
        config = dict(controls)["audioConfig"]["_0"]
        self.assertEqual(config, {"sampleRate": 48000, "channels": 2, "magicCookie": "EZA="})
        self.assertEqual(stamps[:4], [0, 21333, 42666, 64000])
        for a, b in zip(stamps, stamps[1:]):
            self.assertIn(b - a, (21333, 21334))

        client.send_control("audioControl", {"enabled": False})
        deadline = time.monotonic() + 10
        while True:
            frame_type, payload = client.recv_frame(max(0.1, deadline - time.monotonic()))
            if frame_type == zc.CONTROL and zc.decode_control(payload) == (
                    "audioControl", {"enabled": False}):
                break

    def test_without_a_sound_server_the_subscription_is_confirmed_and_the_host_serves_on(self):
        self.host.cleanup()
        host = HostProcess(pin=PIN, env={"PULSE_SERVER": "unix:/nonexistent/zelto/pulse/native"})
        self.addCleanup(host.cleanup)
        host.start()
        client = self.paired_client("no sound")
        client.send_control("audioControl", {"enabled": True})
        got, _ = client.collect(["audioControl"], timeout=10)
        self.assertEqual(got["audioControl"], {"enabled": True})
        # The host serves on: the same client is answered and a second one pairs.
        client.send_control("requestAgentList")
        client.collect(["agentList"], timeout=10)
        self.paired_client("second")
        self.assertIsNone(host.proc.poll())


if __name__ == "__main__":
    unittest.main()
