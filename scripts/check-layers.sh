#!/usr/bin/env bash
# Reads every #include line of host/ and kit/ against the layer order of docs/ARCHITECTURE.md §2
# and its rules on who may include what: a folder includes only its own headers and those of the
# folders below it; the desktop families (host/platform/{linux,x11,wayland,gnome,kde,wlroots}) are
# seen only from the platform layer and from host/app; system libraries only where the plan says.
# Prints each offending line as file:line: the include, and why; exits 1 if there is any.
#
# The linker cannot enforce this: static libraries link whatever order their references take, and
# a header-only upward include never reaches it. This check does, before anything is built.
#
#   scripts/check-layers.sh            the whole of host/ and kit/
#   scripts/check-layers.sh FILE...    only the named files (paths from the repository root)
#   scripts/check-layers.sh --root DIR  another tree laid out as the repository (the script's tests)
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'EOF'
import os
import re
import sys

# Each folder and the folders directly below it that it stands on (a folder may include its own
# headers and those of every folder it stands on, directly or through others). The same order as
# the libraries' lines in CMakeLists.txt; a new folder is added here and to the plan's tree.
STANDS_ON = {
    "kit/base": [],
    "kit/json": ["kit/base"],
    "kit/models": ["kit/json"],
    "kit/protocol": ["kit/models"],
    "kit/auth": ["kit/base"],
    "host/base": ["kit/protocol", "kit/auth"],
    "host/platform": ["host/base"],
    "host/platform/linux": ["host/platform"],
    "host/platform/x11": ["host/platform/linux"],
    "host/platform/wayland": ["host/platform/x11"],
    "host/platform/gnome": ["host/platform/wayland"],
    "host/platform/kde": ["host/platform/wayland"],
    "host/platform/wlroots": ["host/platform/wayland"],
    "host/media": ["host/platform"],
    "host/agents": ["host/platform"],
    "host/services/relay": ["host/platform"],
    "host/services/files": ["host/platform"],
    "host/services/system": ["host/platform"],
    "host/services/scan": ["host/services/relay"],
    "host/services": ["host/services/scan", "host/services/files", "host/services/system"],
    "host/runtime": ["host/media", "host/agents", "host/services"],
    "host/app": ["host/runtime", "host/platform/gnome", "host/platform/kde",
                 "host/platform/wlroots"],
    "host/app/qt": ["host/app"],
}
# The program's entry point sits on top of everything, the Qt application included.
EXTRA = {"host/app/main.cpp": ["host/app/qt"]}


def below(folder, seen=None):
    seen = set() if seen is None else seen
    for lower in STANDS_ON[folder]:
        if lower not in seen:
            seen.add(lower)
            below(lower, seen)
    return seen


REACH = {folder: below(folder) | {folder} for folder in STANDS_ON}

# System libraries and who may include them: (what the include names, who may, why).
DESKTOP = re.compile(r"^(xcb/|X11/|pulse/|avahi-|security/|systemd/|pipewire/|spa/|wayland-|"
                     r"xkbcommon/)")
QT = re.compile(r"^(Q[A-Za-z]+|Qt[A-Za-z]*/.*|qrencode\.h)$")
MEDIA = re.compile(r"^(libavcodec/|libavutil/|libswscale/|libswresample/|x264\.h|libyuv)")
# json.hpp only in the sources that read or write JSON; its forward declarations only in the
# codec layer's header.
JSON_SOURCES = ("kit/json/", "host/platform/kde/", "host/platform/wlroots/",
                "host/base/TrustListReading.cpp")
# The X11 calls of the Qt application's style and start-up notice.
XCB_IN_QT = ("host/app/qt/Style.cpp", "host/app/qt/StartupNotification.cpp")
# Client code generated from the Wayland protocols' XML at build time.
GENERATED = re.compile(r"^[a-z0-9-]+-client\.h$")


def system_rule(path, name):
    """Why `path` may not include <name>, or None."""
    folder = os.path.dirname(path)
    in_platform = folder == "host/platform" or folder.startswith("host/platform/")
    if DESKTOP.match(name):
        if in_platform or (name.startswith("xcb/") and path in XCB_IN_QT):
            return None
        return "a desktop's system library outside host/platform"
    if QT.match(name):
        return None if folder == "host/app/qt" else "Qt outside host/app/qt"
    if MEDIA.match(name):
        return None if in_platform or folder == "host/media" else \
            "a codec library outside host/media and host/platform"
    if name == "nlohmann/json.hpp":
        ok = path.endswith(".cpp") and any(path.startswith(p) for p in JSON_SOURCES)
        return None if ok else "json.hpp outside the sources that read or write JSON"
    if name == "nlohmann/json_fwd.hpp":
        return None if folder == "kit/json" else "nlohmann's declarations outside kit/json"
    if folder.startswith("kit/"):
        # The wire library: the C++ standard library, OpenSSL and ICU; no platform, no threads.
        if name.startswith(("openssl/", "unicode/")):
            return None
        if "/" in name or name.endswith(".h") or name in ("thread", "future", "stop_token"):
            return "a platform or thread header in kit/"
    return None


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def check(path, out):
    folder = os.path.dirname(path)
    if folder not in STANDS_ON:
        out.append(f"{path}:1: folder {folder} is not in the layer order "
                   "(scripts/check-layers.sh, docs/ARCHITECTURE.md §2)")
        return
    reach = REACH[folder] | set(EXTRA.get(path, []))
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, name = m.groups()
            text = line.strip()
            why = None
            if name.startswith(("host/", "kit/")):
                target = os.path.dirname(name)
                if target not in STANDS_ON:
                    why = f"{target} is no folder of the layer order"
                elif target not in reach:
                    why = f"{folder} may not include {target} (upward or sideways)"
            elif quote == '"':
                if not (GENERATED.match(name) and folder.startswith("host/platform/")):
                    why = "a quoted include not written from the repository root"
            else:
                why = system_rule(path, name)
            if why:
                out.append(f"{path}:{number}: {text}  ({why})")


def sources():
    for top in ("host", "kit"):
        for root, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".h", ".cpp")):
                    yield os.path.join(root, name)


args = sys.argv[1:]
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
