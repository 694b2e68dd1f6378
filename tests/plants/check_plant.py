#!/usr/bin/env python3
"""Compiles a planted source with the flags the build gives a library's own sources, and checks
the compiler's verdict: refused with a given message, or (--define) accepted once the plant is
put right. The flags come from the build's compile_commands.json, so the check sees exactly what
the build would.

Usage: check_plant.py BUILD_DIR LIBRARY PLANT [--expect MESSAGE] [--define NAME]"""

import argparse
import json
import os
import shlex
import subprocess
import sys


def library_command(build_dir, library):
    """The compile command of one of `library`'s sources, as a list."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    marker = "/" + library + ".dir/"
    for entry in entries:
        args = entry.get("arguments") or shlex.split(entry["command"])
        output = entry.get("output") or (args[args.index("-o") + 1] if "-o" in args else "")
        if marker in "/" + output:
            return args, entry["directory"]
    sys.exit(f"no source of {library} in {build_dir}/compile_commands.json")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("library")
    parser.add_argument("plant")
    parser.add_argument("--expect", help="the compiler must refuse the plant with this message")
    parser.add_argument("--define", help="compiled with this macro defined, the plant must pass")
    options = parser.parse_args()

    args, directory = library_command(options.build_dir, options.library)
    command = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-c"):
            skip = True
            continue
        command.append(arg)
    if options.define:
        command.append("-D" + options.define)
    command += ["-fsyntax-only", os.path.abspath(options.plant)]
    done = subprocess.run(command, cwd=directory, capture_output=True, text=True, timeout=300)
    said = done.stdout + done.stderr
    if options.expect:
        if done.returncode == 0:
            print(f"the plant {options.plant} compiled; the build should have refused it with "
                  f"\"{options.expect}\"")
            return 1
        if options.expect not in said:
            print(f"the plant {options.plant} was refused, but not with \"{options.expect}\":\n"
                  + said)
            return 1
        print(f"refused as it should be: {options.expect}")
        return 0
    if done.returncode != 0:
        print(f"the plant {options.plant} put right did not compile:\n" + said)
        return 1
    print("the plant put right compiles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
