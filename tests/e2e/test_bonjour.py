"""DNS-SD advertising of the session port, seen by avahi-browse.

The advertised scenario needs the private system bus and the loopback-only avahi-daemon that
scripts/services.sh starts (scripts/test.sh does, as root): multicast DNS must never reach the
machine's real interfaces, so it skips rather than use the machine's own bus and daemon."""

import os
import re
import shutil
import signal
import subprocess
import unittest

import zelto_client as zc
from host_harness import HostProcess, expected_identity
from waiting import eventually, stays_false

PIN = "123456"
DEFAULT_SYSTEM_BUS = "/run/dbus/system_bus_socket"
WAIT = 20.0  # avahi probes a new name for about a second; a loaded machine is slower


def private_bus_or_skip():
    """The private system bus address exported by scripts/services.sh."""
    address = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS", "")
    if not address or DEFAULT_SYSTEM_BUS in address:
        raise unittest.SkipTest("no private system bus with a confined avahi-daemon "
                                "(run through scripts/test.sh as root)")
    if shutil.which("avahi-browse") is None:
        raise unittest.SkipTest("avahi-browse is not installed")
    return address


def unescape(label):
    """avahi-browse -p writes bytes outside plain ASCII as \\DDD (decimal)."""
    raw = re.sub(rb"\\(\d{3})", lambda m: bytes([int(m.group(1))]), label.encode("utf-8"))
    return raw.decode("utf-8", "replace")


def browse():
    """Resolved services of our type: a list of (interface, protocol, name, host, address, port)."""
    # A resolution that never answers (a record another host left behind) keeps avahi-browse
    # from terminating; the lines it has printed by then are still good.
    proc = subprocess.Popen(["avahi-browse", "--resolve", "--parsable", "--terminate",
                             zc.BONJOUR_TYPE], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        out, _ = proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    found = []
    for line in out.splitlines():
        fields = line.split(";")
        if fields[0] == "=" and len(fields) >= 9:
            found.append((fields[1], fields[2], unescape(fields[3]), fields[6], fields[7],
                          int(fields[8])))
    return found


def instance_name(computer_name):
    """The host's instance name: cut to 63 bytes on a character boundary, "Linux computer" when empty."""
    raw = computer_name.encode("utf-8")[:63]
    name = raw.decode("utf-8", "ignore")
    return name or "Linux computer"


class Advertising(unittest.TestCase):
    def test_the_session_port_is_advertised_while_the_host_runs(self):
        private_bus_or_skip()
        name = instance_name(expected_identity()[0])
        host = HostProcess(pin=PIN)
        self.addCleanup(host.cleanup)
        host.start()

        ours = eventually(lambda: [s for s in browse() if s[2] == name], timeout=WAIT,
                          interval=0.3)
        self.assertTrue(ours, f"{name!r} not advertised within {WAIT:.0f} s:\n"
                              f"{host.stderr_text()}")
        for interface, protocol, _, _, address, port in ours:
            self.assertEqual(port, zc.DEFAULT_PORT)
            # The test daemon lives on loopback alone; anything else would be a leak. Which of
            # the two loopback addresses the resolver answers with is the machine's choice.
            self.assertEqual(interface, "lo")
            self.assertIn(address, ("127.0.0.1", "::1"))

        # The advertised address and port reach the host's session port.
        with zc.ZeltoClient(host=ours[0][4]) as client:
            self.assertEqual(client.ping(b"found you"), b"found you")

        self.assertEqual(host.stop(signal.SIGTERM), 0)
        self.assertTrue(eventually(lambda: not any(s[2] == name for s in browse()),
                                   timeout=WAIT, interval=0.3),
                        "the advertisement outlived the host")

    def test_without_a_daemon_the_host_serves_and_says_so_once(self):
        missing = os.path.join(os.environ.get("TMPDIR", "/tmp"), "zelto-no-such-bus")
        host = HostProcess(pin=PIN, env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={missing}"})
        self.addCleanup(host.cleanup)
        host.start()
        def lines():  # what the host said about advertising
            return [line for line in host.stderr_text().splitlines()
                    if line.startswith("[zelto] dns-sd:")]

        with zc.ZeltoClient() as client:
            client.pair(zc.device_info(name="no bonjour"), PIN)
        self.assertTrue(eventually(lines), host.stderr_text())
        # The advertiser keeps trying in the background, without a word more.
        self.assertTrue(stays_false(lambda: len(lines()) > 1, window=2.0), host.stderr_text())
        self.assertIn("avahi-daemon", lines()[0])
        self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
