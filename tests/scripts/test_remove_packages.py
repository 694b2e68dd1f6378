"""Checks of the README's remove step (scripts/remove-packages.sh) and of what scripts/deps.sh
lists for it: only packages the host's install added are removed, and nothing when the list names
none. apt-get, dpkg-query and sudo are stand-ins on PATH over a small package state kept in a file
(the real ones would change this machine); each case runs in a tree of its own holding copies of
the two scripts. Needs no build."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The stand-ins. The state file holds one installed package a line; PULLS holds "package
# dependency" lines (what apt brings with a package it installs), NEEDS "package user" lines (a
# package that goes when the one it needs is removed). Every call of apt-get is recorded.
FAKE_APT_GET = """\
#!/usr/bin/env python3
import os, sys
args = sys.argv[1:]
with open(os.environ["FAKE_CALLS"], "a") as f:
    f.write(" ".join(args) + "\\n")
state_path = os.environ["FAKE_STATE"]
state = set(open(state_path).read().split())
def pairs(name):
    path = os.environ.get(name)
    return [l.split() for l in open(path).read().splitlines() if l.strip()] if path else []
names = [a for i, a in enumerate(args) if not a.startswith("-") and args[i - 1] != "-o"
         and a not in ("install", "remove", "update")]
if "install" in args:
    for n in names:
        state |= {n} | {d for p, d in pairs("FAKE_PULLS") if p == n}
elif "remove" in args:
    gone = set(names)
    gone |= {u for p, u in pairs("FAKE_NEEDS") if p in gone}
    if "-s" in args:
        for n in sorted(gone & state):
            print(f"Remv {n} [1.0]")
        sys.exit(0)
    state -= gone
else:
    sys.exit(0)
open(state_path, "w").write("".join(n + "\\n" for n in sorted(state)))
"""

FAKE_DPKG_QUERY = """\
#!/usr/bin/env python3
import os, sys
state = set(open(os.environ["FAKE_STATE"]).read().split())
form = next(a[3:] for a in sys.argv[1:] if a.startswith("-f="))
names = [a for a in sys.argv[1:] if not a.startswith("-")]
for n in (names or sorted(state)):
    if n in state:
        print(form.replace("${Package}", n).replace("${Status}", "install ok installed")
              .replace("${db:Status-Abbrev}", "ii ").replace("\\\\n", "\\n"), end="")
sys.exit(1 if any(n not in state for n in names) else 0)
"""

FAKE_SUDO = """\
#!/bin/sh
exec "$@"
"""


def readme_remove_command():
    """The command the README's "Remove it" step gives, as a person would paste it."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    step = text[text.index("- Remove it"):]
    return re.search(r"^      (\S.*)$", step, re.MULTILINE).group(1)


def host_packages():
    """The package names scripts/deps.sh installs for the host."""
    return subprocess.run(
        ["bash", "-c", 'source <(sed -n "/^host_packages=(/,/^)/p" scripts/deps.sh) && '
                       'printf "%s\\n" "${host_packages[@]}"'],
        cwd=ROOT, capture_output=True, text=True, check=True).stdout.split()


class Packages(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="zelto-remove-")
        self.addCleanup(shutil.rmtree, self.tree)
        os.makedirs(os.path.join(self.tree, "scripts"))
        os.makedirs(os.path.join(self.tree, "build"))
        for script in ("deps.sh", "remove-packages.sh"):
            shutil.copy(os.path.join(ROOT, "scripts", script), os.path.join(self.tree, "scripts"))
        fakes = os.path.join(self.tree, "fakes")
        os.makedirs(fakes)
        for name, text in (("apt-get", FAKE_APT_GET), ("dpkg-query", FAKE_DPKG_QUERY),
                           ("sudo", FAKE_SUDO)):
            path = os.path.join(fakes, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.files = {name: os.path.join(self.tree, name)
                      for name in ("state", "calls", "pulls", "needs")}
        for path in self.files.values():
            open(path, "w").close()
        self.env = dict(os.environ, PATH=fakes + os.pathsep + os.environ["PATH"],
                        FAKE_STATE=self.files["state"], FAKE_CALLS=self.files["calls"],
                        FAKE_PULLS=self.files["pulls"], FAKE_NEEDS=self.files["needs"])

    def write(self, name, lines):
        with open(self.files[name] if name in self.files else os.path.join(self.tree, name),
                  "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def read(self, name):
        with open(self.files[name] if name in self.files else os.path.join(self.tree, name)) as f:
            return f.read().split("\n")[:-1]

    def run_in_tree(self, command):
        return subprocess.run(["bash", "-c", command], cwd=self.tree, env=self.env,
                              capture_output=True, text=True, timeout=60)

    def test_the_readmes_step_removes_nothing_when_the_list_names_nothing_installed(self):
        # Packages this computer no longer needs, which an autoremove would take.
        leftovers = ["libc++1-14", "libc++abi1-14", "libunwind-14"]
        for what, listed in (("an empty list", []), ("a blank line", [""]),
                             ("packages already removed", ["cmake", "libyuv0"]), ("no list", None)):
            with self.subTest(what):
                self.write("state", ["bash"] + leftovers)
                self.write("calls", [])
                list_path = os.path.join(self.tree, "build", "deps-installed.txt")
                if listed is None:
                    if os.path.exists(list_path):
                        os.remove(list_path)
                else:
                    self.write("build/deps-installed.txt", listed)
                done = self.run_in_tree(readme_remove_command())
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.read("calls"), [], "apt-get was never called")
                self.assertEqual(self.read("state"), ["bash"] + leftovers)
                self.assertIn("nothing to remove", done.stdout)

    def test_what_the_install_added_is_listed_and_removed_again_and_nothing_else(self):
        # Every host package present but two; apt brings a dependency with each of those.
        before = sorted(set(host_packages()) - {"cmake", "libyuv-dev"} | {"libc++1-14"})
        self.write("state", before)
        self.write("pulls", ["cmake cmake-data", "libyuv-dev libyuv0"])
        self.write("build/deps-installed.txt", [])
        installed = self.run_in_tree("scripts/deps.sh")
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.assertEqual(sorted(self.read("build/deps-installed.txt")),
                         ["cmake", "cmake-data", "libyuv-dev", "libyuv0"])
        self.assertEqual(self.run_in_tree("scripts/deps.sh").stdout, "", "nothing missing now")

        self.write("calls", [])
        removed = self.run_in_tree(readme_remove_command())
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual(self.read("calls"), ["-s remove cmake cmake-data libyuv-dev libyuv0",
                                              "remove cmake cmake-data libyuv-dev libyuv0"])
        self.assertEqual(sorted(self.read("state")), before)

    def test_a_package_of_the_persons_own_that_needs_one_keeps_them_all(self):
        self.write("state", ["cmake", "cmake-data", "my-tool", "libc++1-14"])
        self.write("needs", ["cmake-data my-tool"])
        self.write("build/deps-installed.txt", ["cmake", "cmake-data"])
        done = self.run_in_tree(readme_remove_command())
        self.assertEqual(done.returncode, 1)
        self.assertIn("nothing removed", done.stderr)
        self.assertIn("  my-tool", done.stderr)
        self.assertEqual(self.read("calls"), ["-s remove cmake cmake-data"])
        self.assertEqual(sorted(self.read("state")), ["cmake", "cmake-data", "libc++1-14", "my-tool"])


if __name__ == "__main__":
    unittest.main()
