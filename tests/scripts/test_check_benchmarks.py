"""Checks of scripts/check-benchmarks.py: a benchmark script that cannot start is named with its
reason and fails the check; one that can passes, and none of them runs. Needs no build and no
services; scripts/test.sh runs it before the check itself."""

import importlib.machinery
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECKER = os.path.join(ROOT, "scripts", "check-benchmarks.py")

# The checker's file name is no module name: it is loaded from its path.
_loader = importlib.machinery.SourceFileLoader("check_benchmarks", CHECKER)
check_benchmarks = types.ModuleType(_loader.name)
check_benchmarks.__file__ = CHECKER
_loader.exec_module(check_benchmarks)

# A helper beside the scripts, as bench/tools and tests/e2e are to the real ones.
HELPER = "present = 1\n"

GUARD = '\n\nif __name__ == "__main__":\n    main()\n'


class OneScript(unittest.TestCase):
    def test_each_way_a_script_cannot_start_is_named(self):
        # (what, source, what the verdict says; None: the script passes)
        cases = [
            ("imports and offers main()",
             "from helper import present\n\n\ndef main():\n    pass" + GUARD, None),
            ("main() with defaulted arguments",
             "def main(rounds=3):\n    pass" + GUARD, None),
            ("a name its helper no longer has",
             "from helper import moved_away\n\n\ndef main():\n    pass" + GUARD,
             "ImportError: cannot import name 'moved_away' from 'helper'"),
            ("a helper that is gone",
             "import gone_helper\n\n\ndef main():\n    pass" + GUARD,
             "ModuleNotFoundError: No module named 'gone_helper'"),
            ("a syntax error", "def main(:\n    pass\n", "SyntaxError"),
            ("no main()", "def run():\n    pass" + GUARD, "defines no main()"),
            ("main() that wants arguments", "def main(argv):\n    pass" + GUARD,
             "its main() cannot be called without arguments"),
            ("a script that ends the process as it is imported",
             "import sys\nsys.exit(0)\n\n\ndef main():\n    pass\n",
             "the process ended while the script was imported (exit 0)"),
        ]
        folder = tempfile.mkdtemp(prefix="zelto-check-benchmarks-")
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "helper.py"), "w", encoding="utf-8") as f:
            f.write(HELPER)
        for number, (what, source, verdict) in enumerate(cases):
            with self.subTest(what):
                path = os.path.join(folder, f"case_{number}.py")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(source)
                why = check_benchmarks.check(path)
                if verdict is None:
                    self.assertIsNone(why)
                else:
                    self.assertIsNotNone(why)
                    self.assertIn(verdict, why)

    def test_a_script_is_imported_without_its_benchmark_running(self):
        folder = tempfile.mkdtemp(prefix="zelto-check-benchmarks-")
        self.addCleanup(shutil.rmtree, folder)
        ran = os.path.join(folder, "ran")
        path = os.path.join(folder, "bench_that_writes.py")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"def main():\n    open({ran!r}, 'w').close()" + GUARD)
        self.assertIsNone(check_benchmarks.check(path))
        self.assertFalse(os.path.exists(ran))


class TheRepositorysBenchmarks(unittest.TestCase):
    def test_a_planted_broken_import_fails_the_check_and_names_only_that_script(self):
        # A copy of the repository's benchmarks beside the end-to-end helpers they import, with
        # one of them importing a helper's name from the benchmark it used to live in.
        root = tempfile.mkdtemp(prefix="zelto-check-benchmarks-")
        self.addCleanup(shutil.rmtree, root)
        shutil.copytree(os.path.join(ROOT, "bench"), os.path.join(root, "bench"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        os.symlink(os.path.join(ROOT, "tests"), os.path.join(root, "tests"))
        planted = os.path.join(root, "bench", "screen_watchers.py")
        with open(planted, encoding="utf-8") as f:
            source = f.read()
        moved = "from display_measure import process_cpu  # noqa: E402\n"
        self.assertIn(moved, source)
        with open(planted, "w", encoding="utf-8") as f:
            f.write(source.replace(moved, "from display_stream import process_cpu  # noqa: E402\n"))

        done = subprocess.run([sys.executable, CHECKER, os.path.join(root, "bench")],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        broken = [line for line in done.stdout.splitlines() if "BROKEN" in line]
        self.assertEqual(len(broken), 1, done.stdout)
        self.assertIn("screen_watchers.py: ImportError: cannot import name 'process_cpu'",
                      broken[0])
        scripts = sorted(n for n in os.listdir(os.path.join(ROOT, "bench")) if n.endswith(".py"))
        passed = [line.split()[1] for line in done.stdout.splitlines() if line.split()[:1] == ["ok"]]
        self.assertEqual(passed, [n for n in scripts if n != "screen_watchers.py"])
        self.assertIn("1 of", done.stderr)

    def test_an_empty_folder_fails_the_check(self):
        folder = tempfile.mkdtemp(prefix="zelto-check-benchmarks-")
        self.addCleanup(shutil.rmtree, folder)
        done = subprocess.run([sys.executable, CHECKER, folder], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("no benchmark scripts", done.stderr)


if __name__ == "__main__":
    unittest.main()
