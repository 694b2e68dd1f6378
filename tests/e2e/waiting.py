"""Waiting in scenarios by condition, never by a fixed sleep.

    reply = eventually(lambda: client.take("stateUpdate"), message="no stateUpdate")
    stays_false(lambda: recorder.saw("ButtonPress"), QUIET_WINDOW)

`eventually` polls until the check returns something true (and returns it) or the deadline passes
(generous, for a loaded machine and a sanitizer build: a passing scenario never waits it out).
`stays_false` is for negative checks: call it after a positive sync point (the reply or event that
shows the work was done); it fails as soon as the unwanted thing shows up within the window.
"""

import time

PATIENCE = 20.0  # a sanitizer build on a busy machine
# How long a negative check watches after its sync point.
QUIET_WINDOW = 1.0


def eventually(check, timeout=PATIENCE, interval=0.02, message=None):
    """The first true value of check(); the last value (false) after `timeout` seconds, or
    AssertionError(message) then when a message is given."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            if message is not None:
                raise AssertionError(f"{message} (waited {timeout:g} s)")
            return value
        time.sleep(interval)


def stays_false(check, window=QUIET_WINDOW, interval=0.02, message=None):
    """Whether check() stayed false for `window` seconds; False as soon as it is true, or
    AssertionError(message) then when a message is given."""
    end = time.monotonic() + window
    while True:
        value = check()
        if value:
            if message is not None:
                raise AssertionError(f"{message}: {value!r}")
            return False
        if time.monotonic() > end:
            return True
        time.sleep(interval)
