"""Agents run by the real host: start, watch, type into and stop them, watch one that prints
more than a slow link carries, and keep the catalog and custom services across a restart."""

import json
import os
import time
import unittest
import uuid

import zelto_client as zc
from host_harness import HostProcess
from pacing_link import PacingLink

PIN = "123456"
# A slow link for the flood: what it carries, and the bound on a pong sent beside the flood (a
# flood queued whole in front of it would take seconds at this rate).
FLOOD_LINK_RATE = 4_000_000
FLOOD_LINES = 150_000
MAX_PONG_SECONDS = 1.0


class AgentClient:
    """An authenticated client that keeps every frame it receives, by kind."""

    def __init__(self, client):
        self.client = client
        self.controls = []
        self.terminal = {}  # agent id (upper case) -> bytes

    def send(self, name, body=None):
        self.client.send_control(name, body)

    def command(self, case, body):
        self.send("agentCommand", {"_0": {case: body}})

    def pump_until(self, done, timeout=20.0, what="the expected messages"):
        deadline = time.monotonic() + timeout
        while not done():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"timed out waiting for {what}; controls: "
                                     f"{[n for n, _ in self.controls]}")
            frame_type, payload = self.client.recv_frame(remaining)
            if frame_type == zc.CONTROL:
                self.controls.append(zc.decode_control(payload))
            elif frame_type == zc.TERMINAL:
                agent = str(uuid.UUID(bytes=payload[:16])).upper()
                self.terminal[agent] = self.terminal.get(agent, b"") + payload[16:]

    def controls_named(self, name):
        return [body for n, body in self.controls if n == name]

    def agent_named(self, name):
        for body in reversed(self.controls_named("agentList")):
            for agent in body["_0"]:
                if agent["name"] == name:
                    return agent
        return None

    def spawn(self, name, command, folder="/"):
        self.command("spawn", {"_0": {"displayName": name, "command": command,
                                      "workingDirectory": folder, "env": {}}})
        self.pump_until(lambda: self.agent_named(name) is not None, what=f"agent {name}")
        return self.agent_named(name)["id"]

    def events(self, case, agent_id):
        out = []
        for body in self.controls_named("agentEvent"):
            event = body["_0"]
            if case in event:
                payload = event[case]
                inner = payload.get("_0", payload)
                if inner.get("id") == agent_id:
                    out.append(inner)
        return out

    def status_seen(self, agent_id, status):
        return any(e["status"] == status for e in self.events("updated", agent_id))


def connect(host_started):
    client = zc.ZeltoClient()
    client.pair(zc.device_info(name="agents e2e"), PIN)
    return AgentClient(client)


class Agents(unittest.TestCase):
    def start_host(self, home=None):
        host = HostProcess(pin=PIN, home=home)
        self.addCleanup(host.cleanup)
        host.start()
        return host

    def client(self, host):
        c = connect(host)
        self.addCleanup(c.client.close)
        return c

    def test_watch_an_agent_from_start_to_finish(self):
        host = self.start_host()
        c = self.client(host)
        agent = c.spawn("hello", "echo hello-agent; sleep 1")
        c.command("subscribe", {"id": agent})
        c.pump_until(lambda: b"hello-agent" in c.terminal.get(agent, b""), what="the output")
        c.pump_until(lambda: c.status_seen(agent, "exited"), what="the exit")
        c.pump_until(lambda: any(e["body"] == "finished" for e in c.events("attention", agent)),
                     what="the finished attention")
        finished = [e for e in c.events("attention", agent) if e["body"] == "finished"]
        self.assertEqual(len(finished), 1)
        self.assertEqual(finished[0]["title"], "hello")

    def test_prompt_reaches_a_cat_agent_and_kill_ends_a_sleep(self):
        host = self.start_host()
        c = self.client(host)
        cat = c.spawn("cat", "cat")
        c.command("subscribe", {"id": cat})
        c.command("prompt", {"id": cat, "text": "ping-from-phone"})
        # The terminal echoes the typed line, then cat writes it back.
        c.pump_until(lambda: c.terminal.get(cat, b"").count(b"ping-from-phone") >= 2,
                     what="the echoed prompt")
        sleeper = c.spawn("sleeper", "sleep 100")
        c.command("kill", {"id": sleeper})
        c.pump_until(lambda: c.status_seen(sleeper, "exited"), what="the killed agent's end")
        # An unknown agent is reported to the asking client.
        missing = str(uuid.uuid4()).upper()
        c.command("subscribe", {"id": missing})
        c.pump_until(lambda: any(b["_0"]["code"] == "agent.unknown"
                                 for b in c.controls_named("error")), what="agent.unknown")

    def test_a_prompt_reaches_a_subscribed_client_as_a_waiting_input_attention(self):
        host = self.start_host()
        c = self.client(host)
        agent = c.spawn("asker", "printf 'Apply the change? (y/n) '; read answer; "
                                 "echo \"answer=$answer\"; sleep 100")
        c.command("subscribe", {"id": agent})
        # Once the output has been quiet for 2 s the host reads the prompt in it: the status
        # turns to waitingInput and the user is told, with the prompt's line as the body.
        c.pump_until(lambda: c.events("attention", agent), what="the attention")
        attention = c.events("attention", agent)[0]
        self.assertEqual((attention["title"], attention["body"]),
                         ("asker", "Apply the change? (y/n)"))
        self.assertTrue(c.status_seen(agent, "waitingInput"),
                        [e["status"] for e in c.events("updated", agent)])
        # The answer reaches the program, whose new output makes it run again.
        c.command("prompt", {"id": agent, "text": "y"})
        c.pump_until(lambda: b"answer=y" in c.terminal.get(agent, b""), what="the answer")
        statuses = [e["status"] for e in c.events("updated", agent)]
        waiting_at = statuses.index("waitingInput")
        c.pump_until(lambda: "running" in [e["status"] for e in c.events("updated", agent)]
                     [waiting_at + 1:], what="running again after the answer")
        c.command("kill", {"id": agent})
        c.pump_until(lambda: c.status_seen(agent, "exited"), what="the end")

    def test_a_flood_through_a_slow_link_leaves_pongs_on_time_and_arrives_whole(self):
        host = self.start_host()
        link = PacingLink(zc.DEFAULT_PORT, FLOOD_LINK_RATE, 0.02)
        self.addCleanup(link.close)
        client = zc.ZeltoClient(port=link.port, timeout=30)
        self.addCleanup(client.close)
        client.pair(zc.device_info(name="flood e2e"), PIN, timeout=30)
        c = AgentClient(client)
        agent = c.spawn("flood", f"read go; seq 1 {FLOOD_LINES}")
        c.command("subscribe", {"id": agent})
        c.command("prompt", {"id": agent, "text": "go"})
        expected = b"go\r\n" + b"".join(b"%d\r\n" % i for i in range(1, FLOOD_LINES + 1))
        # A ping every quarter of a second while the output streams in; each pong is timed.
        sent, took = {}, []
        deadline = time.monotonic() + 60
        next_ping, seq = time.monotonic(), 0
        while len(c.terminal.get(agent, b"")) < len(expected):
            self.assertLess(time.monotonic(), deadline, "the output never arrived whole")
            now = time.monotonic()
            if now >= next_ping:
                seq += 1
                client.send_frame(zc.PING, b"p%d" % seq)
                sent[b"p%d" % seq] = now
                next_ping = now + 0.25
            try:
                frame_type, payload = client.recv_frame(0.05)
            except TimeoutError:
                continue
            if frame_type == zc.TERMINAL:
                self.assertEqual(str(uuid.UUID(bytes=payload[:16])).upper(), agent)
                c.terminal[agent] = c.terminal.get(agent, b"") + payload[16:]
            elif frame_type == zc.PONG and payload in sent:
                took.append(time.monotonic() - sent.pop(payload))
        self.assertEqual(c.terminal[agent], expected)
        self.assertGreaterEqual(len(took), 3, "too few pongs during the flood")
        self.assertLessEqual(max(took), MAX_PONG_SECONDS, sorted(took))

    def test_catalog_and_custom_services_survive_a_restart(self):
        host = self.start_host()
        home = host.home
        c = self.client(host)
        preset = str(uuid.uuid4()).upper()
        c.send("saveAgentCatalogEntry", {"_0": {
            "id": preset, "name": "My preset", "command": "aider", "workingDirectory": "~",
            "env": {"K": "V"}, "builtin": True}})
        c.pump_until(lambda: any(len(b["_0"]) == 3 for b in c.controls_named("agentCatalog")),
                     what="the catalog broadcast")
        service = str(uuid.uuid4()).upper()
        c.send("addCustomService", {"_0": {"id": service, "name": "Docs", "port": 8123}})
        c.pump_until(lambda: any(any(s["port"] == 8123 for s in b["_0"])
                                 for b in c.controls_named("serviceList")),
                     what="the service list")
        c.client.close()
        self.assertEqual(host.stop(), 0, host.stderr_text())

        again = HostProcess(pin=PIN, home=home)
        self.addCleanup(again.cleanup)
        again.start()
        c2 = self.client(again)
        c2.send("requestAgentCatalog")
        c2.pump_until(lambda: c2.controls_named("agentCatalog"), what="the catalog")
        entries = c2.controls_named("agentCatalog")[-1]["_0"]
        self.assertEqual([e["name"] for e in entries], ["Claude Code", "Codex", "My preset"])
        self.assertIs(entries[2]["builtin"], False)
        self.assertEqual(entries[2]["env"], {"K": "V"})
        # The service list pushed after authentication holds the custom service.
        c2.pump_until(lambda: c2.controls_named("serviceList"), what="the service list")
        rows = c2.controls_named("serviceList")[0]["_0"]
        self.assertIn({"port": 8123, "processName": "Docs", "pid": 0, "title": "Docs",
                       "loopbackOnly": True}, rows)
        with open(os.path.join(again.data_dir, "custom-services.json")) as f:
            self.assertEqual(json.load(f)[0]["name"], "Docs")


if __name__ == "__main__":
    unittest.main()
