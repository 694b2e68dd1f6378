#!/usr/bin/env python3
"""The list of what a test run skipped and why, checked against tests/expected-skips.txt.

    scripts/skips.py --expected tests/expected-skips.txt --gtest-xml DIR --unittest-log FILE

Reads the XML reports the test programs wrote (GTEST_OUTPUT=xml:DIR/, one file per program) and
the skip log of the end-to-end runner (tests/e2e/run.py, one JSON object a line), prints every
skip with its reason, and fails when one is not listed in the expected file: a skip nobody agreed
to is a test that did not run.

A test's name is "<build>/<program>:<Suite>.<Test>" for a test program (the folder of its report
and the report's name, e.g. "ci/test_host_base:HostSupportPathsTest.AFileThisUserMayNotReadIsSetAside")
and "e2e:<module>.<Class>.<test>" for a scenario. Each line of the expected
file is a shell-style pattern for such names, white space, and the reason it may skip; "#" starts
a comment line.
"""

import argparse
import fnmatch
import glob
import json
import os
import sys
import xml.etree.ElementTree as ElementTree


def expected_skips(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 1)
            if len(parts) < 2:
                sys.exit(f"{path}:{number}: a pattern without its reason")
            entries.append((parts[0], parts[1]))
    return entries


def gtest_skips(folder):
    for report in sorted(glob.glob(os.path.join(folder, "*.xml"))):
        program = os.path.basename(os.path.normpath(folder)) + "/" + \
            os.path.splitext(os.path.basename(report))[0]
        try:
            root = ElementTree.parse(report).getroot()
        except ElementTree.ParseError as e:
            sys.exit(f"{report}: unreadable test report ({e})")
        for case in root.iter("testcase"):
            skipped = case.find("skipped")
            if case.get("result") != "skipped" and skipped is None:
                continue
            reason = (skipped.get("message") if skipped is not None else "") or ""
            # gtest puts the file and line before the message.
            reason = reason.split("\n", 1)[-1].strip() if "\n" in reason else reason.strip()
            yield f"{program}:{case.get('classname')}.{case.get('name')}", reason


def unittest_skips(path):
    if not path or not os.path.exists(path):
        return
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                entry = json.loads(line)
                yield entry["id"], entry["reason"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expected", required=True)
    parser.add_argument("--gtest-xml", action="append", default=[])
    parser.add_argument("--unittest-log", action="append", default=[])
    args = parser.parse_args()

    allowed = expected_skips(args.expected)
    skips = []
    for folder in args.gtest_xml:
        skips.extend(gtest_skips(folder))
    for log in args.unittest_log:
        skips.extend(unittest_skips(log))

    unexpected = []
    print(f"== skipped: {len(skips)}")
    for name, reason in skips:
        match = next((why for pattern, why in allowed if fnmatch.fnmatchcase(name, pattern)), None)
        if match is None:
            unexpected.append(name)
            print(f"  UNEXPECTED {name}: {reason}")
        else:
            print(f"  {name}: {reason}\n      (expected: {match})")
    if unexpected:
        print(f"{len(unexpected)} skip(s) not listed in {args.expected}; make the test run here, "
              "or list it there with a reason no test machine can change")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
