"""Agents the user started outside the host: a copy of sleep named codex runs in a pane of a
private tmux server; the real host lists it on request and takes it over."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import zelto_client as zc
from host_harness import HostProcess
from test_agents import PIN, connect


class ExternalAgents(unittest.TestCase):
    def setUp(self):
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        # The agent's path must not name the host, whose own processes are never agents.
        self.tmp = tempfile.mkdtemp(prefix="external-e2e-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.codex = os.path.join(self.tmp, "codex")
        shutil.copy("/bin/sleep", self.codex)
        script = os.path.join(self.tmp, "pane.sh")
        with open(script, "w") as f:
            f.write(f"printf 'e2e pane ready\\n'\n{self.codex} 60\nsleep 60\n")
        # tmux finds its server through TMUX_TMPDIR unless TMUX names one: the host is given
        # the same folder, so both meet at this private server and never at the user's.
        self.tmux_dir = os.path.join(self.tmp, "tmux")
        os.mkdir(self.tmux_dir, 0o700)
        self.tmux_env = dict(os.environ, TMUX_TMPDIR=self.tmux_dir)
        self.tmux_env.pop("TMUX", None)
        self.tmux("new-session", "-d", "-x", "100", "-y", "30", f"/bin/sh {script}")
        self.addCleanup(self.tmux, "kill-server", check=False)
        self.tty = self.tmux("list-panes", "-a", "-F", "#{pane_tty}").strip().splitlines()[0]

    def tmux(self, *args, check=True):
        result = subprocess.run(["tmux", *args], env=self.tmux_env, capture_output=True,
                                text=True, timeout=10, check=check)
        return result.stdout

    def test_an_agent_in_a_tmux_pane_is_listed_and_adopted(self):
        host = HostProcess(pin=PIN, env={"TMUX_TMPDIR": self.tmux_dir, "TMUX": ""})
        self.addCleanup(host.cleanup)
        host.start()
        c = connect(host)
        self.addCleanup(c.client.close)

        def on_tty(agents):
            return next((a for a in agents if a.get("tty") == self.tty), None)

        # Asked until the pane's shell has started the agent.
        agent = None
        deadline = time.monotonic() + 20
        while agent is None and time.monotonic() < deadline:
            asked = len(c.controls_named("externalAgentList"))
            c.send("requestExternalAgents")
            c.pump_until(lambda: len(c.controls_named("externalAgentList")) > asked,
                         what="the external agent list")
            agent = on_tty(c.controls_named("externalAgentList")[-1]["_0"])
            if agent is None:
                time.sleep(0.2)
        self.assertIsNotNone(agent, f"no agent on {self.tty}: {c.controls_named('externalAgentList')}")
        self.assertEqual(agent["name"], "Codex")
        self.assertTrue(agent["command"].endswith(f"{self.codex} 60"), agent["command"])
        self.assertEqual(agent["terminal"], "terminalApp")
        self.assertIs(agent["adoptable"], True)
        self.assertEqual(agent["cwd"], os.getcwd())

        c.send("adoptExternalAgent", {"id": agent["id"]})

        def adopted():
            for body in c.controls_named("agentList"):
                for entry in body["_0"]:
                    if entry["id"] == agent["id"]:
                        return entry
            return None

        c.pump_until(lambda: adopted() is not None, what="the adopted agent in the list")
        entry = adopted()
        self.assertEqual(entry["kind"], "externalTerminal")
        self.assertEqual(entry["pid"], agent["pid"])
        self.assertEqual(entry["detail"], f"{agent['command']} \u2014 {self.tty}")
        # The adopted agent leaves the external list, which is broadcast again.
        c.pump_until(lambda: any(on_tty(b["_0"]) is None
                                 for b in c.controls_named("externalAgentList")),
                     what="the external list without the adopted agent")

        c.command("subscribe", {"id": agent["id"]})
        c.pump_until(lambda: b"e2e pane ready" in c.terminal.get(agent["id"], b""),
                     what="the pane's text")
        c.command("prompt", {"id": agent["id"], "text": "typed-from-phone"})
        c.pump_until(lambda: b"typed-from-phone" in c.terminal.get(agent["id"], b""),
                     what="the prompt in the pane")
        self.assertIn("typed-from-phone", self.tmux("capture-pane", "-p", "-J", "-t", "%0"))


if __name__ == "__main__":
    unittest.main()
