"""Runs end-to-end scenarios like `python3 -m unittest`, and logs every skip with its reason.

    python3 run.py                       # every test_*.py here
    python3 run.py test_files test_relay # these modules (or Class / test names, as unittest takes)
    python3 run.py --without=test_hardening.AcceptLoop  # every scenario but those under this name
    python3 run.py --desktop=gnome       # every test_gnome_*.py (inside scripts/with-own-gnome.sh)
    python3 run.py --desktop=sway        # every test_sway_*.py (inside scripts/with-own-sway.sh)
    python3 run.py --desktop=kde         # every test_kde_*.py (inside scripts/with-own-kwin.sh)

The scenarios of a Wayland desktop, test_gnome_*.py, test_kde_*.py and test_sway_*.py, need a
compositor of their own: a run without names or --desktop=... leaves them out, so an X11 run
neither runs nor skips them.

With $ZELTO_SKIP_LOG set, each skip is appended there as one JSON object a line
({"id": "e2e:<test id>", "reason": ...}); scripts/skips.py checks them against the expected ones.
"""

import json
import os
import sys
import unittest


class SkipLoggingResult(unittest.TextTestResult):
    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        path = os.environ.get("ZELTO_SKIP_LOG")
        if path:
            with open(path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"id": f"e2e:{test.id()}", "reason": reason}) + "\n")


def tests_of(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from tests_of(item)
        else:
            yield item


def main(args):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    without = [a.split("=", 1)[1] for a in args if a.startswith("--without=")]
    desktops = {"gnome", "kde", "sway"}
    desktop = next((a.split("=", 1)[1] for a in args if a.startswith("--desktop=")), None)
    if desktop is not None and desktop not in desktops:
        print(f"run.py: no desktop {desktop}; there are {sorted(desktops)}", file=sys.stderr)
        return 2
    names = [a for a in args if not a.startswith("--without=") and not a.startswith("--desktop=")]
    loader = unittest.TestLoader()
    if names:
        suite = loader.loadTestsFromNames(names)
    elif desktop:
        suite = loader.discover(here, pattern=f"test_{desktop}_*.py", top_level_dir=here)
    else:
        suite = unittest.TestSuite(
            module for module in loader.discover(here, pattern="test_*.py", top_level_dir=here)
            if not any(t.id().startswith(tuple(f"test_{d}_" for d in desktops))
                       for t in tests_of(module)))
    if without:
        # A module that failed to import shows as a test of its own and is never left out.
        kept = [t for t in tests_of(suite)
                if not any(t.id() == w or t.id().startswith(w + ".") for w in without)]
        if len(kept) == suite.countTestCases():
            print(f"run.py: nothing matches {without}", file=sys.stderr)
            return 2
        suite = unittest.TestSuite(kept)
    runner = unittest.TextTestRunner(verbosity=2, resultclass=SkipLoggingResult)
    result = runner.run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
