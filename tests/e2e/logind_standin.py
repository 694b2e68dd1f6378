"""A logind stand-in on a private bus: a dbus-daemon of its own with python-dbusmock's logind
template on it. Point the host at it with DBUS_SYSTEM_BUS_ADDRESS = address."""

import os
import shutil
import subprocess
import tempfile
import time

from host_harness import stop_process

DAEMON = "/usr/bin/dbus-daemon"
PYTHON = "/usr/bin/python3"  # the system interpreter, which has the dbusmock package
DBUS_SEND = "/usr/bin/dbus-send"


def why_unavailable():
    """The reason the stand-in cannot run here, or None."""
    for tool in (DAEMON, PYTHON, DBUS_SEND):
        if not os.access(tool, os.X_OK):
            return f"{tool} is not installed"
    probe = subprocess.run([PYTHON, "-c", "import dbusmock"], capture_output=True)
    if probe.returncode != 0:
        return "python3-dbusmock is not installed"
    return None


class LogindStandIn:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zelto-logind-")
        self.address = "unix:path=" + os.path.join(self.dir, "bus")
        self.daemon = None
        self.mock = None

    def start(self):
        self.daemon = subprocess.Popen(
            [DAEMON, "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--nopidfile",
             "--address=" + self.address],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.mock = subprocess.Popen([PYTHON, "-m", "dbusmock", "--system", "--template", "logind"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.call("org.freedesktop.login1.Manager.ListSessions")
                return self
            except subprocess.CalledProcessError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError("the logind stand-in did not come up")
                time.sleep(0.05)

    def call(self, method, *args):
        return subprocess.run(
            [DBUS_SEND, "--bus=" + self.address, "--print-reply",
             "--dest=org.freedesktop.login1", "/org/freedesktop/login1", method, *args],
            capture_output=True, text=True, timeout=10, check=True).stdout

    def add_session(self, session_id, uid, user, locked):
        """Adds an active seat0 session of that user, its screen locked or not."""
        subprocess.run(
            [DBUS_SEND, "--bus=" + self.address, "--print-reply",
             "--dest=org.freedesktop.login1", "/org/freedesktop/login1",
             "org.freedesktop.DBus.Mock.AddSession", "string:" + session_id, "string:seat0",
             f"uint32:{uid}", "string:" + user, "boolean:true"],
            capture_output=True, text=True, timeout=10, check=True)
        subprocess.run(
            [DBUS_SEND, "--bus=" + self.address, "--print-reply",
             "--dest=org.freedesktop.login1", "/org/freedesktop/login1/session/" + session_id,
             "org.freedesktop.login1.Session.SetLockedHint", f"boolean:{str(locked).lower()}"],
            capture_output=True, text=True, timeout=10, check=True)

    def inhibitors(self):
        """The (what, who, why, mode) of every inhibitor held now."""
        out = self.call("org.freedesktop.login1.Manager.ListInhibitors")
        found = []
        for block in out.split("struct {")[1:]:
            texts = [line.strip()[len('string "'):-1] for line in block.splitlines()
                     if line.strip().startswith('string "')]
            found.append(tuple(texts[:4]))
        return found

    def stop(self):
        stop_process(self.mock)
        stop_process(self.daemon)
        shutil.rmtree(self.dir, ignore_errors=True)
