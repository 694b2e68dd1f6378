"""A KDE Plasma Wayland desktop as a client sees it, served through kwin's own Wayland interfaces:
its output listed as a display with its name, size, place and scale; a shifted first key and typed
text arriving in the test window; the log naming the KDE backend; the window list naming the test
window with its class and process, a window stream raising it and decoding to its colours; a host
kwin grants nothing to saying how to install the grant; a phone pairing with a granted host as soon
after its start as with one kwin grants nothing; the clipboard both ways through kwin's data
control.
kwin grants fake input and screen casts only to a program its installed desktop entry names: the
scenarios install the host's entry into the session's own data folder, as the README's install
step does for a user.

Runs inside scripts/with-own-kwin.sh:
    with-own-kwin.sh -- python3 run.py --desktop=kde
and skips outside a KDE Plasma Wayland session.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import zelto_client as zc
from desktop_streams import next_video, start_stream, wayland_host_env
from host_harness import HostProcess, host_binary
from stream_decoding import KEYFRAME, decode_first_picture, is_colour, pixel
from test_gnome_desktop import PATIENCE, PIN, SHIFT, TestWindow, key
from wayland_clipboard import DataControlClipboard, wl_clipboard_problem

KEY_B = 0x0B
KEY_X = 0x07
TestWindow.title = "zt-evclient"

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALL = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "install-desktop-entry.sh")


def kde_session_problem():
    if os.environ.get("XDG_SESSION_TYPE") != "wayland":
        return "not a Wayland session (XDG_SESSION_TYPE is not wayland)"
    if not shutil.which("busctl") or subprocess.run(
            ["busctl", "--user", "status", "org.kde.KWin"],
            capture_output=True, timeout=10).returncode != 0:
        return "no KDE compositor (kwin) on the session bus"
    if not shutil.which("ffmpeg"):
        return "ffmpeg is needed to decode streams"
    return None


class SecondWindow(TestWindow):
    """Another test window, titled, in a process of its own."""

    def __init__(self, title):
        self.folder = tempfile.mkdtemp(prefix="zelto-kde-window-")
        self.log = os.path.join(self.folder, "events.log")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "gnome_test_window.py"),
                                      self.log, title], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.title = title
        self.read = 0
        self.wait_for(lambda line: line == "mapped")


class KdeDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = kde_session_problem()
        if problem:
            raise unittest.SkipTest(problem)
        # The grant: the host's desktop entry, naming this very binary, in the session's data
        # folder (kwin reads it when the host connects).
        subprocess.run([INSTALL, host_binary()], check=True, capture_output=True, timeout=60)

    def setUp(self):
        self.window = TestWindow()
        self.addCleanup(self.window.close)
        # --verbose: the backend the host chose is a verbose line on standard error.
        self.host = HostProcess(pin=PIN, args=["--verbose"], env=wayland_host_env(pipewire=True))
        self.addCleanup(self.host.cleanup)
        self.host.start()
        self.client = self.host.paired_client(self, "kde")
        got, _ = self.client.collect(["hostState"], timeout=15)
        self.state = got["hostState"]["_0"]
        self.displays = self.state["displays"]
        self.stream = 0

    def start_stream(self, target, max_dimension=1280, fps=30):
        # Each stream a number of its own: what a stopped one still had on the way is told apart.
        self.stream += 1
        return start_stream(self.client, self.stream, target, max_dimension=max_dimension,
                            fps=fps, host=self.host)

    def next_video(self, want, timeout=PATIENCE):
        return next_video(self.client, self.stream, want, timeout, host=self.host)

    def test_the_output_is_a_display_and_the_log_names_the_kde_backend(self):
        self.assertEqual(len(self.displays), 1, self.host.stderr_text())
        d = self.displays[0]
        self.assertEqual(d["name"], "Virtual-0", d)
        self.assertEqual((d["pixelWidth"], d["pixelHeight"]), (1280, 720), d)
        self.assertTrue(d["isMain"], d)
        self.assertEqual(d["scale"], 1.0, d)
        self.assertIn("desktop: kwin serves the screen, input, displays, windows and applications",
                      self.host.stderr_text())

    def test_keys_and_typed_text_arrive_in_the_window_first_key_included(self):
        # (Pointer positions are a stream's, and kwin's virtual outputs send no pictures to a
        # screen cast: the pointer is covered by the poster's own test against this kwin.)
        send = lambda payload: self.client.send_frame(zc.INPUT, payload)
        # The first key of the host's input session, once the compositor has given the window
        # the keyboard: Shift+A typed as a capital.
        self.window.wait_for_focus()
        send(key(0x00, True, SHIFT))
        send(key(0x00, False, SHIFT))
        self.window.wait_for(lambda l: l.startswith("key-press keyval=A "))
        self.window.wait_for(lambda l: l.startswith("key-release keyval=A "))
        # Typed text through the keys of kwin's keymap: a shifted character and the Euro sign,
        # which no key of the US layout carries (kwin's keymap has a key of its own for it).
        self.client.send_control("insertText", {"_0": "a!\u20ac"})
        self.window.wait_for(lambda l: l.startswith("key-press keyval=a "))
        self.window.wait_for(lambda l: l.startswith("key-press keyval=exclam "))
        self.window.wait_for(lambda l: l.startswith("key-press keyval=EuroSign "))

    def test_window_list_names_the_window_and_a_window_stream_raises_and_shows_it(self):
        # A second window of the test program covers the first. (The windows log that they are
        # shown before kwin has them: the host's states, one every few seconds, list them once
        # kwin does.)
        second = SecondWindow("zt-second")
        self.addCleanup(second.close)
        state = self.state
        deadline = time.monotonic() + PATIENCE
        while {"zt-evclient", "zt-second"} - {w.get("title") for w in state["windows"]}:
            self.assertLess(time.monotonic(), deadline, (state, self.host.stderr_text()))
            got, _ = self.client.collect(["hostState"], timeout=PATIENCE)
            state = got["hostState"]["_0"]
        ours = [w for w in state["windows"] if w.get("title") == "zt-evclient"]
        self.assertEqual(len(ours), 1, state)
        apps = [a for a in state["apps"] if a.get("pid", a.get("processID")) ==
                self.window.proc.pid]
        self.assertEqual(len(apps), 1, state["apps"])
        # A Wayland window's class is its app_id, which GTK takes from the program's name.
        self.assertIn("gnome_test_window.py", json.dumps(apps[0]))

        # A stream of a window brings it to the front: keys go to it. (kwin does not always
        # give a new window the focus, so each window is raised this way.) The raise runs on the
        # host's main thread after the stream has started, as a person's next key would come
        # later than a script's: the key is typed again each second until the window has it.
        # Once, beside a second test run, the focus stayed where it was after a raise: the stream
        # is then asked for again, as a person would tap the window again (the host's log, shown
        # when every try failed, says when its own raise failed).
        send = lambda payload: self.client.send_frame(zc.INPUT, payload)
        for window, code, name in [(second, KEY_X, "x"), (self.window, KEY_B, "b")]:
            target = next(w for w in state["windows"] if w.get("title") == window.title)
            deadline = time.monotonic() + PATIENCE
            arrived = False
            while not arrived:
                started, config = self.start_stream({"window": {"id": target["id"]}})
                for _ in range(6):
                    send(key(code, True))
                    send(key(code, False))
                    try:
                        window.wait_for(lambda l: l.startswith(f"key-press keyval={name} "),
                                        timeout=1)
                        arrived = True
                        break
                    except AssertionError as e:
                        missed = e
                if not arrived:
                    self.client.send_control("stopStream", {"streamID": self.stream})
                    self.assertLess(time.monotonic(), deadline,
                                    f"{window.title}: {missed}\n{self.host.stderr_text()}")

        # The stream shows the window's own picture, full screen as it is.
        self.assertEqual((started["pixelWidth"], started["pixelHeight"]), (1280, 720), started)
        _, key_frame = self.next_video(KEYFRAME)
        picture = decode_first_picture(config[3], key_frame[3], 1280, 720)
        for (x, y), colour in [((50, 600), "red"), ((1000, 600), "blue"), ((200, 200), "green")]:
            self.assertTrue(is_colour(pixel(picture, 1280, x, y), colour),
                            (x, y, colour, pixel(picture, 1280, x, y)))
        self.client.send_control("stopStream", {"streamID": self.stream})


    def panel_windows(self, on_screen):
        """The panel's entries of the host's window list (kwin's own list, through the host) once
        one of them is or is not on screen as `on_screen` says."""
        deadline = time.monotonic() + PATIENCE
        state = self.state
        while True:
            panels = [w for w in state["windows"] if w.get("title") == "Zelto Host"]
            if panels and any(w.get("isOnScreen") for w in panels) == on_screen:
                return panels
            self.assertLess(time.monotonic(), deadline, (state["windows"],
                                                         self.host.stderr_text()))
            got, _ = self.client.collect(["hostState"], timeout=PATIENCE)
            state = got["hostState"]["_0"]

    def test_a_second_start_brings_a_minimized_panel_back(self):
        # Without a tray the panel is a window on screen from the start (a Wayland client cannot
        # bring back a window of its own once minimized); minimized as a person does it, a second
        # start shows it again.
        self.panel_windows(on_screen=True)
        run_kwin_script("""
var all = typeof workspace.windowList === "function" ? workspace.windowList()
                                                     : workspace.clientList();
for (var i = 0; i < all.length; i++)
    if (String(all[i].caption) === "Zelto Host")
        all[i].minimized = true;
""")
        self.panel_windows(on_screen=False)
        code, stderr = self.host.start_again()
        self.assertEqual(code, 0, stderr)
        self.assertIn("already running", stderr)
        self.panel_windows(on_screen=True)


def run_kwin_script(source):
    """Runs a script in this session's kwin, as its own scripting interface loads one."""
    folder = tempfile.mkdtemp(prefix="zelto-kwin-script-")
    path = os.path.join(folder, "script.js")
    with open(path, "w") as f:
        f.write(source)
    name = os.path.basename(folder)

    def call(*args):
        return subprocess.run(["busctl", "--user", "call", "org.kde.KWin", *args],
                              capture_output=True, text=True, timeout=10)
    try:
        loaded = call("/Scripting", "org.kde.kwin.Scripting", "loadScript", "ss", path, name)
        if loaded.returncode != 0:
            raise AssertionError(f"kwin did not load the script: {loaded.stderr}")
        number = loaded.stdout.split()[1]
        # The script's object is /Scripting/ScriptN on newer kwin and /N on 5.x.
        if all(call(at, "org.kde.kwin.Script", "run").returncode != 0
               for at in (f"/Scripting/Script{number}", f"/{number}")):
            raise AssertionError("kwin did not run the script")
        time.sleep(0.5)
        call("/Scripting", "org.kde.kwin.Scripting", "unloadScript", "s", name)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class KdeDesktopWithoutTheGrant(unittest.TestCase):
    """A host binary no installed desktop entry names: kwin grants it nothing."""

    def setUp(self):
        problem = kde_session_problem()
        if problem:
            raise unittest.SkipTest(problem)
        folder = tempfile.mkdtemp(prefix="zelto-kde-ungranted-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        binary = os.path.join(folder, "zelto-host")
        shutil.copy(host_binary(), binary)
        self.host = HostProcess(pin=PIN, binary=binary, env=wayland_host_env(pipewire=True))
        self.addCleanup(self.host.cleanup)
        self.host.start()

    def test_the_log_names_the_install_step(self):
        want = ("kwin does not grant screen casts (zkde_screencast_unstable_v1) to the host: "
                "install its desktop entry (scripts/install-desktop-entry.sh PATH)")
        deadline = time.monotonic() + PATIENCE
        while want not in self.host.stderr_text():
            self.assertLess(time.monotonic(), deadline, self.host.stderr_text())
            time.sleep(0.1)


class KdeStartWithTheGrant(unittest.TestCase):
    """A phone pairs with a host kwin grants its interfaces as soon after start as with one kwin
    grants nothing: kwin admits a granted program's every Wayland connection seconds after the one
    before, and the host listens and pairs before the desktop has answered it."""

    def setUp(self):
        problem = kde_session_problem()
        if problem:
            raise unittest.SkipTest(problem)
        subprocess.run([INSTALL, host_binary()], check=True, capture_output=True, timeout=60)

    def seconds_to_pair(self, binary):
        """From the host's start to a client paired with it: the port accepts, the PIN pairs."""
        host = HostProcess(pin=PIN, binary=binary, env=wayland_host_env(pipewire=True))
        self.addCleanup(host.cleanup)
        started = time.monotonic()
        host.start()
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        client.pair(zc.device_info(name="kde-start"), PIN)
        took = time.monotonic() - started
        client.close()
        host.cleanup()
        return took

    def test_a_phone_pairs_within_a_second_of_the_ungranted_start(self):
        folder = tempfile.mkdtemp(prefix="zelto-kde-ungranted-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        ungranted = os.path.join(folder, "zelto-host")
        shutil.copy(host_binary(), ungranted)
        # The same program with nothing of kwin's to wait for: what starting costs this build on
        # this machine, whatever the build's and the machine's speed.
        reference = self.seconds_to_pair(ungranted)
        granted = self.seconds_to_pair(host_binary())
        self.assertLess(granted, reference + 1.0,
                        f"paired {granted:.2f} s after start with the grant, {reference:.2f} s "
                        "without it")


class KdeClipboard(DataControlClipboard, unittest.TestCase):
    """Text both ways and an image both ways through kwin's data control, which kwin offers to
    every program (no desktop entry needed)."""

    @classmethod
    def setUpClass(cls):
        problem = kde_session_problem() or wl_clipboard_problem()
        if problem:
            raise unittest.SkipTest(problem)

    def setUp(self):
        # --verbose: the backend the host chose is a verbose line on standard error.
        self.host = HostProcess(pin=PIN, args=["--verbose"], env=wayland_host_env(pipewire=True))
        self.addCleanup(self.host.cleanup)
        self.host.start()


if __name__ == "__main__":
    unittest.main()
