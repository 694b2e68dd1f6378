#!/usr/bin/env bash
# Reads every #include line of every file under host/ and kit/ against the layer table of
# docs/ARCHITECTURE.md §2 (the block after its "layer table" marker): a folder includes only its
# own headers and those of the folders below it, a few named files reach further, and each
# library outside the tree is included only where the table says. Prints each offending line as
# file:line: the include, and why; exits 1 if there is any.
#
# The linker cannot enforce this: static libraries link whatever order their references take, and
# a header-only upward include never reaches it. This check does, before anything is built.
#
#   scripts/check-layers.sh            the whole of host/ and kit/
#   scripts/check-layers.sh FILE...    only the named files (paths from the repository root)
#   scripts/check-layers.sh --root DIR  another tree laid out as the repository (the script's tests)
#   scripts/check-layers.sh --table    the table as read, as JSON (the script's tests)
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'EOF'
import fnmatch
import json
import os
import re
import sys

PLAN = os.path.abspath("docs/ARCHITECTURE.md")
MARKER = "<!-- layer table: read by scripts/check-layers.sh -->"


def read_table():
    """The table's entries: (kind, words) per entry, a line starting with white space continuing
    the one before it."""
    with open(PLAN, encoding="utf-8") as f:
        text = f.read()
    at = text.find(MARKER)
    if at < 0:
        sys.exit(f"{PLAN}: no line {MARKER}")
    block = text[at + len(MARKER):].split("```", 2)[1]
    entries = []
    for line in block.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if line[0].isspace():
            if not entries:
                sys.exit(f"{PLAN}: the layer table starts with a continued line")
            entries[-1] += " " + line.strip()
        else:
            entries.append(line.strip())
    return entries


STANDS_ON = {}  # folder -> the folders directly below it
DESKTOPS = []   # the desktop families' folders
FILES = {}      # file -> the folders it reaches besides its own folder's
LIBRARIES = []  # (name, [patterns], [who])
for entry in read_table():
    kind, _, rest = entry.partition(" ")
    words = rest.split()
    if kind in ("folder", "desktop"):
        STANDS_ON[words[0]] = words[1:]
        if kind == "desktop":
            DESKTOPS.append(words[0])
    elif kind == "file":
        FILES[words[0]] = words[1:]
    elif kind == "library":
        what, bar, who = rest.partition("|")
        if not bar:
            sys.exit(f"{PLAN}: library line without '|': {entry}")
        what = what.split()
        first = next(i for i, w in enumerate(what) if w[0] in "<\"")
        LIBRARIES.append((" ".join(what[:first]), what[first:], who.split()))
    else:
        sys.exit(f"{PLAN}: unknown kind of layer table line: {entry}")
for path, reach in FILES.items():
    FILES[path] = [d for r in reach for d in (DESKTOPS if r == "every-desktop" else [r])]
for lower in [d for folders in list(STANDS_ON.values()) + list(FILES.values()) for d in folders]:
    if lower not in STANDS_ON:
        sys.exit(f"{PLAN}: the layer table names {lower}, which it does not list as a folder")


def below(folder, seen):
    for lower in STANDS_ON[folder]:
        if lower not in seen:
            seen.add(lower)
            below(lower, seen)
    return seen


REACH = {folder: below(folder, set()) | {folder} for folder in STANDS_ON}


def reach_of(path):
    reach = set(REACH[os.path.dirname(path)])
    for extra in FILES.get(path, []):
        reach |= REACH[extra]
    return reach


def library_of(written):
    """The first library whose pattern matches the include as written (<...> or "...")."""
    for name, patterns, who in LIBRARIES:
        if any(fnmatch.fnmatchcase(written, p) for p in patterns):
            return name, who
    return None, None


def may_use(path, who):
    return any(path.startswith(w) if w.endswith("/") else path == w for w in who)


INCLUDE = re.compile(r"^\s*#\s*(include|include_next|import)\b\s*(.*)$")
WRITTEN = re.compile(r'^(<([^<>]+)>|"([^"]+)")')


def verdict(path, written, name):
    """Why `path` may not include `written` (the name between its marks), or None."""
    folder = os.path.dirname(path)
    if name.startswith(("host/", "kit/")):
        target = os.path.dirname(name)
        if target not in STANDS_ON:
            return f"{target} is no folder of the layer order"
        if target not in reach_of(path):
            return f"{folder} may not include {target} (upward or sideways)"
        return None
    library, who = library_of(written)
    if library is None:
        if written.startswith('"'):
            return "a quoted include not written from the repository root"
        return "a library the layer table of docs/ARCHITECTURE.md §2 does not name"
    if not may_use(path, who):
        return f"{library} outside {' '.join(who) or 'nowhere'}"
    return None


def check(path, out):
    folder = os.path.dirname(path)
    if folder not in STANDS_ON:
        out.append(f"{path}:1: folder {folder} is not in the layer order "
                   "(the layer table of docs/ARCHITECTURE.md §2)")
        return
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            text = line.strip()
            w = WRITTEN.match(m.group(2))
            if m.group(1) != "include" or not w:
                out.append(f"{path}:{number}: {text}  (an include the check cannot read)")
                continue
            why = verdict(path, w.group(1), w.group(2) or w.group(3))
            if why:
                out.append(f"{path}:{number}: {text}  ({why})")


def sources():
    # Every file, whatever its name ends in: an include in a .hpp or .inl counts as much.
    for top in ("host", "kit"):
        for root, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(files):
                yield os.path.join(root, name)


args = sys.argv[1:]
if args[:1] == ["--table"]:
    print(json.dumps({"folders": STANDS_ON, "desktops": DESKTOPS, "files": FILES,
                      "libraries": [{"name": n, "patterns": p, "who": w}
                                    for n, p, w in LIBRARIES]}, indent=1))
    sys.exit(0)
if args[:1] == ["--root"]:
    os.chdir(args[1])
    args = args[2:]
paths = args or list(sources())
out = []
for path in paths:
    check(os.path.normpath(path), out)
for line in out:
    print(line)
if out:
    print(f"{len(out)} include(s) break the layers of docs/ARCHITECTURE.md §2", file=sys.stderr)
    sys.exit(1)
print(f"layers: {len(paths)} files, every include in its place")
EOF
