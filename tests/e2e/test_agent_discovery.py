"""Sessions the coding tools recorded on disk, listed by the real host: a home folder holding
Claude Code transcripts and Codex session files shows them in the agent list, newest first, with
their previews."""

import json
import os
import re
import shutil
import tempfile
import time
import unittest
import uuid

import zelto_client as zc
from host_harness import HostProcess

PIN = "123456"
DASH = " \u2014 "


def stable_uuid(text):
    """The list id of a session whose own id is no UUID."""
    m = 2 ** 64
    fnv, golden = 0xCBF29CE484222325, 0x9E3779B97F4A7C15
    for byte in text.encode():
        fnv = ((fnv ^ byte) * 0x100000001B3) % m
        golden = ((golden + byte) * 0x9E3779B97F4A7C15) % m
    return str(uuid.UUID(bytes=fnv.to_bytes(8, "big") + golden.to_bytes(8, "big"))).upper()


def write(path, text, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.utime(path, (mtime, mtime))


def agent_list(client, wanted, timeout=20.0):
    """The first agent list that satisfies `wanted`, passing over every other message."""
    deadline = time.monotonic() + timeout
    seen = []
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"no matching agent list; lists seen: {seen}")
        frame_type, payload = client.recv_frame(remaining)
        if frame_type != zc.CONTROL:
            continue
        name, body = zc.decode_control(payload)
        if name == "agentList":
            seen.append(body["_0"])
            if wanted(body["_0"]):
                return body["_0"]


class SessionsOnDisk(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="zelto-e2e-sessions-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.home = os.path.realpath(self.home)

    def claude_session(self, folder, session_id, lines, mtime):
        real = os.path.join(self.home, folder)
        os.makedirs(real, exist_ok=True)
        # The tool names a project folder after its path, every character but letters and
        # digits written as "-".
        name = re.sub(r"[^A-Za-z0-9]", "-", real)
        path = os.path.join(self.home, ".claude", "projects", name, session_id + ".jsonl")
        write(path, "".join(json.dumps(line) + "\n" for line in lines), mtime)
        return real

    def codex_session(self, relative, session_id, folder, mtime):
        real = os.path.join(self.home, folder)
        meta = {"timestamp": "2026-03-04T10:00:00Z", "type": "session_meta",
                "payload": {"id": session_id, "cwd": real, "originator": "cli"}}
        later = {"type": "response_item", "payload": {"type": "message", "content": []}}
        write(os.path.join(self.home, ".codex", "sessions", relative),
              json.dumps(meta) + "\n" + json.dumps(later) + "\n", mtime)
        return real

    def test_agent_list_holds_the_sessions_on_disk_with_their_previews(self):
        claude_id = str(uuid.uuid4())
        web = self.claude_session("work/my_app", claude_id, [
            {"type": "user", "message": {"role": "user", "content": [
                {"type": "image", "source": {}},
                {"type": "text", "text": "Make the parser\nstream its input"}]}},
            {"type": "assistant", "message": {"content": [{"type": "text", "text": "Done."}]}},
        ], 1_700_000_100)
        summary_id = str(uuid.uuid4())
        self.claude_session("work/my_app", summary_id, [
            {"type": "user", "message": {"role": "user", "content": "hello"}},
            {"type": "summary", "summary": "Parser streaming"},
        ], 1_700_000_000)
        api = self.codex_session("2026/03/04/rollout-2026-03-04.jsonl", "rollout-42", "work/api",
                                 1_700_000_200)

        host = HostProcess(pin=PIN, home=self.home)
        self.addCleanup(host.cleanup)
        host.start()
        client = zc.ZeltoClient()
        self.addCleanup(client.close)
        client.pair(zc.device_info(name="sessions e2e"), PIN)
        client.send_control("requestAgentList")
        rows = agent_list(client, lambda rows: len(rows) == 3)

        self.assertEqual([r["id"] for r in rows],
                         [stable_uuid("codex:rollout-42"), claude_id.upper(),
                          summary_id.upper()], host.stderr_text())
        codex, claude, summarised = rows
        self.assertEqual(codex["name"], "Codex" + DASH + "api")
        self.assertEqual(codex["kind"], "claudeCode")
        self.assertEqual(codex["tool"], "codex")
        self.assertEqual(codex["status"], "exited")
        self.assertEqual(codex["projectPath"], api)
        self.assertEqual(codex["detail"], "session rollout-42" + DASH + api)
        self.assertNotIn("preview", codex)
        self.assertEqual(codex["lastActivity"], 1_700_000_200)

        # "my_app" is stored as "my-app": the folder that exists is found all the same.
        self.assertEqual(claude["name"], "Claude Code" + DASH + "my_app")
        self.assertEqual(claude["projectPath"], web)
        self.assertEqual(claude["tool"], "claude")
        self.assertEqual(claude["preview"], "Make the parser stream its input")
        self.assertEqual(summarised["preview"], "Parser streaming")


if __name__ == "__main__":
    unittest.main()
