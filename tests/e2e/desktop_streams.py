"""What the Wayland desktop scenarios (GNOME, sway) share: starting a stream and reading its video
packets off the client's connection, and the GTK test window they watch (a process of its own
that paints known colours and logs the events it gets)."""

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


def next_video(client, stream_id, want, timeout=PATIENCE, host=None):
    """The control messages read before the next video packet of stream `stream_id` with all the
    flags of `want`, and that packet. An error message from the host fails at once (showing the
    end of the log of `host`, a HostProcess, when given)."""
    deadline = time.monotonic() + timeout
    controls = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no video packet with flags {want}; controls: {controls}")
        frame_type, payload = client.recv_frame(max(0.1, left))
        if frame_type == zc.CONTROL:
            control = zc.decode_control(payload)
            if control[0] == "error":
                log = f"\nits log ends:\n{host.stderr_text()[-3000:]}" if host else ""
                raise AssertionError(f"the host reported an error: {control}{log}")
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


class GtkTestWindow:
    """The test window started with its event log in a folder of its own (`arguments` follow the
    log's path); `wait_for` reads the log on from the last line it found; `close` ends the window
    and removes the folder."""

    def __init__(self, folder_prefix, arguments=(), env=None):
        self.folder = tempfile.mkdtemp(prefix=folder_prefix)
        self.log = os.path.join(self.folder, "events.log")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "gnome_test_window.py"),
                                      self.log, *arguments], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=env)
        self.read = 0

    def lines(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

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

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
