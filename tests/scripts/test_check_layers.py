"""Checks of scripts/check-layers.sh: every rule of the layer table (docs/ARCHITECTURE.md §2) is
broken once per place it forbids, in a small tree of planted files, and each break is printed as
file:line with the include and fails the check; the same includes where the table allows them
pass. An include is one however the compiler lets it be spelled (the digraph, comments, line
splices), and text the compiler reads as no include is none. CMakeLists.txt's link lines that
leave the table fail too. Needs no build; scripts/test.sh runs it before the check itself.

ZELTO_SHOW_PLANTS=1 prints each plant and the line the check printed for it."""

import fnmatch
import json
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECKER = os.path.join(ROOT, "scripts", "check-layers.sh")
SHOW = bool(os.environ.get("ZELTO_SHOW_PLANTS"))


def run_on(files):
    """Runs the check on a tree holding `files` ({path: text}); returns (exit status, output)."""
    with tempfile.TemporaryDirectory() as tree:
        for path, text in files.items():
            os.makedirs(os.path.join(tree, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(tree, path), "w") as f:
                f.write(text)
        done = subprocess.run([CHECKER, "--root", tree], capture_output=True, text=True,
                              timeout=120)
        return done.returncode, done.stdout + done.stderr


def planted(include):
    return "#pragma once\n// A file.\n" + include + "\n"


def table():
    done = subprocess.run([CHECKER, "--table"], capture_output=True, text=True, timeout=60,
                          check=True)
    return json.loads(done.stdout)


class Plants:
    """Files each holding one include on its third line: the forbidden ones and the allowed."""

    def __init__(self):
        self.bad = {}   # path -> (include, words the verdict holds)
        self.good = {}  # path -> include

    def forbid(self, path, include, verdict):
        assert path not in self.bad, path
        self.bad[path] = (include, verdict)

    def allow(self, path, include):
        assert path not in self.good, path
        self.good[path] = include


def reach(folders, folder):
    seen = {folder}
    stack = [folder]
    while stack:
        for lower in folders[stack.pop()]:
            if lower not in seen:
                seen.add(lower)
                stack.append(lower)
    return seen


def example(pattern):
    """An include the pattern matches: each * as "x" ("<xcb/*>" -> "#include <xcb/x>")."""
    return "#include " + pattern.replace("*", "x")


def may_use(path, who):
    return any(path.startswith(w) if w.endswith("/") else path == w for w in who)


def first_library(libraries, written):
    for library in libraries:
        if any(fnmatch.fnmatchcase(written, p) for p in library["patterns"]):
            return library["name"]
    return None


def table_plants():
    t = table()
    folders, files, libraries = t["folders"], t["files"], t["libraries"]
    plants = Plants()
    n = iter(range(1_000_000))
    # Each folder: a header of every folder it does not reach is refused, of every one it does
    # is taken.
    for folder in folders:
        mine = reach(folders, folder)
        for other in folders:
            include = f'#include "{other}/Planted.h"'
            path = f"{folder}/Plant{next(n)}.h"
            if other in mine:
                plants.allow(path, include)
            else:
                plants.forbid(path, include, f"{folder} may not include {other}")
    # Each file that reaches further: what it reaches besides is refused to the file beside it.
    for path, extras in files.items():
        folder = os.path.dirname(path)
        for extra in extras:
            include = f'#include "{extra}/Planted.h"'
            plants.forbid(f"{folder}/Plant{next(n)}.cpp", include,
                          f"{folder} may not include {extra}")
    for path, extras in files.items():
        plants.allow(path, "\n".join(f'#include "{e}/Planted.h"' for e in extras))
    # Each library: refused in every folder and beside every file it does not name, taken where
    # it does.
    places = [f"{folder}/Plant.cpp" for folder in folders]
    for library in libraries:
        who = library["who"]
        named_files = [w for w in who if not w.endswith("/")]
        for pattern in library["patterns"]:
            include = example(pattern)
            written = include.split(" ", 1)[1]
            if first_library(libraries, written) != library["name"]:
                continue  # an earlier library's pattern takes this example
            beside = [os.path.dirname(f) + "/Beside.cpp" for f in named_files]
            for place in places + beside:
                if may_use(place, who):
                    continue
                path = place.replace("Plant.cpp", f"Plant{next(n)}.cpp").replace(
                    "Beside.cpp", f"Beside{next(n)}.cpp")
                plants.forbid(path, include, f"{library['name']} outside")
            for w in who:
                path = w + f"Plant{next(n)}.cpp" if w.endswith("/") else w
                if w.endswith("/") and w.rstrip("/") not in folders:
                    path = next(f for f in folders if f.startswith(w)) + f"/Plant{next(n)}.cpp"
                if path in plants.good:
                    plants.good[path] += "\n" + include
                else:
                    plants.allow(path, include)
    return plants


class Includes(unittest.TestCase):
    def check_plants(self, plants):
        status, output = run_on({p: planted(i) for p, (i, _) in plants.bad.items()})
        self.assertEqual(status, 1, output)
        lines = output.splitlines()
        for path, (include, verdict) in sorted(plants.bad.items()):
            with self.subTest(path=path, include=include):
                hit = [l for l in lines if l.startswith(f"{path}:3: {include}  (")]
                self.assertEqual(len(hit), 1, f"{path}: {include}\n{output[:3000]}")
                self.assertIn(verdict, hit[0])
                if SHOW:
                    print(f"plant {path}: {include}\n  -> {hit[0]}")
        printed = [l for l in lines if l.startswith(("kit/", "host/"))]
        self.assertEqual(len(printed), len(plants.bad), output[:3000])

    def test_every_rule_of_the_table_refuses_and_allows(self):
        plants = table_plants()
        self.assertGreater(len(plants.bad), 500)
        self.check_plants(plants)
        status, output = run_on({p: planted(i) for p, i in plants.good.items()})
        self.assertEqual(status, 0, output[:3000])

    def test_each_named_case(self):
        # (file, the include on its third line, what the verdict says; None: allowed)
        cases = [
            # An include of a .hpp file is read as any other.
            ("kit/base/Detail.hpp", '#include "host/base/Log.h"',
             "kit/base may not include host/base"),
            ("host/runtime/Recorder.cpp", "#include <libavformat/avformat.h>",
             "FFmpeg outside host/media/ host/platform/"),
            ("kit/base/Pool.h", "#include <asio.hpp>", "Asio outside host/"),
            ("host/runtime/Bridge.cpp", "#include <qobject.h>", "Qt outside host/app/qt/"),
            ("host/platform/kde/KwinOutputs.cpp", "#include <nlohmann/json.hpp>",
             "nlohmann json outside"),
            ("host/app/Shell.cpp", '#include "host/platform/kde/KdeDesktop.h"',
             "host/app may not include host/platform/kde"),
            ("host/app/DesktopChoice.cpp", '#include "host/platform/kde/KdeDesktop.h"', None),
            ("host/app/Shell.cpp", '#include "host/app/qt/DesktopShell.h"',
             "host/app may not include host/app/qt"),
            ("host/app/main.cpp", '#include "host/app/qt/DesktopShell.h"', None),
            ("host/services/scan/HTTPProbe.cpp", '#include "host/services/relay/HTTPStatusLine.h"',
             None),
            ("host/gadgets/Gadget.h", '#include "kit/base/Bytes.h"',
             "folder host/gadgets is not in the layer order"),
            ("host/runtime/Roster.cpp", '#include "RosterParts.h"',
             "a quoted include not written from the repository root"),
            ("host/runtime/Roster.cpp", '#include "host/gadgets/Gadget.h"',
             "host/gadgets is no folder of the layer order"),
            ("host/platform/kde/KwinWayland.cpp", '#include "fake-input-client.h"', None),
            ("host/media/Capture.cpp", "#include <xcb/xcb.h>", "X11 and xcb outside"),
            ("host/app/qt/Style.cpp", "#include <xcb/xcb.h>", None),
            ("host/app/qt/Panel.cpp", "#include <xcb/xcb.h>", "X11 and xcb outside"),
            ("host/base/Log.cpp", "#include <gadget/gadget.h>",
             "a library the layer table of docs/ARCHITECTURE.md §2 does not name"),
            ("kit/base/Pool.h", "#include <thread>", "C++ threads outside host/"),
            ("kit/base/Sys.h", "#include <unistd.h>", "POSIX and Linux outside host/"),
            ("kit/json/Json.h", "#include <nlohmann/json.hpp>", "nlohmann json outside"),
            ("kit/json/Json.h", "#include <nlohmann/json_fwd.hpp>", None),
            ("host/base/Log.cpp", "#include_next <string.h>", "an include the check cannot read"),
            ("host/base/Log.cpp", "#include LOG_HEADER", "an include the check cannot read"),
            ("host/base/Log.cpp", "#  include <string>", None),
            # kit/ starts no thread: its one lock is the annotated Mutex, in one file.
            ("kit/base/Pool.h", "#include <mutex>", "C++ locks outside host/ kit/base/Mutex.h"),
            ("kit/protocol/Queue.h", "#include <shared_mutex>", "C++ locks outside"),
            ("kit/base/Mutex.h", "#include <mutex>", None),
            ("kit/models/Count.h", "#include <atomic>", "C++ threads outside host/"),
            ("host/base/Count.h", "#include <atomic>", None),
            # The platform's interfaces include no desktop's library; its backends do.
            ("host/platform/Screen.h", "#include <X11/Xlib.h>", "X11 and xcb outside"),
            ("host/platform/wayland/Screen.cpp", "#include <xcb/xcb.h>", "X11 and xcb outside"),
            ("host/platform/x11/Screen.cpp", "#include <X11/Xlib.h>", None),
            ("host/platform/Audio.h", "#include <pulse/simple.h>", "PulseAudio outside"),
            ("host/platform/linux/Audio.cpp", "#include <pulse/simple.h>", None),
        ]
        for path, include, verdict in cases:
            with self.subTest(path=path, include=include):
                status, output = run_on({path: planted(include)})
                if verdict is None:
                    self.assertEqual(status, 0, output)
                    continue
                self.assertEqual(status, 1, output)
                if verdict.startswith("folder"):
                    self.assertIn(f"{path}:1: {verdict}", output)
                else:
                    self.assertIn(f"{path}:3: {include}  (", output)
                    self.assertIn(verdict, output)
                if SHOW:
                    print(f"plant {path}: {include}\n  -> {output.splitlines()[0]}")

    def test_every_offending_line_is_printed_and_the_rest_pass(self):
        status, output = run_on({
            "kit/base/Bytes.h": '#pragma once\n#include "host/base/Log.h"\n#include <vector>\n',
            "kit/base/Bytes.cpp": '#include "kit/base/Bytes.h"\n#include "kit/json/Json.h"\n',
            "host/base/Log.h": '#pragma once\n#include "kit/base/Bytes.h"\n',
        })
        self.assertEqual(status, 1, output)
        printed = [line for line in output.splitlines() if line.startswith(("kit/", "host/"))]
        self.assertEqual(len(printed), 2, output)
        self.assertTrue(printed[0].startswith('kit/base/Bytes.cpp:2: #include "kit/json/Json.h"'))
        self.assertTrue(printed[1].startswith('kit/base/Bytes.h:2: #include "host/base/Log.h"'))

    def test_includes_are_read_as_the_compiler_reads_them(self):
        # (the file's text, the line and text printed; None: nothing printed). Every upward
        # include below is one to the compiler; the rest are none.
        up = '"host/runtime/Roster.h"'
        why = "kit/base may not include host/runtime"
        cases = [
            (f"%:include {up}\n", (1, f"%:include {up}", why)),
            (f"  %:  include {up}\n", (1, f"%:  include {up}", why)),
            (f"# /* a comment */ include {up}\n", (1, f"# /* a comment */ include {up}", why)),
            (f"#/**/include/**/{up}\n", (1, f"#/**/include/**/{up}", why)),
            (f"/* starts\n   here */ #include {up}\n", (2, f"/* starts    here */ #include {up}",
                                                       why)),
            (f"#inc\\\nlude {up}\n", (1, f"#include {up}", why)),
            (f"#include \\\n    {up}\n", (1, f"#include     {up}", why)),
            (f"#include \\  \r\n{up}\n", (1, f"#include {up}", why)),
            (f"#\\\ninclude {up}\n", (1, f"#include {up}", why)),
            (f"int n = 1'000; // it's\n#include {up}\n", (2, f"#include {up}", why)),
            (f'const char* open = "/*";\n#include {up}\n', (2, f"#include {up}", why)),
            (f"char quote = '\"';\n#include {up}\n", (2, f"#include {up}", why)),
            (f"%:embed {up}\n", (1, f"%:embed {up}", "an include the check cannot read")),
            # No include: in a comment, in a comment a splice continues, in a raw string, or
            # after a token on its line.
            (f"// #include {up}\n", None),
            (f"// a comment \\\n#include {up}\n", None),
            (f"/*\n#include {up}\n*/\n", None),
            (f'auto text = R"x(\n#include {up}\n)x";\n', None),
            (f"int a; /* to\n */ #include {up}\n", None),
        ]
        for text, printed in cases:
            with self.subTest(text=text):
                status, output = run_on({"kit/base/Spelled.h": text})
                if printed is None:
                    self.assertEqual(status, 0, output)
                    continue
                line, shown, verdict = printed
                self.assertEqual(status, 1, output)
                self.assertIn(f"kit/base/Spelled.h:{line}: {shown}  (", output)
                self.assertIn(verdict, output)


class CMakeLinks(unittest.TestCase):
    """CMakeLists.txt's folder libraries link exactly what the layer table stands them on."""

    def test_each_link_line_that_leaves_the_table_fails(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            real = f.read()
        # (what the repository's CMakeLists.txt says, what it says instead, what is printed)
        cases = [
            ("zelto_library(host_services_files host/services/files host_platform)",
             "zelto_library(host_services_files host/services/files host_base)",
             "links host/base, which the layer table does not stand host/services/files on"),
            ("zelto_library(host_services_files host/services/files host_platform)",
             "zelto_library(host_services_files host/services/files host_base)",
             "does not link host/platform, which the layer table stands host/services/files on"),
            ("zelto_library(kit_auth kit/auth kit_base OpenSSL::Crypto)",
             "zelto_library(kit_auth kit/auth kit_base kit_json OpenSSL::Crypto)",
             "links kit/json, which the layer table does not stand kit/auth on"),
            ("host_platform_wayland\n              ${zelto_desktops})",
             "host_platform_wayland)",
             "zelto_library(host_app host/app ...) does not link host/platform/gnome "
             "host/platform/kde host/platform/wlroots"),
            ("zelto_library(host_agents host/agents host_platform PkgConfig::VTERM)", "",
             "no zelto_library for host/agents"),
            ("zelto_desktop(host_platform_gnome", "zelto_library(host_platform_gnome",
             "the layer table has a desktop line for host/platform/gnome"),
            ("zelto_library(host_agents host/agents host_platform PkgConfig::VTERM)",
             "zelto_library(host_agents host/agents host_platform PkgConfig::VTERM)\n"
             "zelto_library(host_gadgets host/gadgets host_base)",
             "host/gadgets is no folder of the layer order"),
        ]
        status, output = run_on({"CMakeLists.txt": real})
        self.assertEqual(status, 0, output)
        for said, instead, printed in cases:
            with self.subTest(instead=instead):
                self.assertEqual(real.count(said), 1, said)
                status, output = run_on({"CMakeLists.txt": real.replace(said, instead)})
                self.assertEqual(status, 1, output)
                self.assertIn(printed, output)
                self.assertRegex(output, r"CMakeLists\.txt:\d+: ")

    def test_the_repository_passes(self):
        done = subprocess.run([CHECKER], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
