"""What the Wayland desktop scenarios (GNOME, KDE, sway) share: the host's environment in the
session, starting a stream and reading its video packets off the client's connection, the GTK test
window they watch (a process of its own that paints known colours and logs the events it gets) and
sway's windows."""

import json
import os
import shutil
import subprocess
import tempfile
import time

import zelto_client as zc
from stream_decoding import CODEC_CONFIG, video_packet

HERE = os.path.dirname(os.path.abspath(__file__))
# A sanitizer build on a busy machine.
PATIENCE = 20.0


def wayland_host_env(pipewire=False):
    """The environment of a host under test in this Wayland session: the compositor's socket (and
    with `pipewire` PipeWire's) lives in the session's runtime folder while the host's own stays
    private; no sound server, audio not being what the desktop scenarios test."""
    runtime = os.environ["XDG_RUNTIME_DIR"]
    env = {"WAYLAND_DISPLAY": os.path.join(runtime, os.environ["WAYLAND_DISPLAY"]),
           "PULSE_SERVER": "unix:/nonexistent/zelto-no-sound"}
    if pipewire:
        env["PIPEWIRE_RUNTIME_DIR"] = runtime
    return env


def next_video(client, stream_id, want, timeout=PATIENCE, host=None):
    """The control messages read before the next video packet of stream `stream_id` with all the
    flags of `want`, and that packet. An error message from the host fails at once; that and
    waiting in vain show the end of the log of `host`, a HostProcess, when given."""
    deadline = time.monotonic() + timeout
    controls = []
    log = lambda: f"\nits log ends:\n{host.stderr_text()[-3000:]}" if host else ""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no video packet with flags {want}; controls: {controls}"
                                 f"{log()}")
        frame_type, payload = client.recv_frame(max(0.1, left))
        if frame_type == zc.CONTROL:
            control = zc.decode_control(payload)
            if control[0] == "error":
                raise AssertionError(f"the host reported an error: {control}{log()}")
            controls.append(control)
        elif frame_type == zc.VIDEO:
            packet = video_packet(payload)
            if packet[0] == stream_id and packet[1] & want == want:
                return controls, packet


def start_stream(client, stream_id, target, codec="h264", max_dimension=1280, fps=30,
                 cursor=False, host=None):
    """Starts stream `stream_id` of `target`: its one streamStarted body and its codec
    configuration packet. `host` as for next_video."""
    client.send_control("startStream", {"_0": {
        "streamID": stream_id, "target": target,
        "config": {"maxDimension": max_dimension, "maxFPS": fps, "codec": codec,
                   "quality": 0.5, "showsCursor": cursor}}})
    controls, config = next_video(client, stream_id, CODEC_CONFIG, host=host)
    started = [body["_0"] for name, body in controls
               if name == "streamStarted" and body["_0"]["streamID"] == stream_id]
    if len(started) != 1:
        raise AssertionError(f"not one streamStarted for stream {stream_id}: {controls}")
    return started[0], config


class LoggedWindow:
    """A test application that logs the events it gets, one a line, to a file in a folder of its
    own: `command(log)` starts it; `lines` reads the log; `close` ends it and removes the
    folder."""

    def __init__(self, folder_prefix, command, env=None):
        self.folder = tempfile.mkdtemp(prefix=folder_prefix)
        self.log = os.path.join(self.folder, "events.log")
        self.proc = subprocess.Popen(command(self.log), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)

    def lines(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class GtkTestWindow(LoggedWindow):
    """The test window (`arguments` follow the log's path); `wait_for` reads the log on from the
    last line it found."""

    def __init__(self, folder_prefix, arguments=(), env=None):
        super().__init__(folder_prefix, lambda log: [
            "/usr/bin/python3", os.path.join(HERE, "gnome_test_window.py"), log, *arguments], env)
        self.read = 0

    def wait_for(self, match, timeout=PATIENCE):
        """The first new line (after the last one found) that `match` accepts."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            for i in range(self.read, len(lines)):
                if match(lines[i]):
                    self.read = i + 1
                    return lines[i]
            if time.monotonic() > deadline:
                raise AssertionError(f"no such event in the window's log; it has: {lines[-30:]}")
            time.sleep(0.05)

    def wait_for_focus(self, timeout=PATIENCE):
        """Until the window's last word on the keyboard is that it has it (keys typed before
        then go to whichever window the compositor still gives them)."""
        deadline = time.monotonic() + timeout
        while True:
            said = [l for l in self.lines() if l in ("focus-in", "focus-out")]
            if said and said[-1] == "focus-in":
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"the window never had the keyboard; it has: "
                                     f"{self.lines()[-30:]}")
            time.sleep(0.05)


ARTIFACTS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "build", "artifacts")


def save_picture(picture, width, height, name):
    """Saves RGB bytes as a PNG under build/artifacts, for a person to look at; where this account
    may not write there (the sway scenarios run as an account of their own), under the temporary
    folder's zelto-artifacts-<uid>: one folder per account, since another run's account beside
    this one, or an earlier account since deleted, may own a shared one."""
    folder = ARTIFACTS
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError:
        pass
    if not os.access(folder, os.W_OK):
        folder = os.path.join(tempfile.gettempdir(), f"zelto-artifacts-{os.getuid()}")
        os.makedirs(folder, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                    f"{width}x{height}", "-i", "pipe:0", os.path.join(folder, name)],
                   input=picture, check=True, timeout=30)


def panel_box(picture, width, height):
    """(x, y, width, height) of the host's panel in a picture of the screen: the largest run of
    rows holding a long stretch of its light grey (the test window paints saturated colours and
    the compositors' backgrounds are dark); None when no such area is there."""
    def grey(at):
        r, g, b = picture[at], picture[at + 1], picture[at + 2]
        return 215 <= r <= 252 and abs(r - g) <= 8 and abs(g - b) <= 8
    rows = []
    for y in range(0, height, 2):
        run = best = best_end = 0
        for x in range(0, width, 2):
            run = run + 2 if grey((y * width + x) * 3) else 0
            if run > best:
                best, best_end = run, x
        rows.append((y, best_end - best, best) if best >= 150 else None)
    spans, start = [], None
    for i, row in enumerate(rows + [None]):
        if row and start is None:
            start = i
        elif not row and start is not None:
            spans.append((start, i))
            start = None
    if not spans:
        return None
    first, end = max(spans, key=lambda s: s[1] - s[0])
    if (end - first) * 2 < 100:
        return None
    xs = [rows[i][1] for i in range(first, end)]
    widths = [rows[i][2] for i in range(first, end)]
    return min(xs), rows[first][0], max(widths), (end - first) * 2


def sway_windows():
    """The nodes of sway's tree that belong to a process: its windows."""
    tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree", "-r"], capture_output=True,
                                     text=True, timeout=10, check=True).stdout)
    found = []

    def walk(node):
        if node.get("pid"):
            found.append(node)
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child)
    walk(tree)
    return found
