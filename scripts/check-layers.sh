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
#   scripts/check-layers.sh            the whole of host/ and kit/, and CMakeLists.txt's links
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


# A directive as the compiler reads it: `#` or its digraph `%:`, then the name.
DIRECTIVE = re.compile(r"^\s*(?:#|%:)\s*([A-Za-z_]\w*)\s*(.*)$", re.S)
# The directives that bring in another file's text.
INCLUDING = {"include", "include_next", "import", "embed"}
WRITTEN = re.compile(r'^(<([^<>]+)>|"([^"]+)")')
RAW_STRING = re.compile(r'(?:u8|[uUL])?R"([^()\\\s]{0,16})\(')


def directives(text):
    """The lines of `text` as the compiler's first phases leave them: line splices (a backslash
    ending a line) joined, each comment one space, a block comment's line ends inside the line
    it began on, strings and character literals read as such so a comment mark or quote inside
    them is no comment. Yields (line number of the line's first character that is no space or
    comment, the line as written with splices joined, the line as the compiler reads it)."""
    # Line splices first: a backslash, maybe blanks after it (which gcc allows), a line end.
    starts = []  # per character of the joined text, its line in the file
    joined = []
    line = 1
    i, n = 0, len(text)
    while i < n:
        if text[i] == "\\":
            j = i + 1
            while j < n and text[j] in " \t\r":
                j += 1
            if j < n and text[j] == "\n":
                line += 1
                i = j + 1
                continue
        joined.append(text[i])
        starts.append(line)
        if text[i] == "\n":
            line += 1
        i += 1
    text = "".join(joined)
    n = len(text)
    written, read, first = [], [], None
    i = 0

    def flush():
        nonlocal written, read, first
        out = (first, "".join(written).replace("\n", " "), "".join(read))
        written, read, first = [], [], None
        return out

    while i < n:
        c = text[i]
        if c == "\n":
            if first is not None:
                yield flush()
            written, read = [], []
            i += 1
            continue
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            written.append(text[i:end])
            read.append(" ")
            i = end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            written.append(text[i:end])
            read.append(" ")
            i = end
            continue
        if first is None and not c.isspace():
            first = starts[i]
        raw = RAW_STRING.match(text, i) if c in "uULR" and (
            i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) else None
        if raw:
            close = ")" + raw.group(1) + '"'
            end = text.find(close, raw.end())
            end = n if end < 0 else end + len(close)
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            # A literal ends at its closing quote or, unclosed, at the line's end; a quote
            # after a letter or digit is a digit separator (1'000) or follows a prefix (u8'x').
            end = i + 1
            while end < n and text[end] not in (c, "\n"):
                end += 2 if text[end] == "\\" else 1
            end = min(end + 1, n) if end < n and text[end] == c else min(end, n)
        else:
            end = i + 1
        written.append(text[i:end])
        read.append(text[i:end])
        i = end
    if first is not None:
        yield flush()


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
        text = f.read()
    for number, written, read in directives(text):
        m = DIRECTIVE.match(read)
        if not m or m.group(1) not in INCLUDING:
            continue
        shown = written.strip()
        w = WRITTEN.match(m.group(2))
        if m.group(1) != "include" or not w:
            out.append(f"{path}:{number}: {shown}  (an include the check cannot read)")
            continue
        why = verdict(path, w.group(1), w.group(2) or w.group(3))
        if why:
            out.append(f"{path}:{number}: {shown}  ({why})")


# The folders' CMake libraries state the order a second time, in their link lines: held to the
# table here. zelto_library (zelto_desktop for a desktop line) makes a folder's library of its
# sources but main.cpp, which is the executable's; it links exactly the folders its table line
# stands it on and those its files' `file` lines reach, no fewer (its headers would not find
# theirs) and no more (a link is an include allowed).
CMAKE_CALL = re.compile(r"^[ \t]*zelto_(library|desktop)[ \t]*\(([^)]*)\)", re.M)


def cmake_links(out):
    with open("CMakeLists.txt", encoding="utf-8") as f:
        text = f.read()
    calls = {}  # folder -> (kind, library name, [links], line)
    names = {}  # library name -> folder
    for m in CMAKE_CALL.finditer(text):
        words = " ".join(l.split("#", 1)[0] for l in m.group(2).splitlines()).split()
        line = text.count("\n", 0, m.start()) + 1
        kind = "desktop" if m.group(1) == "desktop" else "folder"
        if len(words) < 2:
            out.append(f"CMakeLists.txt:{line}: zelto_{m.group(1)} without a name and a folder")
            continue
        if words[0].startswith("${"):
            continue  # zelto_desktop's own call of zelto_library
        calls[words[1]] = (kind, words[0], words[2:], line)
        names[words[0]] = words[1]
    desktop_names = [calls[d][1] for d in DESKTOPS if d in calls]
    for folder in STANDS_ON:
        if folder not in calls:
            out.append(f"CMakeLists.txt:1: no zelto_library for {folder}, a folder of the layer "
                       "table")
    for folder, (kind, name, links, line) in sorted(calls.items(), key=lambda c: c[1][3]):
        call = f"zelto_{'desktop' if kind == 'desktop' else 'library'}({name} {folder} ...)"
        if folder not in STANDS_ON:
            out.append(f"CMakeLists.txt:{line}: {call}: {folder} is no folder of the layer order")
            continue
        want_kind = "desktop" if folder in DESKTOPS else "folder"
        if kind != want_kind:
            out.append(f"CMakeLists.txt:{line}: {call}: the layer table has a {want_kind} line "
                       f"for {folder}, made with zelto_"
                       f"{'desktop' if want_kind == 'desktop' else 'library'}")
        linked = set()
        for word in links:
            if word == "${zelto_desktops}":
                linked |= {names[n] for n in desktop_names}
            elif word in names:
                linked.add(names[word])
        wanted = set(STANDS_ON[folder])
        for path, reach in FILES.items():
            if os.path.dirname(path) == folder and os.path.basename(path) != "main.cpp":
                wanted |= set(reach)
        more, fewer = sorted(linked - wanted), sorted(wanted - linked)
        if more:
            out.append(f"CMakeLists.txt:{line}: {call} links {' '.join(more)}, which the layer "
                       f"table does not stand {folder} on")
        if fewer:
            out.append(f"CMakeLists.txt:{line}: {call} does not link {' '.join(fewer)}, which "
                       f"the layer table stands {folder} on")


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
if not args and os.path.exists("CMakeLists.txt"):
    cmake_links(out)
for line in out:
    print(line)
if out:
    print(f"{len(out)} include(s) or link(s) break the layers of docs/ARCHITECTURE.md §2",
          file=sys.stderr)
    sys.exit(1)
print(f"layers: {len(paths)} files, every include in its place")
EOF
