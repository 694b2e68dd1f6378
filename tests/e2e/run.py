"""Runs end-to-end scenarios like `python3 -m unittest`, and logs every skip with its reason.

    python3 run.py                       # every test_*.py here
    python3 run.py test_files test_relay # these modules (or Class / test names, as unittest takes)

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


def main(names):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    loader = unittest.TestLoader()
    if names:
        suite = loader.loadTestsFromNames(names)
    else:
        suite = loader.discover(here, pattern="test_*.py", top_level_dir=here)
    runner = unittest.TextTestRunner(verbosity=2, resultclass=SkipLoggingResult)
    result = runner.run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
