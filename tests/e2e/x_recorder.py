"""Runs zelto-x-recorder, a full-screen X client that prints the input events it receives (see
tests/tools/XInputRecorder.cpp for its lines and commands), and reads what it saw.

The program is found through $ZELTO_X_RECORDER, else beside the host executable
($ZELTO_HOST_BIN's folder)/tests/zelto-x-recorder, as the build places it.
"""

import os
import select
import subprocess
import time

from host_harness import test_tool


def recorder_binary():
    return test_tool("zelto-x-recorder", "ZELTO_X_RECORDER")


class XRecorder:
    PATIENCE = 20.0  # long enough for a sanitizer build on a busy machine

    def __init__(self):
        self.proc = subprocess.Popen([recorder_binary()], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, bufsize=0)
        self._buffer = b""
        line = self.read_line()
        if line != "ready":
            self.close()
            raise AssertionError(f"zelto-x-recorder did not start: {line!r}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def read_line(self, timeout=PATIENCE):
        """The next line with its time stamp, or None when none comes in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode()

    @staticmethod
    def split_time(line):
        """(line without its time stamp, nanoseconds or None)."""
        text, sep, stamp = line.partition(" t=")
        return text, int(stamp) if sep else None

    def command(self, name):
        """The event lines (without time stamps) printed before the answer, and the answer."""
        self.proc.stdin.write((name + "\n").encode())
        events = []
        while True:
            line = self.read_line()
            if line is None:
                raise AssertionError(f"zelto-x-recorder did not answer {name}")
            text, _ = self.split_time(line)
            if text.startswith(name):
                return events, text
            events.append(text)

    def answer(self, name):
        return self.command(name)[1]

    def wait_for(self, wanted, timeout=PATIENCE):
        """Reads event lines until `wanted` (a list of lines without time stamps) has been seen
        in that order, other lines in between allowed. Returns every line read; AssertionError
        with them when the sequence does not complete in time."""
        seen = []
        deadline = time.monotonic() + timeout
        at = 0
        while at < len(wanted):
            line = self.read_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                raise AssertionError(f"still waiting for {wanted[at:]!r}; saw {seen!r}")
            text, _ = self.split_time(line)
            seen.append(text)
            if text == wanted[at]:
                at += 1
        return seen

    def wait_until(self, name, expected, timeout=PATIENCE):
        """Asks `name` until it answers `expected`; AssertionError with the last answer if not."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.answer(name)
            if got == expected or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if got != expected:
            raise AssertionError(f"{name}: expected {expected!r}, still {got!r}")
