#!/usr/bin/env python3
"""Checks that every whole-system benchmark script can still start, without running one.

    scripts/check-benchmarks.py [FOLDER]    (default: the repository's bench/)

Each FOLDER/*.py is imported in a Python process of its own, from its own folder as
scripts/bench.sh runs it, under a name other than "__main__" (so its benchmark does not run),
and must then offer a main() that can be called without arguments, as running the script does.
A script whose import fails (a helper that moved, a name no longer there, a syntax error), that
ends the process while it is imported, or that has no such main() is named with the reason, and
the check fails. A benchmark otherwise breaks unseen: nothing but scripts/bench.sh runs it.
"""

import os
import subprocess
import sys

# Run in the script's own process: the import, then what running the script would call.
LOADER = r"""
import importlib.machinery
import inspect
import sys
import types

path = sys.argv[1]
sys.argv = [path]
loader = importlib.machinery.SourceFileLoader("benchmark_under_check", path)
module = types.ModuleType(loader.name)
module.__file__ = path
loader.exec_module(module)
main = getattr(module, "main", None)
if not callable(main):
    raise SystemExit("defines no main()")
try:
    inspect.signature(main).bind()
except TypeError:
    raise SystemExit("its main() cannot be called without arguments")
print("benchmark imported")
"""

# Only a guard against a script that runs its benchmark when imported: an import takes a second.
IMPORT_LIMIT_SECONDS = 300


def check(path):
    """None when the script imports and offers main(), else why not (one line)."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    try:
        done = subprocess.run([sys.executable, "-c", LOADER, os.path.abspath(path)],
                              cwd=os.path.dirname(os.path.abspath(path)), env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=IMPORT_LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        return f"its import had not ended after {IMPORT_LIMIT_SECONDS} s (does it run at import?)"
    if done.returncode == 0 and done.stdout.rstrip().endswith("benchmark imported"):
        return None
    lines = [line for line in done.stderr.splitlines() if line.strip()]
    if lines:
        return lines[-1].strip()
    return f"the process ended while the script was imported (exit {done.returncode})"


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folder = argv[1] if len(argv) > 1 else os.path.join(root, "bench")
    scripts = sorted(name for name in os.listdir(folder) if name.endswith(".py"))
    if not scripts:
        print(f"check-benchmarks: no benchmark scripts in {folder}", file=sys.stderr)
        return 1
    broken = 0
    for name in scripts:
        why = check(os.path.join(folder, name))
        if why is None:
            print(f"  ok      {name}")
        else:
            broken += 1
            print(f"  BROKEN  {name}: {why}")
    if broken:
        print(f"check-benchmarks: {broken} of {len(scripts)} benchmark scripts cannot start",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
