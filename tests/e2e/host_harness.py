"""Starts the real zelto-host for a scenario and stops it again.

The host always listens on the session port 47900 (and its relay on 47901): nothing on its command
line chooses another. Scenarios therefore run one at a time, and a scenario refuses to start while
something else holds the port, rather than talk to a stranger.

A host under test paints the screen, writes the clipboard and plays sound, so it starts only on
what a test run made for itself: a network namespace of its own (scripts/test.sh, or
`unshare --net` by hand), and the X server and sound server of scripts/services.sh (or ones the
scenario passes in `env`), never the desktop of the person running the tests.
"""

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from waiting import PATIENCE
from zelto_client import DEFAULT_PORT, ZeltoClient, device_info

START_TIMEOUT = 30.0  # a Debug build with sanitizers starts slowly on a busy machine
# A sanitized host's leak check at exit stops the process while it scans the heap: seconds on a
# busy machine. What a stop that hangs looks like is no different at 30 s.
STOP_TIMEOUT = 30.0


def host_binary():
    """$ZELTO_HOST_BIN; scenarios skip when it is not set."""
    path = os.environ.get("ZELTO_HOST_BIN", "")
    if not path:
        raise unittest.SkipTest("ZELTO_HOST_BIN is not set")
    if not os.access(path, os.X_OK):
        raise AssertionError(f"ZELTO_HOST_BIN={path} is not an executable")
    return path


def test_tool(name, variable):
    """A helper program of the tests (tests/tools): $<variable>, or the one built beside the host;
    the scenario skips when there is none."""
    path = os.environ.get(variable, "")
    if not path:
        host = os.environ.get("ZELTO_HOST_BIN", "")
        if host:
            path = os.path.join(os.path.dirname(host), "tests", name)
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest(f"{name} is not built (set {variable})")
    return path


def port_is_free(port):
    """Whether a listener could bind the port on every address, as the host does."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        try:
            s.bind(("::", port))
        except OSError:
            return False
    return True


def port_holders(port):
    """What holds `port` on this namespace's loopback, one line per socket (state, addresses and
    the owning process where `ss` can tell), for a message."""
    try:
        out = subprocess.run(["ss", "-tanpH", f"sport = :{port}"], capture_output=True,
                             text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError) as e:
        return f"(ss could not tell: {e})"
    return out or "(no socket of this namespace: only another run's could hold it)"


def reaches_itself(sock):
    """Whether a connected socket is connected to itself: the kernel gave it the port it dialled
    as its own end (nothing listened there and the port lies in the ephemeral range)."""
    return sock.getsockname() == sock.getpeername()


def answers_on(port):
    """Whether something listens on `port` of the loopback."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0) as s:
            return not reaches_itself(s)
    except OSError:
        return False


def private_surroundings_problem(env):
    """Why a host with environment `env` would reach the machine's own network, desktop or sound
    server, or None when it would not."""
    # A namespace of the run's own has loopback alone.
    others = sorted(name for _, name in socket.if_nameindex() if name != "lo")
    if others:
        return (f"this network namespace has {', '.join(others)}: run the scenarios through "
                "scripts/test.sh or inside `unshare --net` with loopback up")
    display = env.get("DISPLAY", "")
    if display and display == os.environ.get("DISPLAY") and \
            display != os.environ.get("ZELTO_PRIVATE_DISPLAY"):
        return (f"DISPLAY={display} is not an X server of the test run's own; start one with "
                "services_start_x (scripts/services.sh) or clear DISPLAY")
    pulse = env.get("PULSE_RUNTIME_PATH")
    if "PULSE_SERVER" not in env and (not pulse or pulse != os.environ.get("ZELTO_PRIVATE_PULSE")):
        return ("no sound server of the test run's own; start one with services_start_pulse "
                "(scripts/services.sh)")
    return None


class HostProcess:
    """One zelto-host process with a private HOME and data folder.

    `home` may be reused across two processes to test what survives a restart; `env` adds to or
    replaces variables of the host's environment (None removes one); `binary` runs another build
    of the host than $ZELTO_HOST_BIN; `descriptor_limit` starts it under that RLIMIT_NOFILE, soft
    and hard, as under `ulimit -n`.
    """

    def __init__(self, pin="123456", home=None, args=None, env=None, binary=None,
                 descriptor_limit=None):
        self.binary = binary or host_binary()
        self.descriptor_limit = descriptor_limit
        self._own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="zelto-e2e-home-")
        self.data_home = os.path.join(self.home, "data")
        os.makedirs(self.data_home, mode=0o700, exist_ok=True)
        if args is None:
            args = []
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.pin = pin
        # The fixed PIN travels in the environment, where only the owner can read it.
        if pin is not None and "ZELTO_PIN" not in self.extra_env:
            self.extra_env["ZELTO_PIN"] = pin
        self.proc = None
        self._stderr_path = os.path.join(self.home, f"stderr-{time.monotonic_ns()}.txt")
        self._stderr = None

    def paired_client(self, case, name):
        """A client paired with this host by its PIN as the device `name`, closed when the test
        `case` ends."""
        client = ZeltoClient()
        case.addCleanup(client.close)
        client.pair(device_info(name=name), self.pin)
        return client

    @property
    def data_dir(self):
        return os.path.join(self.data_home, "ZeltoHost")

    def environment(self):
        """The host's environment: a private HOME, data, configuration and runtime folder (so a
        host of another run on this machine is never taken for this one's running instance),
        then `env`."""
        env = dict(os.environ)
        env["HOME"] = self.home
        env["XDG_DATA_HOME"] = self.data_home
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        env["XDG_CACHE_HOME"] = os.path.join(self.home, ".cache")
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env["XDG_RUNTIME_DIR"] = runtime
        env.update(self.extra_env)
        # The sanitized host's libraries stay loaded to its exit, so its leak check can name each
        # (the test command sets it; see tests/tools/KeepLibrariesLoadedShim.cpp).
        preload = os.environ.get("ZELTO_HOST_PRELOAD")
        if preload and self.binary == os.environ.get("ZELTO_HOST_BIN"):
            env["LD_PRELOAD"] = " ".join(p for p in (preload, env.get("LD_PRELOAD")) if p)
        env = {k: v for k, v in env.items() if v is not None}
        problem = private_surroundings_problem(env)
        if problem:
            raise AssertionError(f"zelto-host not started: {problem}")
        return env

    def start(self):
        if not port_is_free(DEFAULT_PORT):
            raise AssertionError(
                f"port {DEFAULT_PORT} is busy before the host starts: another zelto-host (or a "
                "parallel test run) holds it; these scenarios need the port to themselves:\n"
                f"{port_holders(DEFAULT_PORT)}")
        env = self.environment()
        self._stderr = open(self._stderr_path, "wb")
        limit = self.descriptor_limit
        self.proc = subprocess.Popen(
            [self.binary, *self.args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self._stderr, env=env, cwd=self.home,
            preexec_fn=None if limit is None else
            lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"zelto-host exited with {self.proc.returncode} before "
                                     f"listening:\n{self.stderr_text()}")
            if answers_on(DEFAULT_PORT):
                return self
            if time.monotonic() > deadline:
                self.kill()
                raise AssertionError(f"zelto-host did not listen on {DEFAULT_PORT} within "
                                     f"{START_TIMEOUT:.0f} s:\n{self.stderr_text()}")
            time.sleep(0.05)

    def start_again(self, env=None, timeout=30.0):
        """Starts the executable a second time in this host's environment (plus `env`), as a person
        starting it again would; (exit status, standard error). A status of 0 with "already
        running" shows that the running host answered within the wait a second start gives it."""
        environment = self.environment()
        environment.update(env or {})
        done = subprocess.run([self.binary], env=environment, cwd=self.home,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
        return done.returncode, done.stderr

    def send_signal(self, signum):
        self.proc.send_signal(signum)

    def wait(self, timeout=STOP_TIMEOUT):
        """The exit status; AssertionError (after killing it) when the host does not exit."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"zelto-host did not exit within {timeout:.0f} s:\n"
                                 f"{self.stderr_text()}") from None

    def stop(self, signum=signal.SIGTERM, timeout=STOP_TIMEOUT):
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        self.send_signal(signum)
        return self.wait(timeout)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def log_matching(self, pattern, timeout=PATIENCE):
        """The host's standard error once the regular expression `pattern` is found in it. A line
        is written on the host's own threads, often just after the answer that a test waits for,
        so a test that reads the log at once can miss it; AssertionError with the log when it is
        not there within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.stderr_text()
            if re.search(pattern, text):
                return text
            if time.monotonic() > deadline or (self.proc is not None
                                                and self.proc.poll() is not None):
                text = self.stderr_text()  # all an ended host wrote
                if re.search(pattern, text):
                    return text
                raise AssertionError(f"the host's log did not show {pattern!r} within "
                                     f"{timeout:g} s:\n{text}")
            time.sleep(0.05)

    def stderr_text(self):
        if self._stderr is not None:
            self._stderr.flush()
        try:
            with open(self._stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def cleanup(self):
        """Kills the host if it still runs and removes a HOME this object made."""
        self.kill()
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


def stop_process(proc):
    """Ends a helper process a scenario started (None or one already gone is fine): SIGTERM, then
    SIGKILL when it is still there after 10 s."""
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def expected_identity():
    """What the host should announce about this machine: (name, model, osVersion)."""
    def env_value(path, key):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            return None
        import shlex
        value = None
        for line in lines:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            k, v = line.split("=", 1)
            if k.strip() == key:
                try:
                    parts = shlex.split(v.strip())
                    value = parts[0] if parts else ""
                except ValueError:
                    value = v.strip()
        return value

    name = env_value("/etc/machine-info", "PRETTY_HOSTNAME") or socket.gethostname() or "Linux computer"
    try:
        with open("/sys/class/dmi/id/product_name", encoding="utf-8", errors="replace") as f:
            model = f.read().strip() or "Linux computer"
    except OSError:
        model = "Linux computer"
    if os.path.exists("/etc/os-release"):
        os_version = env_value("/etc/os-release", "PRETTY_NAME")
    else:
        os_version = env_value("/usr/lib/os-release", "PRETTY_NAME")
    return name, model, os_version or "Linux"
