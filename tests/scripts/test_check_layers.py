"""Checks of scripts/check-layers.sh: each kind of include the plan forbids is printed as
file:line with the include and fails the check; what the plan allows passes. Each case is one
file in a small tree of its own. Needs no build; scripts/test.sh runs it before the check itself."""

import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECKER = os.path.join(ROOT, "scripts", "check-layers.sh")


def run_on(files):
    """Runs the check on a tree holding `files` ({path: text}); returns (exit status, output)."""
    with tempfile.TemporaryDirectory() as tree:
        for path, text in files.items():
            os.makedirs(os.path.join(tree, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(tree, path), "w") as f:
                f.write(text)
        done = subprocess.run([CHECKER, "--root", tree], capture_output=True, text=True,
                              timeout=60)
        return done.returncode, done.stdout + done.stderr


class Includes(unittest.TestCase):
    def test_each_rule(self):
        # (file, the include on its third line, what the verdict says; None: allowed)
        cases = [
            ("kit/base/Bytes.h", '#include "host/base/Log.h"',
             "kit/base may not include host/base"),
            ("kit/json/Json.h", '#include "kit/protocol/Frame.h"',
             "kit/json may not include kit/protocol"),
            ("kit/protocol/Frame.h", '#include "kit/base/Bytes.h"', None),
            ("host/base/Log.h", '#include "host/platform/Desktop.h"',
             "host/base may not include host/platform"),
            ("host/services/relay/RelayPump.h", '#include "host/services/files/Sha256.h"',
             "host/services/relay may not include host/services/files"),
            ("host/services/scan/HTTPProbe.cpp", '#include "host/services/relay/HTTPStatusLine.h"',
             None),
            ("host/runtime/ClientStreams.cpp", '#include "host/platform/x11/X11Desktop.h"',
             "host/runtime may not include host/platform/x11"),
            ("host/media/Encode.cpp", '#include "host/agents/PTYSession.h"',
             "host/media may not include host/agents"),
            ("host/platform/kde/KdeDesktop.cpp", '#include "host/platform/gnome/GnomeDesktop.h"',
             "host/platform/kde may not include host/platform/gnome"),
            ("host/platform/x11/X11Desktop.cpp", '#include "host/platform/wayland/SessionFacts.h"',
             "host/platform/x11 may not include host/platform/wayland"),
            ("host/app/DesktopChoice.cpp", '#include "host/platform/kde/KdeDesktop.h"', None),
            ("host/app/Shell.cpp", '#include "host/app/qt/DesktopShell.h"',
             "host/app may not include host/app/qt"),
            ("host/app/main.cpp", '#include "host/app/qt/DesktopShell.h"', None),
            ("host/gadgets/Gadget.h", '#include "kit/base/Bytes.h"',
             "folder host/gadgets is not in the layer order"),
            ("host/runtime/Roster.cpp", '#include "RosterParts.h"',
             "a quoted include not written from the repository root"),
            ("host/platform/kde/KwinWayland.cpp", '#include "fake-input-client.h"', None),
            ("host/media/Capture.cpp", "#include <xcb/xcb.h>",
             "a desktop's system library outside host/platform"),
            ("host/base/Log.cpp", "#include <systemd/sd-journal.h>",
             "a desktop's system library outside host/platform"),
            ("host/platform/linux/Journal.cpp", "#include <systemd/sd-journal.h>", None),
            ("host/app/qt/Style.cpp", "#include <xcb/xcb.h>", None),
            ("host/app/qt/Panel.cpp", "#include <xcb/xcb.h>",
             "a desktop's system library outside host/platform"),
            ("host/app/Menu.cpp", "#include <QMenu>", "Qt outside host/app/qt"),
            ("host/services/system/Shot.cpp", "#include <libavcodec/avcodec.h>",
             "a codec library outside host/media and host/platform"),
            ("host/base/TrustListReading.cpp", "#include <nlohmann/json.hpp>", None),
            ("host/base/TrustStore.cpp", "#include <nlohmann/json.hpp>",
             "json.hpp outside the sources that read or write JSON"),
            ("kit/json/Json.h", "#include <nlohmann/json.hpp>",
             "json.hpp outside the sources that read or write JSON"),
            ("kit/json/Json.h", "#include <nlohmann/json_fwd.hpp>", None),
            ("kit/base/Pool.h", "#include <thread>", "a platform or thread header in kit/"),
            ("kit/base/Pool.h", "#include <asio/post.hpp>", "a platform or thread header in kit/"),
            ("kit/base/Utf8.cpp", "#include <unicode/utf8.h>", None),
            ("host/base/IoPool.h", "#include <asio/io_context.hpp>", None),
        ]
        for path, include, verdict in cases:
            with self.subTest(path=path, include=include):
                status, output = run_on({path: "#pragma once\n// A file.\n" + include + "\n"})
                if verdict is None:
                    self.assertEqual(status, 0, output)
                else:
                    self.assertEqual(status, 1, output)
                    if verdict.startswith("folder"):
                        self.assertIn(f"{path}:1: {verdict}", output)
                    else:
                        self.assertIn(f"{path}:3: {include}  (", output)
                    self.assertIn(verdict, output)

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

    def test_the_repository_passes(self):
        done = subprocess.run([CHECKER], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
