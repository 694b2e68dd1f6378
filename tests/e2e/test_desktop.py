"""The host as a person starts it on a Linux desktop: its command line, the PIN of a headless host
on a terminal, one host per user session (a second start brings the panel back and leaves), Quit
with the setup window open, and a port another program holds.

The desktop scenarios run on an Xvfb of their own with the openbox window manager, with and
without a system tray (trayer), and save screenshots under build/artifacts for a person to look
at. Needs Xvfb, openbox, xdotool, trayer and ffmpeg (scripts/deps.sh installs them).
"""

import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import waiting
import zelto_client as zc
from host_harness import HostProcess, host_binary, port_is_free, stop_process
from private_desktop import PrivateDesktop

PIN = "123456"
PATIENCE = 30.0
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARTIFACTS = os.path.join(ROOT, "build", "artifacts")
PANEL_TITLE = "Zelto Host"
SETUP_TITLE = "Setup & Connectivity"
# Words no text a person reads on Linux may contain.
FOREIGN_WORDS = ("Mac", "iPad", "System Settings", "\u2318", "menu bar", "LaunchAgent")


def eventually(check, timeout=PATIENCE, interval=0.05):
    """The shared wait, with the longer patience a desktop with a tray needs."""
    return waiting.eventually(check, timeout=timeout, interval=interval)


class Desktop(PrivateDesktop):
    """A private desktop (Xvfb of 1280 x 800 with openbox), and optionally a tray."""

    def __init__(self, tray):
        for tool in ("Xvfb", "openbox", "xdotool", "ffmpeg") + (("trayer",) if tray else ()):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"needs {tool}")
        self.tray = None
        super().__init__()
        if tray:
            # trayer now and then exits at start on a busy machine (before its window is mapped);
            # a tray that went away is started again, one that is merely slow is waited for.
            for _ in range(3):
                self.tray = subprocess.Popen(
                    ["trayer", "--edge", "top", "--align", "right", "--SetDockType", "true",
                     "--transparent", "false"], env=self.env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
                eventually(lambda: self.windows("--class", "trayer")
                           or self.tray.poll() is not None)
                if self.tray.poll() is None:
                    break
                print("trayer exited at start with", self.tray.returncode)
            if self.tray.poll() is not None or not self.windows("--class", "trayer"):
                self.close()
                raise AssertionError("trayer did not start")

    def windows(self, *search):
        """Ids of the visible windows xdotool finds with `search`."""
        return self.run("xdotool", "search", "--onlyvisible", *search).split()

    def titled(self, title):
        return self.windows("--name", f"^{re.escape(title)}$")

    def click(self, x, y, button=1):
        self.run("xdotool", "mousemove", str(x), str(y), "click", str(button))

    def close_window(self, window):
        """Closes a window as a person does: the window manager's Alt+F4 on the active window."""
        self.run("xdotool", "windowactivate", "--sync", str(window))
        self.run("xdotool", "key", "--clearmodifiers", "alt+F4")

    def wm_state(self, window):
        """The ICCCM state the window manager keeps for `window` ("Normal", "Iconic"), and
        whether the window is mapped and viewable: ("Normal", True) for a window in view."""
        state = re.search(r"window state: (\w+)", self.run("xprop", "-id", str(window), "WM_STATE"))
        mapped = "IsViewable" in self.run("xwininfo", "-id", str(window))
        return (state.group(1) if state else None, mapped)

    def minimize(self, window):
        """Minimizes `window` as its title bar's button does, and waits until it is."""
        self.run("xdotool", "windowminimize", "--sync", str(window))
        if not eventually(lambda: self.wm_state(window) == ("Iconic", False)):
            raise AssertionError(f"window {window} was not minimized: {self.wm_state(window)}")

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                        f"{self.WIDTH}x{self.HEIGHT}", "-i", self.display, "-frames:v", "1", path],
                       env=self.env, check=True, timeout=30)
        return path

    def close(self):
        stop_process(self.tray)
        super().close()


def second_start(host, timeout=PATIENCE):
    """Starts the executable again with `host`'s environment; (exit status, stderr)."""
    return host.start_again(timeout=timeout)


class CommandLine(unittest.TestCase):
    def run_host(self, *args, pin=PIN):
        home = tempfile.mkdtemp(prefix="zelto-e2e-cli-")
        self.addCleanup(shutil.rmtree, home, True)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, ZELTO_PIN=pin, DISPLAY="")
        return subprocess.run([host_binary(), *args], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=PATIENCE)

    def test_a_fixed_pin_that_is_not_six_digits_stops_the_start(self):
        # An empty PIN paired at once and a four-digit one falls to the brake in weeks: the host
        # refuses them before it opens anything, in one line that never repeats the PIN.
        by_option = ("zelto-host: the PIN given with --pin is not six digits (0-9); give six "
                     "digits of your own, or start without --pin for a random PIN\n")
        by_variable = ("zelto-host: the PIN given in ZELTO_PIN is not six digits (0-9); give six "
                       "digits of your own, or start without ZELTO_PIN for a random PIN\n")
        for args, pin, expected in ((["--pin", ""], PIN, by_option),
                                    (["--pin", "1234"], PIN, by_option),
                                    (["--verbose", "--pin", "12345 "], "", by_option),
                                    # Only the first --pin counts, but a later bad one is
                                    # refused all the same, naming which it was.
                                    (["--pin", "135790", "--pin", "12345"], PIN,
                                     by_option.replace("with --pin", "with the second --pin")),
                                    ([], "12345a", by_variable),
                                    ([], "1234567", by_variable)):
            with self.subTest(args=args, pin=pin):
                refused = self.run_host(*args, pin=pin)
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertEqual(refused.stdout, "")
                self.assertEqual(refused.stderr, expected)
                self.assertTrue(port_is_free(zc.DEFAULT_PORT))
                self.assertTrue(port_is_free(zc.RELAY_PORT))

    def test_help_version_and_a_refused_option(self):
        helped = self.run_host("--help")
        self.assertEqual(helped.returncode, 0, helped.stderr)
        for needed in ("Usage: zelto-host", "--version", "ZELTO_PIN", "journalctl"):
            self.assertIn(needed, helped.stdout)

        version = self.run_host("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^zelto-host \d+\.\d+")

        # Refused before anything starts: no listener, nothing logged, usage on stderr only.
        self.assertTrue(port_is_free(zc.DEFAULT_PORT))
        bogus = self.run_host("--bogus")
        self.assertEqual(bogus.returncode, 2)
        self.assertEqual(bogus.stdout, "")
        self.assertTrue(bogus.stderr.startswith("zelto-host: unknown option --bogus\nUsage:"),
                        bogus.stderr)
        self.assertFalse([line for line in bogus.stderr.splitlines()
                          if line.startswith("[zelto]")], "nothing was logged")


class HeadlessTerminal(unittest.TestCase):
    """A host started over SSH: no display, standard error on a terminal."""

    def test_pin_is_printed_on_the_terminal_and_a_device_pairs_with_it(self):
        host = HostProcess(pin=None, env={"DISPLAY": ""})
        self.addCleanup(host.cleanup)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        host.proc = subprocess.Popen([host.binary], env=host.environment(), cwd=host.home,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=slave)
        os.close(slave)
        seen = b""

        def read_terminal(pattern):
            nonlocal seen
            deadline = time.monotonic() + PATIENCE
            while time.monotonic() < deadline:
                found = re.search(pattern, seen)
                if found:
                    return found
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    try:
                        seen += os.read(master, 4096)
                    except OSError:
                        break
            self.fail(f"{pattern!r} never appeared on the terminal:\n{seen.decode()}")

        pin = read_terminal(rb"Pairing PIN: (\d{6})\r?\n").group(1).decode()
        self.assertTrue(eventually(lambda: not port_is_free(zc.DEFAULT_PORT)))
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        client.pair(zc.device_info(name="over ssh"), pin)
        # The PIN appears in the terminal's own line only, never in a log line.
        for line in seen.decode().splitlines():
            if line.startswith("[zelto]"):
                self.assertNotIn(pin, line)
        self.assertIn("printed on the terminal", seen.decode())
        host.proc.send_signal(signal.SIGTERM)
        self.assertEqual(host.wait(), 0)


class PortHeldByAnotherProgram(unittest.TestCase):
    def test_the_host_says_so_and_takes_the_port_once_it_is_free(self):
        self.assertTrue(port_is_free(zc.DEFAULT_PORT))
        squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("127.0.0.1", zc.DEFAULT_PORT))
        squatter.listen(1)
        host = HostProcess(pin=PIN, env={"DISPLAY": ""})
        self.addCleanup(host.cleanup)
        with open(host._stderr_path, "wb") as stderr:
            host.proc = subprocess.Popen([host.binary], env=host.environment(), cwd=host.home,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=stderr)
        self.assertTrue(eventually(lambda: "Port 47900 is in use by another program"
                                   in host.stderr_text()), host.stderr_text())
        self.assertIsNone(host.proc.poll(), "the host waits for the port")
        squatter.close()

        def reaches_host():
            try:
                with zc.ZeltoClient(timeout=2) as client:
                    return client.ping(b"mine") == b"mine"
            except OSError:
                return False
        self.assertTrue(eventually(reaches_host), host.stderr_text())
        self.assertEqual(host.stop(), 0)
        # Said once, with the holder (this very test, a program of the same user, found without
        # root) and what the host does about it, in the prefix every line has; and once more,
        # in one line, when the host has the port.
        log = host.stderr_text()
        self.assertEqual(log.count("in use by another program"), 1, log)
        holder = open("/proc/self/comm").read().strip()
        self.assertIn(f"[zelto] Port 47900 is in use by another program. It is {holder} (process "
                      f"{os.getpid()}), a program of yours: quit it to free the port. Zelto Host "
                      "waits and takes the port by itself once it is free.\n", log)
        self.assertEqual(log.count("[zelto] Port 47900 is free again: Zelto Host has taken it\n"),
                         1, log)
        self.assertNotIn("zelto-host:", log)

    def test_this_users_host_that_cannot_be_asked_is_named(self):
        first = HostProcess(pin=PIN, env={"DISPLAY": ""})
        self.addCleanup(first.cleanup)
        first.start()
        # Another runtime folder: the running host is not found through its socket.
        other = HostProcess(pin=PIN, env={"DISPLAY": ""})
        self.addCleanup(other.cleanup)
        code, stderr = second_start(other)
        self.assertEqual(code, 1, stderr)
        self.assertIn("Port 47900 is in use by this user's running host", stderr)
        self.assertEqual(first.stop(), 0)


class NoTray(unittest.TestCase):
    """A desktop without a system tray: the panel is a window that can always be brought back."""

    def setUp(self):
        self.desktop = Desktop(tray=False)
        self.addCleanup(self.desktop.close)
        self.host = HostProcess(pin=PIN, env={"DISPLAY": self.desktop.display})
        self.addCleanup(self.host.cleanup)
        self.host.start()

    def test_closing_the_panel_keeps_the_host_and_a_second_start_shows_it_again(self):
        panel = eventually(lambda: self.desktop.titled(PANEL_TITLE))
        self.assertTrue(panel, self.host.stderr_text())
        self.desktop.screenshot("e2e-no-tray-panel.png")

        self.desktop.close_window(panel[0])
        self.assertTrue(eventually(lambda: not self.desktop.titled(PANEL_TITLE)))
        self.assertIsNone(self.host.proc.poll(), "closing the panel never ends the host")
        with zc.ZeltoClient() as client:
            self.assertEqual(client.ping(b"still here"), b"still here")

        code, stderr = second_start(self.host)
        self.assertEqual(code, 0, stderr)
        self.assertIn("already running", stderr)
        self.assertTrue(eventually(lambda: self.desktop.titled(PANEL_TITLE)))
        self.assertEqual(self.host.proc.poll(), None)
        log = self.host.stderr_text()
        for word in FOREIGN_WORDS:
            self.assertNotIn(word, log)

        # "Setup & Connectivity…" sits at the left of the panel's last row.
        x, y, width, height = self.desktop.geometry(self.desktop.titled(PANEL_TITLE)[0])
        self.desktop.click(x + 60, y + height - 28)
        setup = eventually(lambda: self.desktop.titled(SETUP_TITLE))
        self.assertTrue(setup, "the setup window did not open")
        self.desktop.screenshot("e2e-no-tray-setup.png")
        self.assertEqual(self.host.stop(), 0)


def bring_back_minimized(case, desktop, host, window, title, times=3):
    """Minimizes `window` and starts the host again, `times` over: each second start shows it
    restored, mapped and in view, as the person last had it."""
    for attempt in range(times):
        with case.subTest(title=title, attempt=attempt):
            desktop.minimize(window)
            code, stderr = second_start(host)
            case.assertEqual(code, 0, stderr)
            case.assertIn("its window was brought to the front", stderr)
            case.assertTrue(eventually(lambda: desktop.wm_state(window) == ("Normal", True)),
                            f"{title}: {desktop.wm_state(window)} after a second start")
            case.assertEqual(desktop.titled(title), [str(window)])


class MinimizedWindows(unittest.TestCase):
    """A second start brings back the window the person minimized, on a window manager that keeps
    minimized windows unmapped (openbox)."""

    def test_a_minimized_panel_window_comes_back(self):
        desktop = Desktop(tray=False)
        self.addCleanup(desktop.close)
        host = HostProcess(pin=PIN, env={"DISPLAY": desktop.display})
        self.addCleanup(host.cleanup)
        host.start()
        panel = eventually(lambda: desktop.titled(PANEL_TITLE))
        self.assertTrue(panel, host.stderr_text())
        bring_back_minimized(self, desktop, host, int(panel[0]), PANEL_TITLE)
        self.assertEqual(host.stop(), 0)

    def test_a_minimized_setup_window_comes_back(self):
        desktop = Desktop(tray=True)
        self.addCleanup(desktop.close)
        host = HostProcess(pin=PIN, args=["--verbose"], env={"DISPLAY": desktop.display})
        self.addCleanup(host.cleanup)
        host.start()
        self.assertTrue(eventually(lambda: "tray icon shown" in host.stderr_text()),
                        host.stderr_text())
        # The setup window from the panel of trayer's only icon.
        tray = desktop.windows("--class", "trayer")[0]
        x, y, width, height = desktop.geometry(tray)
        panel = []
        for _ in range(3):
            desktop.click(x + width - height // 2, y + height // 2)
            panel = eventually(lambda: desktop.titled(PANEL_TITLE), timeout=5)
            if panel:
                break
        self.assertTrue(panel, "the tray icon's panel did not open")
        x, y, width, height = desktop.geometry(panel[0])
        desktop.click(x + 60, y + height - 28)
        setup = eventually(lambda: desktop.titled(SETUP_TITLE))
        self.assertTrue(setup, "the setup window did not open")
        bring_back_minimized(self, desktop, host, int(setup[0]), SETUP_TITLE)
        desktop.screenshot("e2e-setup-after-second-start.png")
        self.assertEqual(host.stop(), 0)


def started_at(pid):
    """When the process started, in clock ticks since boot."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def bus_processes(display, since):
    """Pids of the dbus-launch and dbus-daemon processes started for X display `display` in this
    network namespace (where that display's socket is) at or after `since` (clock ticks)."""
    found = []
    here = os.readlink("/proc/self/ns/net")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
            if name not in ("dbus-launch", "dbus-daemon"):
                continue
            if os.readlink(f"/proc/{entry}/ns/net") != here or started_at(entry) < since:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"DISPLAY={display}".encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


class WithoutSessionBus(unittest.TestCase):
    """An X desktop with no session bus: the host starts none of its own, so nothing it caused
    runs on after it."""

    def test_the_host_leaves_no_bus_behind(self):
        desktop = Desktop(tray=True)
        self.addCleanup(desktop.close)
        # No address, and the private runtime folder holds no user bus.
        host = HostProcess(pin=PIN, args=["--verbose"],
                           env={"DISPLAY": desktop.display, "DBUS_SESSION_BUS_ADDRESS": None})
        self.addCleanup(host.cleanup)
        host.start()
        since = started_at(host.proc.pid)
        self.assertTrue(eventually(lambda: "tray icon shown" in host.stderr_text()),
                        host.stderr_text())
        # What the toolkit asks of a bus it asks while starting and showing the icon: a bus it
        # made a client start would be running by now.
        with zc.ZeltoClient() as client:
            client.pair(zc.device_info(name="no-bus"), PIN)
        self.assertEqual(host.stop(), 0)
        left = bus_processes(desktop.display, since)
        # The host's strays are ended here, by their pids: nothing else ends them.
        for pid in left:
            os.kill(pid, signal.SIGTERM)
        self.assertEqual(left, [], "a session bus was started for the host and outlived it")


class GoneCompositor(unittest.TestCase):
    """WAYLAND_DISPLAY left naming a compositor that is gone, next to an X display that works: the
    host serves the X display, panel and screen, and says so in one line, without the toolkit's
    complaints about the compositor."""

    def test_the_host_serves_the_x_display_and_says_why_in_one_line(self):
        desktop = Desktop(tray=False)
        self.addCleanup(desktop.close)
        gone = f"zelto-gone-{os.getpid()}"
        host = HostProcess(pin=PIN, env={"DISPLAY": desktop.display, "WAYLAND_DISPLAY": gone,
                                         "XDG_SESSION_TYPE": "wayland"})
        self.addCleanup(host.cleanup)
        host.start()
        self.assertTrue(eventually(lambda: desktop.titled(PANEL_TITLE)), host.stderr_text())
        with zc.ZeltoClient() as client:
            client.pair(zc.device_info(name="gone-compositor"), PIN)
            client.send_control("requestHostState")
            while True:
                name, body = client.recv_control(PATIENCE)
                if name == "hostState":
                    break
            displays = body["_0"]["displays"]
            self.assertEqual([(d["pixelWidth"], d["pixelHeight"]) for d in displays],
                             [(desktop.WIDTH, desktop.HEIGHT)])
        self.assertEqual(host.stop(), 0)

        lines = host.stderr_text().splitlines()
        told = [line for line in lines if gone in line]
        self.assertEqual(told, [f"[zelto] desktop: no Wayland compositor answers on "
                                f"WAYLAND_DISPLAY={gone}; the X display {desktop.display} serves "
                                f"the screen, input, the clipboard and the panel"], lines)
        for noise in ("wl_display", "qt.qpa", "plugin", "remote-desktop", "Wayland session"):
            self.assertFalse([line for line in lines if noise in line], lines)


class WithTray(unittest.TestCase):
    """A desktop with a system tray: the icon's panel, the setup window, and Quit."""

    def setUp(self):
        self.desktop = Desktop(tray=True)
        self.addCleanup(self.desktop.close)
        # --verbose: the tray's and windows' events are verbose lines on standard error.
        self.host = HostProcess(pin=PIN, args=["--verbose"], env={"DISPLAY": self.desktop.display})
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.assertTrue(eventually(lambda: "tray icon shown" in self.host.stderr_text()),
                        self.host.stderr_text())

    def open_panel(self):
        """Clicks the tray icon (trayer's only icon, at its right end) until the panel shows."""
        tray = self.desktop.windows("--class", "trayer")[0]
        x, y, width, height = self.desktop.geometry(tray)
        for _ in range(3):
            self.desktop.click(x + width - height // 2, y + height // 2)
            panel = eventually(lambda: self.desktop.titled(PANEL_TITLE), timeout=5)
            if panel:
                return panel[0]
        self.fail("the tray icon's panel did not open")

    def test_quit_with_the_setup_window_open_ends_the_host_at_once(self):
        panel = self.open_panel()
        self.desktop.screenshot("e2e-tray-panel.png")
        x, y, width, height = self.desktop.geometry(panel)
        self.desktop.click(x + 60, y + height - 28)
        self.assertTrue(eventually(lambda: self.desktop.titled(SETUP_TITLE)),
                        "the setup window did not open")
        self.desktop.screenshot("e2e-tray-setup.png")

        # A second start brings the setup window forward and leaves.
        code, stderr = second_start(self.host)
        self.assertEqual(code, 0, stderr)
        self.assertIn("already running", stderr)

        # Quit from the panel, the setup window still open.
        panel = self.open_panel()
        x, y, width, height = self.desktop.geometry(panel)
        # Quit does not wait for the setup window to be closed: the host ends by itself.
        self.desktop.click(x + width - 40, y + height - 28)
        self.assertEqual(self.host.wait(), 0)
        self.assertEqual(self.host.stderr_text().count("setup window requested"), 1)


if __name__ == "__main__":
    unittest.main()
