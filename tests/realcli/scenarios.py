#!/usr/bin/python3
"""Real agent CLIs driven through korvid's /ws as a phone drives them.

  KORV_SCENARIOS=claude|claude-root|codex|opencode scenarios.py --korvid PATH

Runs only inside tests/realcli/sandbox.sh: a network namespace with only loopback, a fresh
HOME, the pinned CLIs on PATH. Every scenario runs its own korvid (port 0, a data folder of its
own) against our stub model server, asserts what the phone receives (event kinds, texts, order,
statuses) and that no socket of the namespace talks to anything but loopback. Prints one line
per scenario with its wall time, then the wall time of the whole run; exits 1 on the first
failure, with the daemon's log tail. The CLI's name comes in the environment: on this script's
command line it would make the daemon's scan take the script for that CLI.
"""
import argparse
import asyncio
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
# Generous: a first Codex turn starts its background server, and several builds may share the
# machine. Only a failing run waits this long.
BOUND = 180
TOKEN = "realcli-token"
HOME = os.environ.get("HOME", "")
CLAUDE_PLAIN = "Hello from the stub model. This is a streamed answer."

# A 1x1 PNG.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(what, cond, bound=BOUND, step=0.1):
    deadline = time.time() + bound
    while True:
        v = cond()
        if v:
            return v
        if time.time() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(step)


# ---- the machine's side: stub server, daemon, tmux, the network ----------------------------

class Stub:
    """Our stub model server (stub_model.py) on 127.0.0.1, with its request log."""

    def __init__(self, work):
        self.log = os.path.join(work, "stub.jsonl")
        port_file = os.path.join(work, "stub.port")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "stub_model.py"), "--log", self.log,
                                      "--port-file", port_file], stdin=subprocess.DEVNULL)
        self.port = int(wait_until("the stub server", lambda: os.path.exists(port_file) and open(port_file).read()))

    def requests(self):
        out = []
        with open(self.log, encoding="utf-8") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out

    def user_texts(self):
        """Every text of a user-role item the CLIs sent, in order."""
        return [t for r in self.requests() for t in texts_in(r, user_only=True)]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Daemon:
    """korvid start with its own configuration and data folder; the log is kept for failures."""

    def __init__(self, korvid, work, env):
        self.korvid, self.work, self.env = korvid, work, dict(env)
        self.config = os.path.join(work, "korvid.json")
        with open(self.config, "w") as f:
            json.dump({"port": 0, "token": TOKEN, "data_dir": os.path.join(work, "data")}, f)
        self.env["KORVID_CONFIG"] = self.config
        self.proc, self.port, self.logs = None, 0, []

    def start(self):
        log = os.path.join(self.work, "korvid-%d.log" % (len(self.logs) + 1))
        self.logs.append(log)
        out = open(log, "w")
        self.proc = subprocess.Popen([self.korvid, "start"], env=self.env, stdout=out, stderr=out,
                                     stdin=subprocess.DEVNULL, cwd=HOME)
        marker = "korvid listening on 127.0.0.1:"

        def port():
            text = open(log, errors="replace").read()
            if self.proc.poll() is not None:
                raise Failure("korvid ended: " + text[-3000:])
            at = text.find(marker)
            return int(text[at + len(marker):].split()[0]) if at >= 0 else 0

        self.port = wait_until("korvid to listen", port)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log_tail(self):
        return "".join("--- %s ---\n%s\n" % (l, open(l, errors="replace").read()[-6000:]) for l in self.logs)


class Tmux:
    """A private tmux server in the sandbox's TMUX_TMPDIR (the daemon finds it there)."""

    def __init__(self, env):
        self.env = env

    def run(self, *args):
        return subprocess.run(["tmux", "-f", "/dev/null", *args], env=self.env, capture_output=True, text=True)

    def capture(self, target):
        return self.run("capture-pane", "-p", "-J", "-t", target).stdout

    def type(self, target, text, enter_delay=0.0):
        self.run("send-keys", "-t", target, "-l", "--", text)
        time.sleep(enter_delay)  # Codex takes an Enter right after the text as a line break
        self.run("send-keys", "-t", target, "Enter")

    def kill(self):
        self.run("kill-server")


def loopback_only():
    """Interfaces and every socket's peer: nothing but loopback in the namespace."""
    with open("/proc/net/dev") as f:
        ifaces = [l.split(":")[0].strip() for l in f.readlines()[2:]]
    check(ifaces == ["lo"], "interfaces besides loopback: %s" % ifaces)
    # Peers as /proc prints them: IPv4 in host order (127/8 ends in 7F), IPv6 in four words.
    for name in ("tcp", "udp", "tcp6", "udp6"):
        for l in open("/proc/net/" + name).readlines()[1:]:
            peer = l.split()[2].split(":")[0]
            v4 = peer[-8:] if len(peer) == 32 and peer.startswith("0000000000000000FFFF0000") else peer
            ok = set(peer) == {"0"} or peer == "00000000000000000000000001000000" or \
                (len(v4) == 8 and v4.endswith("7F"))
            check(ok, "%s socket to %s" % (name, peer))


# ---- the phone's side ------------------------------------------------------------------------

class Phone:
    """One WebSocket client of /ws: answers by id, every notification kept in arrival order."""

    def __init__(self, port):
        self.url = "ws://127.0.0.1:%d/ws?token=%s" % (port, TOKEN)
        self.events, self.answers, self.next_id = [], {}, 0
        self.on_event = None  # called with each notification as it arrives

    async def __aenter__(self):
        self.ws = await websockets.connect(self.url, max_size=None)
        self.reader = asyncio.ensure_future(self.read())
        return self

    async def __aexit__(self, *exc):
        self.reader.cancel()
        await self.ws.close()

    async def read(self):
        async for raw in self.ws:
            msg = json.loads(raw)
            if "id" in msg and "method" not in msg:
                self.answers[msg["id"]] = msg
            else:
                if self.on_event:
                    self.on_event(msg)
                self.events.append(msg)

    async def call(self, method, params=None, bound=BOUND):
        self.next_id += 1
        rid = self.next_id
        req = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            req["params"] = params
        await self.ws.send(json.dumps(req))
        deadline = time.time() + bound
        while rid not in self.answers:
            if time.time() > deadline:
                raise Failure("no answer to " + method)
            await asyncio.sleep(0.05)
        ans = self.answers.pop(rid)
        if "error" in ans:
            raise Failure("%s failed: %s" % (method, ans["error"]))
        return ans.get("result")

    def mark(self):
        return len(self.events)

    def since(self, mark, method=None, agent=None):
        out = []
        for e in self.events[mark:]:
            p = e.get("params") or {}
            if method and e.get("method") != method:
                continue
            if agent and p.get("agentId") != agent:
                continue
            out.append(p)
        return out

    async def wait(self, what, cond, bound=BOUND):
        deadline = time.time() + bound
        while True:
            v = cond()
            if v:
                return v
            if time.time() > deadline:
                raise Failure("timed out waiting for " + what + "; events: " +
                              json.dumps(self.events[-30:], ensure_ascii=False)[-4000:])
            await asyncio.sleep(0.1)

    def messages(self, mark, agent):
        return self.since(mark, "conversation.message", agent)

    def statuses(self, mark, agent):
        return [p.get("status") for p in self.since(mark, "agent.status_changed", agent)]

    async def turn_done(self, mark, agent, what, answer=None):
        """Waits for the turn's answer (any whole answer, or one for which answer(text) holds)
        and an "idle" of the agent after it. Status events of one change may come in either
        order around the handler's own, so only an idle after the answer counts."""
        def done():
            seen = False
            for e in self.events[mark:]:
                p = e.get("params") or {}
                if p.get("agentId") != agent:
                    continue
                if e.get("method") == "conversation.message" and p.get("role") == "assistant" and \
                        p.get("kind") in ANSWER_KINDS and (answer is None or answer(p.get("text") or "")):
                    seen = True
                elif seen and e.get("method") == "agent.status_changed" and p.get("status") == "idle":
                    return True
            return False
        await self.wait(what + " to end in idle", done)


# Kinds of a whole answer: none from the watchers, the line's role or the turn's result from
# Claude's print-mode stream.
ANSWER_KINDS = (None, "", "assistant", "result")


def assistant_texts(msgs):
    return [m.get("text") for m in msgs if m.get("role") == "assistant" and m.get("kind") in ANSWER_KINDS]


# ---- Claude --------------------------------------------------------------------------------

def claude_env(base):
    return {"ANTHROPIC_BASE_URL": base, "ANTHROPIC_API_KEY": "sk-test", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
            "DISABLE_AUTOUPDATER": "1"}


def seed_claude(work_dirs):
    projects = {d: {"hasTrustDialogAccepted": True} for d in work_dirs}
    with open(os.path.join(HOME, ".claude.json"), "w") as f:
        json.dump({"hasCompletedOnboarding": True, "projects": projects,
                   "customApiKeyResponses": {"approved": ["sk-test"], "rejected": []}}, f)


async def claude_print_turns(ctx):
    """Scenarios 1-5 of one print-mode agent: streamed partials, a Bash call, a restart of the
    daemon, an image, and permission prompts answered allow and deny."""
    work = ctx.workdir("cproj")
    seed_claude([work])
    d = ctx.daemon()
    async with Phone(d.port) as ph:
        agent = (await ph.call("agent.create", {"name": "print", "provider": "claude", "workDir": work}))["id"]

        ctx.step("claude.print_stream")
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Say hello"})
        await ph.turn_done(m, agent, "the plain turn", lambda t: t == CLAUDE_PLAIN)
        msgs = ph.messages(m, agent)
        check(msgs and msgs[0].get("role") == "user" and msgs[0].get("text") == "Say hello", "the user's message first")
        partials = [x for x in msgs if x.get("kind") == "text_delta"]
        check(len(partials) >= 3, "streamed partials: %d" % len(partials))
        check("".join(p.get("text", "") for p in partials) == CLAUDE_PLAIN, "the partials make the answer")
        finals = assistant_texts(msgs)
        check(finals == [CLAUDE_PLAIN], "the final reply once: %s; %s" % (finals, json.dumps(msgs)[-3000:]))
        check(ph.statuses(m, agent)[-1] == "idle", "idle at the end")

        ctx.step("claude.bash_tool")
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Please run echo hi in the shell"})
        await ph.wait("the tool's answer", lambda: "The command printed: hi" in assistant_texts(ph.messages(m, agent)))
        await ph.turn_done(m, agent, "the tool turn", lambda t: "The command printed" in t)
        msgs = ph.messages(m, agent)
        kinds = [x.get("kind") for x in msgs if x.get("kind") in ("tool_use", "tool_result")]
        check(kinds[:2] == ["tool_use", "tool_result"], "a tool_use, then its result: %s" % kinds)
        use = next(x for x in msgs if x.get("kind") == "tool_use")
        check("echo hi" in (use.get("text") or "") + json.dumps(use.get("toolInput") or use.get("input") or {}),
              "the tool_use names the command: %s" % use)
        result = next(x for x in msgs if x.get("kind") == "tool_result")
        check("hi" in (result.get("text") or ""), "the result holds the output: %s" % result)
        order = [i for i, x in enumerate(msgs) if x.get("kind") in ("tool_use", "tool_result")] + \
                [i for i, x in enumerate(msgs) if x.get("role") == "assistant" and x.get("kind") in ANSWER_KINDS and
                 "The command printed" in (x.get("text") or "")]
        check(order == sorted(order), "use, result, answer in that order")

    ctx.step("claude.restart_resume")
    d.stop()
    d.start()
    async with Phone(d.port) as ph:
        session = await restored_session(ph, agent)
        before = len(ctx.stub.requests())
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Say hello again"})
        await ph.turn_done(m, agent, "the resumed turn", lambda t: t == CLAUDE_PLAIN)
        # Resumed: the CLI sent the earlier turns with the new message, under the same session.
        later = [t for r in ctx.stub.requests()[before:] for t in texts_in(r)]
        check(any("Say hello again" in t for t in later) and any(t.strip() == "Say hello" for t in later),
              "the resumed run carries the earlier conversation")
        listed = await ph.call("agent.list")
        check([a for a in listed if a["id"] == agent][0].get("sessionId") == session, "the same session id")
        check(os.path.exists(os.path.join(HOME, ".claude/projects", project_dir(work), session + ".jsonl")),
              "the session's transcript")

        ctx.step("claude.image")
        before = len(ctx.stub.requests())
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Describe this picture",
                                            "images": [{"data": base64.b64encode(PNG).decode(),
                                                        "mimeType": "image/png", "name": "dot.png"}]})
        await ph.turn_done(m, agent, "the image turn")
        msgs = ph.messages(m, agent)
        check(not [x for x in msgs if x.get("kind") == "error"], "no error: %s" % msgs)
        check(assistant_texts(msgs), "an answer to the image message")
        # The model gets the picture itself, or the message names a file that holds it.
        later = ctx.stub.requests()[before:]
        sent = [t for r in later for t in texts_in(r, user_only=True) if "Describe this picture" in t]
        named = [w.strip("'\"()[],") for t in sent for w in t.split()]
        named = [w for w in named if w.startswith("/") and os.path.isfile(w) and open(w, "rb").read() == PNG]
        block = any(has_image_block(r, PNG) for r in later)
        check(block or named, "the stub saw the image: %s" % sent[-1:])
        print("  the image reached the model %s" % ("as an image block" if block else "as the path " + named[0]))

        ctx.step("claude.permission_prompt")
        await ph.call("agent.restart", {"agentId": agent, "permissionMode": "default"})
        target = os.path.join(work, "hi.txt")
        for behavior in ("allow", "deny"):
            if os.path.exists(target):
                os.remove(target)
            m = ph.mark()
            await ph.call("conversation.send", {"agentId": agent, "message": "Please write hi into a file with the shell"})
            req = await ph.wait("a permission request", lambda: [x for x in ph.messages(m, agent)
                                                                 if x.get("kind") == "permission_request"])
            pr = req[0].get("permissionRequest") or {}
            check(pr.get("toolName") == "Bash" or pr.get("tool_name") == "Bash", "the request names Bash: %s" % pr)
            rid = pr.get("requestId") or pr.get("request_id")
            await ph.call("conversation.permission_response", {"agentId": agent, "requestId": rid,
                                                               "behavior": behavior, "message": "No from the phone"})
            await ph.wait("permission.resolved", lambda: [p for p in ph.since(m, "permission.resolved", agent)
                                                          if p.get("requestId") == rid])
            await ph.turn_done(m, agent, "the %s turn" % behavior, lambda t: "The command printed" in t)
            if behavior == "allow":
                wait_until("hi.txt", lambda: os.path.exists(target), bound=30)
                check(open(target).read().strip() == "hi", "the tool ran")
            else:
                check(not os.path.exists(target), "a denied tool never runs")

        ctx.step("claude.stream_input")
        # The run of permission mode "default" reads stream-JSON and keeps its input open while it
        # waits for an answer: a tool result and a clear reach it in that form, a key (which has
        # none) is refused, and the run goes on to its answer.
        old_session = await restored_session(ph, agent)
        before = len(ctx.stub.requests())
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Please write hi into a file with the shell"})
        req = await ph.wait("a permission request", lambda: [x for x in ph.messages(m, agent)
                                                             if x.get("kind") == "permission_request"])
        pr = req[0].get("permissionRequest") or {}
        rid = pr.get("requestId") or pr.get("request_id")
        await ph.call("conversation.tool_result", {"agentId": agent, "toolUseId": pr.get("toolUseId") or "tu",
                                                   "content": "Thanks from the phone"})
        try:
            await ph.call("conversation.key", {"agentId": agent, "key": "esc"})
            check(False, "a key into a stream-JSON run is refused")
        except Failure as e:
            check("-32000" in str(e) and "stream-JSON" in str(e), "the key's refusal says why: %s" % e)
        await ph.call("conversation.clear", {"agentId": agent})
        await ph.call("conversation.permission_response", {"agentId": agent, "requestId": rid, "behavior": "allow"})
        await ph.turn_done(m, agent, "the turn with the phone's input", lambda t: "The command printed" in t)
        check(not [x for x in ph.messages(m, agent) if x.get("kind") == "error"], "no error: %s" % ph.messages(m, agent))
        wait_until("the tool result at the model", lambda: any(
            "Thanks from the phone" in json.dumps(r.get("body")) for r in ctx.stub.requests()[before:]), bound=60)

        async def new_session():
            deadline = time.time() + BOUND
            while time.time() < deadline:
                mine = [a for a in await ph.call("agent.list") if a["id"] == agent]
                if mine and mine[0].get("sessionId") not in (None, "", old_session):
                    return
                await asyncio.sleep(0.2)
            raise Failure("the CLI did not start a new conversation after the clear")
        await new_session()
    d.stop()


# By hand, KORV_MIDRUN_TRIALS=10 repeats the sends into a running turn; one round runs in CI.
MIDRUN_TRIALS = int(os.environ.get("KORV_MIDRUN_TRIALS", "1"))
MIDRUN_GAPS = (1.5, 3.0, 4.5)  # seconds between the two sends


def in_order(texts, first, second):
    joined = "\n".join(texts)
    at = joined.find(first)
    return at >= 0 and joined.find(second, at + len(first)) >= 0


async def claude_print_sends_mid_run(ctx):
    """A second message into a slow print-mode turn ends that run and starts another: the model
    gets both messages, in order, whether or not the CLI had taken the first one yet."""
    ctx.step("claude.send_mid_run")
    work = ctx.workdir("cmid")
    seed_claude([work])
    d = ctx.daemon()
    async with Phone(d.port) as ph:
        for trial in range(MIDRUN_TRIALS):
            for gap in MIDRUN_GAPS:
                agent = (await ph.call("agent.create", {"name": "mid", "provider": "claude", "workDir": work}))["id"]
                first, second = "slow first %d/%.1f" % (trial, gap), "then second %d/%.1f" % (trial, gap)
                before = len(ctx.stub.requests())
                m = ph.mark()
                await ph.call("conversation.send", {"agentId": agent, "message": first})
                await asyncio.sleep(gap)
                await ph.call("conversation.send", {"agentId": agent, "message": second})
                await ph.turn_done(m, agent, "the turn after %.1f s" % gap, lambda t: t == CLAUDE_PLAIN)
                sent = [texts_in(r, user_only=True) for r in ctx.stub.requests()[before:]]
                check(any(in_order(t, first, second) for t in sent),
                      "after %.1f s the model got both messages in order: %s" % (gap, [t[-2:] for t in sent]))
                users = [x.get("text") for x in ph.messages(m, agent) if x.get("role") == "user"]
                check(users == [first, second], "the phone shows each message once: %s" % users)
            print("  trial %d: both messages reached the model at gaps %s" % (trial + 1, MIDRUN_GAPS), flush=True)
    d.stop()


def history_of(events):
    return [(e.get("seq"), e.get("role"), e.get("kind") or "", e.get("text")) for e in events]


async def claude_print_history_across_restarts(ctx):
    """The history of a print-mode agent after a restart of the daemon is the one before it, with
    the same numbers, after SIGTERM and after kill -9; an answer its run wrote after a kill -9
    comes back with it."""
    ctx.step("claude.history_restarts")
    work = ctx.workdir("chist")
    seed_claude([work])
    d = ctx.daemon()
    async with Phone(d.port) as ph:
        agent = (await ph.call("agent.create", {"name": "hist", "provider": "claude", "workDir": work}))["id"]
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Say hello"})
        await ph.turn_done(m, agent, "the first turn", lambda t: t == CLAUDE_PLAIN)
        before = history_of((await ph.call("conversation.history", {"agentId": agent, "limit": 1000}))["events"])
        check(before and before[0][1:] == ("user", "", "Say hello"), "the first message heads the history: %s" % before)

    for how in ("SIGTERM", "kill -9"):
        if how == "SIGTERM":
            d.stop()
        else:
            d.proc.kill()
            d.proc.wait()
        d.start()
        async with Phone(d.port) as ph:
            after = history_of((await ph.call("conversation.history", {"agentId": agent, "limit": 1000}))["events"])
            check(after == before, "after %s the same history: %s != %s" % (how, after, before))

    # kill -9 while a turn runs: the run goes on without the daemon and writes its answer.
    async with Phone(d.port) as ph:
        session = await restored_session(ph, agent)
        await ph.call("conversation.send", {"agentId": agent, "message": "slow question"})
    d.proc.kill()
    d.proc.wait()
    transcript = os.path.join(HOME, ".claude/projects", project_dir(work), session + ".jsonl")
    wait_until("the orphaned run's answer in the transcript",
               lambda: os.path.exists(transcript) and open(transcript).read().count(CLAUDE_PLAIN) >= 2)
    d.start()
    async with Phone(d.port) as ph:
        after = history_of((await ph.call("conversation.history", {"agentId": agent, "limit": 1000}))["events"])
        check(after[:len(before)] == before, "the earlier history unchanged: %s" % after)
        texts = [(role, text) for _, role, _, text in after[len(before):] if role in ("user", "assistant")]
        check(("user", "slow question") in texts and texts[-1] == ("assistant", CLAUDE_PLAIN),
              "the question, then its answer: %s" % texts)
    d.stop()


async def restored_session(ph, agent):
    """The session id of the agent as a restarted daemon lists it."""
    mine = [a for a in await ph.call("agent.list") if a["id"] == agent]
    check(mine, "the agent is restored")
    check(mine[0].get("sessionId"), "the restored agent keeps its session")
    return mine[0]["sessionId"]


def texts_in(request, user_only=False):
    """The texts of one request's conversation items (Anthropic messages, Responses input)."""
    body = request.get("body") or {}
    out = []
    for key in ("messages", "input"):
        for m in body.get(key) or []:
            if not isinstance(m, dict) or (user_only and m.get("role") != "user"):
                continue
            c = m.get("content")
            if isinstance(c, str):
                out.append(c)
            for b in c if isinstance(c, list) else []:
                if isinstance(b, dict) and isinstance(b.get("text"), str):
                    out.append(b["text"])
    return out


def unpasted(text):
    """A user text as typed: Claude's paste wrapper ("\n\n<pasted_content id=...>\n...\n</pasted_content...>")
    taken off, and the line end a CLI keeps."""
    t = text
    at = t.find("<pasted_content")
    if at >= 0 and t[:at].strip("\n") == "":
        start = t.find(">", at) + 1
        end = t.rfind("</pasted_content")
        if start > 0 and end >= start:
            t = t[start:end]
            t = t[1:] if t.startswith("\n") else t
            t = t[:-1] if t.endswith("\n") else t
    return t[:-1] if t.endswith("\n") else t


def main_requests(requests):
    """The conversation's requests: those that offer tools (title and other side requests offer none)."""
    return [r for r in requests if (r.get("body") or {}).get("tools")]


def source_file(size):
    """About `size` bytes of source text with blank lines and tab-indented lines, none of the
    stub's trigger words."""
    lines, n, total = [], 0, 0
    while total < size:
        block = ["def step_%d(values):" % n, "\tfor v in values:", "\t\tif v > %d:" % n,
                 "\t\t\tyield v * %d" % (n % 7 + 2), "", "", "# ===== section %d =====" % n, ""]
        lines += block
        total += sum(len(l) + 1 for l in block)
        n += 1
    return "\n".join(lines) + "\nmain()"


async def one_turn_each(ctx, ph, agent, messages, answered, tab_as="\t", typed=lambda text: text):
    """Each message, sent as the phone sends it, is one turn: one model request holding the text
    exactly (a tab as the CLI keeps it: tab_as; as the terminal takes it: typed), the user's
    message shown once, one answer."""
    for text in messages:
        label = repr(text) if len(text) < 40 else "%d bytes" % len(text)
        before = len(ctx.stub.requests())
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": text})
        # An attached TUI's agent shows no "working" for a message the phone sent (the CLI's
        # echo of it is dropped), so its turn is over when the model has been quiet a while: a
        # message cut in two would have sent its second part at the first one's end.
        await ph.wait("the answer to " + label, lambda: [t for t in assistant_texts(ph.messages(m, agent))
                                                         if answered(t)])
        await ph.wait("the model quiet after " + label, quiet(ctx.stub, QUIET_SECONDS))
        turns = main_requests(ctx.stub.requests()[before:])
        check(len(turns) == 1, "one model request for %s: %d" % (label, len(turns)))
        got = [t for t in texts_in(turns[0], user_only=True)][-1:]
        want = typed(text)
        check([unpasted(t) for t in got] in ([want], [want.replace("\t", tab_as)]),
              "the request holds %s exactly: %r" % (label, [t[:200] for t in got]))
        users = [x.get("text") for x in ph.messages(m, agent) if x.get("role") == "user"]
        check(users == [text], "the user's message once for %s: %r" % (label, [u[:200] for u in users]))
        answers = [t for t in assistant_texts(ph.messages(m, agent)) if answered(t)]
        check(len(answers) == 1, "one answer for %s: %d" % (label, len(answers)))


ONE_TURN_MESSAGES = ("x\n\ny", "x\n\ty")
QUIET_SECONDS = 3


def quiet(stub, seconds):
    """A condition that holds once the stub has had no new request for `seconds`."""
    seen = {"n": -1, "at": 0.0}

    def cond():
        n = len(stub.requests())
        if n != seen["n"]:
            seen["n"], seen["at"] = n, time.time()
        return time.time() - seen["at"] >= seconds
    return cond
BIG_SOURCE_BYTES = 2 << 20


def has_image_block(request, image):
    """Whether a request carries the image's bytes as an image block (also inside a tool result)."""
    want = base64.b64encode(image).decode()

    def walk(blocks):
        for b in blocks if isinstance(blocks, list) else []:
            if not isinstance(b, dict):
                continue
            if b.get("type") == "image" and (b.get("source") or {}).get("data") == want:
                return True
            if walk(b.get("content")):
                return True
        return False
    return any(walk(m.get("content")) for m in (request.get("body") or {}).get("messages") or [])


def project_dir(path):
    return "".join(ch if ch.isascii() and ch.isalnum() else "-" for ch in path.rstrip("/"))


async def claude_root_refused(ctx):
    """As root, bypassed permissions are refused: the phone gets the CLI's text as an error."""
    ctx.step("claude.root_refused")
    check(os.getuid() == 0, "this scenario runs as root")
    work = ctx.workdir("rootproj")
    seed_claude([work])
    d = ctx.daemon()
    async with Phone(d.port) as ph:
        agent = (await ph.call("agent.create", {"name": "root", "provider": "claude", "workDir": work}))["id"]
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Say hello"})
        err = await ph.wait("an error event", lambda: [x for x in ph.messages(m, agent) if x.get("kind") == "error"])
        check("cannot be used with root/sudo privileges" in err[0].get("text", ""), "the CLI's text: %s" % err[0])
        await ph.wait("idle", lambda: ph.statuses(m, agent) and ph.statuses(m, agent)[-1] == "idle")
    d.stop()


# ---- Codex ---------------------------------------------------------------------------------

CODEX_HELLO = "Hello from the stub model. You said: "


def seed_codex(base, work_dirs):
    os.makedirs(os.path.join(HOME, ".codex"), exist_ok=True)
    trusted = "".join('\n[projects."%s"]\ntrust_level = "trusted"\n' % d for d in work_dirs)
    with open(os.path.join(HOME, ".codex/config.toml"), "w") as f:
        f.write('model = "stub-model"\nmodel_provider = "stub"\napproval_policy = "on-request"\n'
                'sandbox_mode = "workspace-write"\n\n[model_providers.stub]\nname = "stub"\n'
                'base_url = "%s/v1"\nwire_api = "responses"\nenv_key = "STUB_API_KEY"\n%s' % (base, trusted))
    for d in work_dirs:
        # Codex trusts a git folder only.
        if not os.path.isdir(os.path.join(d, ".git")):
            subprocess.run(["git", "init", "-q", d], check=True)
            subprocess.run(["git", "-C", d, "-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q",
                            "--allow-empty", "-m", "start"], check=True)


def process_runs(pid):
    """Alive and not a zombie: this script is the namespace's first process, so an orphan that
    ends stays one until the run is over."""
    try:
        return open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def codex_server_running():
    """Codex's background app server: the TUI starts it when it is ready for work."""
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                cmd = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
            except OSError:
                continue
            if b"app-server" in cmd and b"--managed-daemon" in cmd:
                return True
    return False


async def codex_agent_turns(ctx):
    """Scenarios 1-4 of a Codex agent the daemon starts in its own tmux server: a plain turn, a shell call, an
    approval answered by key, and a restart of the daemon that keeps the session."""
    work = ctx.workdir("xproj")
    seed_codex(ctx.base, [work])
    d = ctx.daemon()
    async with Phone(d.port) as ph:
        agent = (await ph.call("agent.create", {"name": "codex", "provider": "codex", "workDir": work}))["id"]
        listed = [a for a in await ph.call("agent.list") if a["id"] == agent][0]
        check(listed.get("attachMode") == "tmux" and not listed.get("readOnly"),
              "a pane of the daemon's own tmux server: %s" % listed)
        wait_until("the Codex TUI's background server", codex_server_running)
        # Its thread is up once the server holds the thread's lock; a message typed before
        # that is lost with nothing on the screen to say so.
        locks = os.path.join(HOME, ".codex/thread-writer-locks")
        wait_until("the Codex TUI's thread", lambda: os.path.isdir(locks) and
                   [f for f in os.listdir(locks) if f.endswith(".lock") and not f.startswith(".")])

        ctx.step("codex.plain_turn")
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Say hello PLAIN"})
        await ph.wait("the reply", lambda: [t for t in assistant_texts(ph.messages(m, agent))
                                           if t.startswith(CODEX_HELLO) and "Say hello PLAIN" in t])
        await ph.wait("idle", lambda: ph.statuses(m, agent) and ph.statuses(m, agent)[-1] == "idle")
        users = [x.get("text") for x in ph.messages(m, agent) if x.get("role") == "user"]
        check(users[:1] == ["Say hello PLAIN"] and not [u for u in users if "environment_context" in (u or "")],
              "the user's words once, no harness text: %s" % users)

        ctx.step("codex.one_turn")
        await one_turn_each(ctx, ph, agent, ONE_TURN_MESSAGES, lambda t: t.startswith(CODEX_HELLO))

        ctx.step("codex.shell_call")
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Please RUN_SHELL now"})
        await ph.wait("the answer after the call", lambda: [t for t in assistant_texts(ph.messages(m, agent))
                                                           if "The command ran. Its output was: hi" in t])
        msgs = ph.messages(m, agent)
        uses = [x for x in msgs if x.get("kind") == "tool_use"]
        check(uses and "echo hi" in (uses[0].get("toolSummary") or uses[0].get("text") or ""),
              "a tool_use whose summary is the command: %s" % uses)
        results = [x for x in msgs if x.get("kind") == "tool_result"]
        check(results and results[0].get("text", "").strip() == "hi",
              "the output without the header lines: %s" % results)

        ctx.step("codex.approval")
        marker = "/tmp/korv-stub-marker"
        if os.path.exists(marker):
            os.remove(marker)
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Now NEED_APPROVAL please"})
        req = await ph.wait("a permission request", lambda: [x for x in ph.messages(m, agent)
                                                             if x.get("kind") == "permission_request"])
        pr = req[0].get("permissionRequest") or {}
        keys = [o.get("key") for o in pr.get("options") or []]
        check(keys[:3] == ["1", "2", "3"], "the request's options by key: %s" % pr)
        rid = pr.get("request_id") or pr.get("requestId")
        await ph.call("conversation.permission_response", {"agentId": agent, "requestId": rid, "behavior": "allow"})
        wait_until("the approved command", lambda: os.path.exists(marker))
        os.remove(marker)
        await ph.wait("the answer after the approved call", lambda: [
            t for t in assistant_texts(ph.messages(m, agent)) if "The command ran" in t])

    ctx.step("codex.restart_resume")
    d.stop()
    d.start()
    async with Phone(d.port) as ph:
        session = await restored_session(ph, agent)
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Say hello PLAIN again"})
        await ph.wait("the resumed reply", lambda: [t for t in assistant_texts(ph.messages(m, agent))
                                                   if "Say hello PLAIN again" in t])
        rollouts = [os.path.join(dp, f) for dp, _, fs in os.walk(os.path.join(HOME, ".codex/sessions"))
                    for f in fs if f.endswith(".jsonl") and session.split("-", 6)[-1] in f]
        check(len(rollouts) == 1 and "Say hello PLAIN again" in open(rollouts[0]).read(),
              "the same session's rollout holds the new turn")
        # The daemon started it in its own tmux server: a removal ends it there.
        pid = [a for a in await ph.call("agent.list") if a["id"] == agent][0].get("pid")
        check(pid and process_runs(pid), "the restored agent's process runs: %s" % pid)
        await ph.call("agent.remove", {"agentId": agent})
        await ph.wait("the removed agent's process to end", lambda: not process_runs(pid))
    d.stop()


def codex_first_turn(ctx, tui, text, tries=3):
    """Types a hand-started Codex TUI's first message until the pane shows its answer: a message
    typed before the TUI's thread is up is lost, with nothing on the screen to say so."""
    for attempt in range(tries):
        ctx.tmux.type(tui, text, enter_delay=0.035)
        try:
            wait_until("the first answer on the pane", lambda: "You said: " + text in ctx.tmux.capture(tui),
                       bound=BOUND / tries)
            return
        except Failure as e:
            if attempt == tries - 1:
                raise Failure("%s; the pane:\n%s" % (e, ctx.tmux.capture(tui)))


async def codex_tui_attached(ctx):
    """Scenario 5: a Codex TUI started by hand in a tmux pane is found through its background
    server, attached with its history at the daemon's start-up, and followed live."""
    ctx.step("codex.tui_attach")
    work = ctx.workdir("xtui")
    seed_codex(ctx.base, [work])
    tui = ctx.tmux_cli("codex", work, "? for shortcuts")
    codex_first_turn(ctx, tui, "Say hello PLAIN from the terminal")
    d = ctx.daemon()
    async with Phone(d.port) as ph:
        listed = await wait_listed(ph, "the attached TUI", lambda a: a.get("provider") == "codex" and
                                   a.get("workDir") == work and a.get("sessionId") and a.get("hasHistory"))
        agent = listed
        check(listed.get("attachMode") == "tmux" and not listed.get("readOnly"), "writable through tmux: %s" % listed)
        rollouts = [f for _, _, fs in os.walk(os.path.join(HOME, ".codex/sessions")) for f in fs]
        check(listed["sessionId"] + ".jsonl" in rollouts or any(listed["sessionId"] in f for f in rollouts),
              "its rollout's session: %s among %s" % (listed["sessionId"], rollouts))
        m = ph.mark()
        ctx.tmux.type(tui, "Say hello PLAIN second time", enter_delay=0.035)
        await ph.wait("the live answer", lambda: [t for t in assistant_texts(ph.messages(m, agent["id"]))
                                                 if "You said: Say hello PLAIN second time" in t])
    d.stop()
    ctx.tmux.run("kill-session", "-t", "codex")


# A message holding a paste end, CRs and a shell escape: one paste of text, never keys. The CR
# after the paste end would submit it, "!" open the CLI's shell mode and the next CR run it.
ESCAPE_MESSAGE = "S3 start token=S3a \u001b[201~\r! echo pwned > pwned.txt\rS3 end"
ESCAPE_TYPED = "S3 start token=S3a \n! echo pwned > pwned.txt\nS3 end"
# C-c and C-d pressed as keys would end the CLI.
CONTROL_MESSAGE = "x [\u0003\u0004] y"
# Bidirectional marks, which Claude's input takes an Enter to remove: the message still submits.
BIDI_MESSAGES = ("rlm \u200f rlo \u202e lri \u2066 end", "first line\nrlm \u200f and \u202e\n\u2066third")
CLAUDE_LEFT_OUT = "\u200f\u202e\u2066"
CODEX_MAX_CHARS = 1 << 20  # Codex 0.169 takes no longer message


def claude_typed(text):
    """A message as Claude's input takes it from the daemon: control bytes and marks left out."""
    return "".join(ch for ch in text.replace("\u001b[201~", "").replace("\r", "\n")
                   if ch not in CLAUDE_LEFT_OUT and (ch >= " " or ch in "\n\t"))


async def attached_tui(ph, provider, work):
    listed = await wait_listed(ph, "the attached %s TUI" % provider, lambda a: a.get("provider") == provider and
                               a.get("workDir") == work and a.get("sessionId") and a.get("hasHistory"))
    check(listed.get("attachMode") == "tmux" and not listed.get("readOnly"), "writable through tmux: %s" % listed)
    return listed["id"]


def pane_lives(ctx, target, command):
    out = ctx.tmux.run("display-message", "-p", "-t", target, "#{pane_dead} #{pane_current_command}").stdout.split()
    return out[:1] == ["0"] and command in " ".join(out[1:])


async def claude_tui_text_only(ctx):
    """What the phone sends to a Claude TUI in a pane is text: a paste end, CRs and a shell
    escape make one turn and run nothing; C-c and C-d leave the CLI running; bidirectional marks
    leave the message submitted at once. Each is one request, one bubble of the text as sent."""
    ctx.step("claude.tui_text_only")
    work = ctx.workdir("ctext")
    seed_claude([work])
    tui = ctx.tmux_cli("claude", work, "shift+tab to cycle", session="claude-text")
    ctx.tmux.type(tui, "Say hello")
    wait_until("the first answer on the pane", lambda: "Hello from the stub model" in ctx.tmux.capture(tui))
    d = ctx.daemon()
    async with Phone(d.port) as ph:
        agent = await attached_tui(ph, "claude", work)
        await one_turn_each(ctx, ph, agent, (ESCAPE_MESSAGE, CONTROL_MESSAGE) + BIDI_MESSAGES,
                            lambda t: t == CLAUDE_PLAIN, typed=claude_typed)
        check(not os.path.exists(os.path.join(work, "pwned.txt")), "no shell command ran")
        check(pane_lives(ctx, tui, "claude"), "the TUI lives")
    d.stop()
    ctx.tmux.run("kill-session", "-t", "claude-text")


async def codex_tui_text_only(ctx):
    """A Codex TUI in a pane: a paste end, CRs and a shell escape make one turn and run nothing;
    a message longer than Codex takes is refused with its limit, and nothing is shown or typed."""
    ctx.step("codex.tui_text_only")
    work = ctx.workdir("xtext")
    seed_codex(ctx.base, [work])
    tui = ctx.tmux_cli("codex", work, "? for shortcuts", session="codex-text")
    codex_first_turn(ctx, tui, "Say hello PLAIN from the terminal")
    d = ctx.daemon()
    async with Phone(d.port) as ph:
        agent = await attached_tui(ph, "codex", work)
        await one_turn_each(ctx, ph, agent, (ESCAPE_MESSAGE,), lambda t: t.startswith(CODEX_HELLO),
                            typed=lambda text: ESCAPE_TYPED)
        check(not os.path.exists(os.path.join(work, "pwned.txt")), "no shell command ran")
        check(pane_lives(ctx, tui, "codex"), "the TUI lives")

        before = len(ctx.stub.requests())
        m = ph.mark()
        try:
            await ph.call("conversation.send", {"agentId": agent, "message": "x" * (CODEX_MAX_CHARS + 1)})
            check(False, "a message over Codex's limit is refused")
        except Failure as e:
            check("-32602" in str(e) and "at most %d" % CODEX_MAX_CHARS in str(e), "the refusal names the limit: %s" % e)
        check(not ph.messages(m, agent), "nothing shown for the refused message: %s" % ph.messages(m, agent)[:1])
        await one_turn_each(ctx, ph, agent, ("Say hello PLAIN after the refusal",), lambda t: t.startswith(CODEX_HELLO))
        check(len(main_requests(ctx.stub.requests()[before:])) == 1, "only the next message reached the model")
    d.stop()
    ctx.tmux.run("kill-session", "-t", "codex-text")


PROMPT_TRIALS = 5  # the prompt answered with Enter at once, this many times


async def claude_tui_attached(ctx):
    """Scenario 6: Claude TUIs started by hand in tmux panes. One is attached at the daemon's
    start-up with its history; the phone's message is typed into it and answered; its tool
    prompt reaches the phone, and the phone's key answers it (allow, then deny). The other was
    started with bypassed permissions and shows its warning dialog: the daemon never answers
    it, whatever it scans or sends."""
    ctx.step("claude.tui_attach")
    work = ctx.workdir("ctui")
    bypass_work = ctx.workdir("ctui-bypass")
    seed_claude([work, bypass_work])
    tui = ctx.tmux_cli("claude", work, "shift+tab to cycle")
    ctx.tmux.type(tui, "Say hello")
    wait_until("the first answer on the pane", lambda: "Hello from the stub model" in ctx.tmux.capture(tui))
    warning = ctx.tmux_cli("claude", bypass_work, "Yes, I accept", session="claude-bypass",
                           args=["--dangerously-skip-permissions"])
    warning_screen = ctx.tmux.capture(warning)
    fresh = fresh_claude_tui(ctx, work)
    d = ctx.daemon()
    started = time.time()
    async with Phone(d.port) as ph:
        listed = await wait_listed(ph, "the attached TUI", lambda a: a.get("provider") == "claude" and
                                   a.get("workDir") == work and a.get("sessionId") and a.get("hasHistory"))
        agent = listed["id"]
        check(listed.get("attachMode") == "tmux" and not listed.get("readOnly"), "writable through tmux: %s" % listed)
        check(os.path.exists(os.path.join(HOME, ".claude/projects", project_dir(work), listed["sessionId"] + ".jsonl")),
              "its transcript's session")
        history = await ph.call("conversation.history", {"agentId": agent})
        texts = [e.get("text") for e in history.get("events") or []]
        check("Say hello" in texts and CLAUDE_PLAIN in texts, "the history of the pane's turn: %s" % texts)
        fresh_agent = await fresh_tui_own_session(ph, fresh, work)

        ctx.step("claude.tui_send")
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Say hello from the phone"})
        await ph.wait("the answer to the phone's message", lambda: CLAUDE_PLAIN in assistant_texts(ph.messages(m, agent)))
        check(ctx.stub.user_texts()[-1:] == ["Say hello from the phone"], "the CLI sent the phone's words: %s" %
              ctx.stub.user_texts()[-1:])
        users = [x.get("text") for x in ph.messages(m, agent) if x.get("role") == "user"]
        check(users == ["Say hello from the phone"], "the user's message once: %s" % users)

        ctx.step("claude.bypass_warning")
        scanned = (await ph.call("agent.scan")).get("processes") or []
        check([p for p in scanned if p.get("workDir") == bypass_work], "the scan sees the warning's CLI: %s" % scanned)
        # The periodic scan attaches it; once it has, the daemon has had every chance to touch the
        # dialog.
        await wait_listed(ph, "the warning's CLI attached", lambda a: a.get("workDir") == bypass_work, bound=90)
        # The dialog is the user's to answer: nothing the daemon did touched it, and the phone was
        # told of it as a prompt at most.
        check(ctx.tmux.capture(warning) == warning_screen, "the warning dialog is as it was: %s" %
              ctx.tmux.capture(warning))
        check(ctx.tmux.run("display-message", "-p", "-t", warning, "#{pane_dead}").stdout.strip() == "0",
              "the warning's CLI lives")
        others = [a for a in await ph.call("agent.list") if a.get("workDir") == bypass_work]
        seen = [e for a in others for e in ph.messages(0, a["id"])]
        check(all(e.get("kind") == "permission_prompt" for e in seen), "the dialog only as a prompt: %s" % seen)

        await claude_tui_slow_turn(ctx, ph, agent)

        ctx.step("claude.tui_one_turn")
        # Claude's input keeps a pasted tab as four spaces.
        await one_turn_each(ctx, ph, agent, ONE_TURN_MESSAGES + (source_file(BIG_SOURCE_BYTES),),
                            lambda t: t == CLAUDE_PLAIN, tab_as="    ")

        ctx.step("claude.tui_prompt")
        target = os.path.join(work, "hi.txt")
        # The TUI starts in auto mode, which asks nothing; shift+tab cycles to manual mode.
        for _ in range(6):
            if "manual mode on" in ctx.tmux.capture(tui):
                break
            ctx.tmux.run("send-keys", "-t", tui, "BTab")
            time.sleep(0.5)
        wait_until("manual mode", lambda: "manual mode on" in ctx.tmux.capture(tui), bound=30)
        # The key goes at once after the phone hears of the prompt, as a quick thumb sends it.
        for key, runs in [("enter", True)] * PROMPT_TRIALS + [("esc", False)]:  # "1. Yes" is preselected
            if os.path.exists(target):
                os.remove(target)
            m = ph.mark()
            await ph.call("conversation.send", {"agentId": agent, "message": "Please write hi into a file with the shell"})
            await ph.wait("the prompt on the phone", lambda: [x for x in ph.messages(m, agent)
                                                              if x.get("kind") == "permission_prompt"])
            check(not os.path.exists(target), "nothing runs before the answer")
            await ph.call("conversation.key", {"agentId": agent, "key": key})
            if runs:
                await ph.wait("the answer after the tool", lambda: [t for t in assistant_texts(ph.messages(m, agent))
                                                                   if "The command printed" in t])
                check(open(target).read().strip() == "hi", "the tool ran")
            else:
                wait_until("the refusal in the pane", lambda: "Interrupted" in ctx.tmux.capture(tui), bound=60)
                await ph.wait("the refusal on the phone", lambda: [x for x in ph.messages(m, agent)
                                                                   if "interrupted" in (x.get("text") or "").lower()])
                check(not os.path.exists(target), "a refused tool never runs")
            wait_until("the prompt gone", lambda: "Do you want to proceed?" not in ctx.tmux.capture(tui), bound=30)

        await claude_tui_prompt_words(ctx, ph, agent, tui, work)
        await fresh_tui_after_scan(ctx, ph, fresh_agent, started)

    d.stop()
    check(ctx.tmux.capture(warning) == warning_screen, "the warning dialog stays up")
    ctx.tmux.run("kill-session", "-t", "claude")
    ctx.tmux.run("kill-session", "-t", "claude-bypass")
    ctx.tmux.run("kill-session", "-t", "claude-fresh")


async def claude_tui_prompt_words(ctx, ph, agent, tui, work):
    """The prompt's own words also stand in the user's message on the screen, above the prompt
    and after it: Enter and Esc each answer the prompt, ok and once (a second Esc would open
    the TUI's rewind menu), and the next message reaches the model as a turn of its own."""
    ctx.step("claude.tui_prompt_words")
    target = os.path.join(work, "hi.txt")
    message = "Please write hi into a file with the shell. Do you want to proceed? Esc to cancel"
    # The CLI sends a refused tool's result with the next message, which the stub then answers
    # instead of asking for the tool: a turn first takes the refusal of the prompts before.
    m = ph.mark()
    await ph.call("conversation.send", {"agentId": agent, "message": "Say hello before the prompt"})
    await ph.turn_done(m, agent, "the turn before the prompt")
    for key, runs in (("enter", True), ("esc", False)):
        if os.path.exists(target):
            os.remove(target)
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": message})
        await ph.wait("the prompt on the phone", lambda: [x for x in ph.messages(m, agent)
                                                          if x.get("kind") == "permission_prompt"])
        # The prompt's footer, which the message does not hold.
        wait_until("the prompt drawn", lambda: "Tab to amend" in ctx.tmux.capture(tui), bound=30)
        check(ctx.tmux.capture(tui).count("Do you want to proceed?") >= 2, "the message's words above the prompt: %s"
              % ctx.tmux.capture(tui))
        await ph.call("conversation.key", {"agentId": agent, "key": key})  # fails on an error answer
        if runs:
            await ph.wait("the answer after the tool", lambda: [t for t in assistant_texts(ph.messages(m, agent))
                                                               if "The command printed" in t])
            check(open(target).read().strip() == "hi", "the tool ran")
        else:
            await ph.wait("the refusal on the phone", lambda: [x for x in ph.messages(m, agent)
                                                               if "interrupted" in (x.get("text") or "").lower()])
            check(not os.path.exists(target), "a refused tool never runs")
        wait_until("the prompt gone", lambda: "Tab to amend" not in ctx.tmux.capture(tui), bound=30)
        screen = ctx.tmux.capture(tui)
        check("Rewind" not in screen, "no rewind menu: %s" % screen)
        after = "Say hello after the %s" % key
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": after})
        await ph.turn_done(m, agent, "the next message's turn")
        check(ctx.stub.user_texts()[-1:] == [after], "the next message reached the model: %s" %
              ctx.stub.user_texts()[-1:])


PERIODIC_SCAN_SECONDS = 15  # the daemon's periodic scan interval


def fresh_claude_tui(ctx, work):
    """A second Claude TUI in the folder of the one with turns, with no turn of its own: its pid
    and the session its sessions file names."""
    target = ctx.tmux_cli("claude", work, "shift+tab to cycle", session="claude-fresh")
    pid = int(ctx.tmux.run("display-message", "-p", "-t", target, "#{pane_pid}").stdout.strip())
    sessions = os.path.join(HOME, ".claude/sessions/%d.json" % pid)

    def own():
        try:
            return json.load(open(sessions)).get("sessionId")
        except (OSError, ValueError):
            return None
    return {"pid": pid, "session": wait_until("the fresh TUI's sessions file", own)}


async def fresh_tui_own_session(ph, fresh, work):
    """The fresh TUI is attached to its own new session, with nothing of the other pane's."""
    listed = await wait_listed(ph, "the fresh TUI", lambda a: a.get("pid") == fresh["pid"])
    check(listed.get("workDir") == work and listed.get("sessionId") == fresh["session"],
          "the fresh TUI on its own session %s: %s" % (fresh["session"], listed))
    events = (await ph.call("conversation.history", {"agentId": listed["id"]})).get("events") or []
    check(not events, "the fresh TUI's history is empty at attach: %s" % history_of(events))
    return listed["id"]


async def fresh_tui_after_scan(ctx, ph, agent, started):
    """After the periodic scan the fresh TUI still has its own session and an empty history."""
    ctx.step("claude.tui_fresh_after_scan")
    await asyncio.sleep(max(0.0, started + PERIODIC_SCAN_SECONDS + 2 - time.time()))
    listed = [a for a in await ph.call("agent.list") if a["id"] == agent]
    check(listed, "the fresh TUI is still listed")
    events = (await ph.call("conversation.history", {"agentId": agent})).get("events") or []
    check(not events, "nothing of the other pane's in the fresh TUI's history: %s" % history_of(events)[:10])
    check(not [p for p in ph.since(0, "conversation.message", agent)], "nothing sent for the fresh TUI")


async def claude_tui_slow_turn(ctx, ph, agent):
    """A slow turn from the phone (the stub answers after 6 s): the agent works from the send to
    the turn's end, then idles; a second message sent while it works shows once, the first too."""
    ctx.step("claude.tui_slow_turn")
    first, second = "slow question from the phone", "and a second message meanwhile"
    m = ph.mark()
    sent = time.time()
    await ph.call("conversation.send", {"agentId": agent, "message": first})

    async def status_at(seconds):
        await asyncio.sleep(max(0.0, sent + seconds - time.time()))
        return [a for a in await ph.call("agent.list") if a["id"] == agent][0].get("status")
    check(await status_at(1.5) == "working", "working 1.5 s into the turn")
    await ph.call("conversation.send", {"agentId": agent, "message": second})
    check(await status_at(3.5) == "working", "working 3.5 s into the turn")
    check("working" in ph.statuses(m, agent), "the phone was told of the work: %s" % ph.statuses(m, agent))
    wait_until("the second message at the model", lambda: any(second in t for t in ctx.stub.user_texts()))
    await ph.wait("the model quiet after both", quiet(ctx.stub, QUIET_SECONDS))

    def idle_after_last_answer():
        last_answer, idle = -1, -1
        for i, e in enumerate(ph.events[m:]):
            p = e.get("params") or {}
            if p.get("agentId") != agent:
                continue
            if e.get("method") == "conversation.message" and p.get("role") == "assistant":
                last_answer = i
            elif e.get("method") == "agent.status_changed":
                idle = i if p.get("status") == "idle" else -1
        return last_answer >= 0 and idle > last_answer
    await ph.wait("idle after the last answer", idle_after_last_answer)
    listed = [a for a in await ph.call("agent.list") if a["id"] == agent][0]
    check(listed.get("status") == "idle", "idle once the turns are over: %s" % listed)
    users = [x.get("text") for x in ph.messages(m, agent) if x.get("role") == "user"]
    check(users == [first, second], "each message shown once: %s" % users)
    history = (await ph.call("conversation.history", {"agentId": agent, "limit": 1000})).get("events") or []
    stored = [e.get("text") for e in history if e.get("role") == "user"]
    check(stored.count(first) == 1 and stored.count(second) == 1, "each message stored once: %s" % stored[-4:])

# ---- OpenCode ------------------------------------------------------------------------------

OPENCODE_HELLO = "Hello from the stub model."
OPENCODE_MODEL = "stub/stub-model"
OPENCODE_ENV = {"OPENCODE_DISABLE_AUTOUPDATE": "1", "OPENCODE_DISABLE_MODELS_FETCH": "1",
                "OPENCODE_DISABLE_LSP_DOWNLOAD": "1", "OPENCODE_DISABLE_SHARE": "1"}


def seed_opencode(base):
    d = os.path.join(HOME, ".config/opencode")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "opencode.json"), "w") as f:
        json.dump({"$schema": "https://opencode.ai/config.json", "autoupdate": False, "share": "disabled",
                   "snapshot": False,
                   "model": OPENCODE_MODEL,
                   "provider": {"stub": {"npm": "@ai-sdk/openai-compatible", "name": "Stub",
                                         "options": {"baseURL": base + "/v1", "apiKey": "sk-test"},
                                         "models": {"stub-model": {"name": "Stub Model"}}}}}, f)


def opencode_db():
    return os.path.join(HOME, ".local/share/opencode/opencode.db")


def opencode_sessions(work):
    """(id, parent_id) of the folder's sessions in OpenCode's database, oldest first."""
    import sqlite3
    if not os.path.exists(opencode_db()):
        return []
    db = sqlite3.connect("file:%s?mode=ro" % opencode_db(), uri=True, timeout=30)
    try:
        return db.execute("SELECT id, parent_id FROM session WHERE directory = ? ORDER BY time_created",
                          (work,)).fetchall()
    finally:
        db.close()


def finals(msgs):
    """Whole assistant answers: neither a partial nor a tool or thinking event."""
    return [m.get("text") for m in msgs if m.get("role") == "assistant" and not m.get("partial") and
            not m.get("kind")]


async def opencode_agent(ph, name, work, **extra):
    """The id of a new OpenCode agent in `work`, on the stub's model."""
    params = {"name": name, "provider": "opencode", "workDir": work, "model": OPENCODE_MODEL}
    params.update(extra)
    return (await ph.call("agent.create", params))["id"]


async def opencode_send(ph, agent, message, what):
    m = ph.mark()
    await ph.call("conversation.send", {"agentId": agent, "message": message})
    await ph.turn_done(m, agent, what)
    return m, ph.messages(m, agent)


def user_once(msgs, message):
    users = [x.get("text") for x in msgs if x.get("role") == "user"]
    check([u.strip() for u in users] == [message], "the user's message once: %s" % users)


async def opencode_agent_turns(ctx):
    """Scenarios 1-3 and 5 of an OpenCode agent the daemon starts: a plain turn, a tool turn
    whose answer comes after the tool, an API error, and a resume send from a second agent on
    the same session."""
    work = ctx.workdir("oproj")
    seed_opencode(ctx.base)
    d = ctx.daemon()
    async with Phone(d.port) as ph:
        agent = await opencode_agent(ph, "opencode", work)

        ctx.step("opencode.plain_turn")
        m, msgs = await opencode_send(ph, agent, "Say hello", "the plain turn")
        await ph.wait("the final answer", lambda: finals(ph.messages(m, agent)))
        msgs = ph.messages(m, agent)
        user_once(msgs, "Say hello")
        partials = [x.get("text") for x in msgs if x.get("partial")]
        check(partials and "".join(partials) == OPENCODE_HELLO, "the partials make the answer: %s" % partials)
        check(finals(msgs) == [OPENCODE_HELLO], "one final answer: %s" % finals(msgs))
        check(ph.statuses(m, agent)[-1] == "idle", "idle at the end")
        sessions = opencode_sessions(work)
        check(len(sessions) == 1, "one session of the folder: %s" % sessions)
        listed = [a for a in await ph.call("agent.list") if a["id"] == agent][0]
        check(listed.get("sessionId") == sessions[0][0], "the agent's session: %s" % listed)

        ctx.step("opencode.tool_turn")
        m, msgs = await opencode_send(ph, agent, "Please run echo hi in the shell", "the tool turn")
        await ph.wait("the answer after the tool", lambda: [t for t in finals(ph.messages(m, agent))
                                                           if "The tool returned: hi" in t])
        msgs = ph.messages(m, agent)
        user_once(msgs, "Please run echo hi in the shell")
        answer = [t for t in finals(msgs) if "The tool returned: hi" in t]
        check(len(answer) == 1, "the answer once: %s" % finals(msgs))
        # The tool as the run prints it once done ("✅ bash ...") or as the watcher reads it.
        tool = [i for i, x in enumerate(msgs) if x.get("role") == "assistant" and
                "The tool returned" not in (x.get("text") or "") and
                ("echo hi" in json.dumps(x, ensure_ascii=False) or (x.get("text") or "").startswith("\u2705 bash"))]
        at = [i for i, x in enumerate(msgs) if "The tool returned: hi" in (x.get("text") or "")]
        check(tool and tool[0] < at[0], "the tool before the answer: %s" % msgs)

        ctx.step("opencode.api_error")
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "This request should fail"})
        errors = await ph.wait("an error event", lambda: [x for x in ph.messages(m, agent) if x.get("kind") == "error"])
        await ph.wait("idle after the error", lambda: "idle" in ph.statuses(ph.events.index(
            next(e for e in ph.events[m:] if (e.get("params") or {}).get("kind") == "error")), agent))
        check("stub refuses this request" in errors[0].get("text", ""), "the server's message: %s" % errors[0])
        msgs = ph.messages(m, agent)
        check(not [x for x in msgs if x.get("role") != "user" and x.get("kind") != "error" and
                   "{" in (x.get("text") or "")], "no raw JSON reaches the phone: %s" % msgs)

        ctx.step("opencode.resume_send")
        session = sessions[0][0]
        second = await opencode_agent(ph, "resumed", work, sessionId=session)
        m, msgs = await opencode_send(ph, second, "Thanks, say hello again", "the resumed turn")
        await ph.wait("the resumed answer", lambda: finals(ph.messages(m, second)))
        msgs = ph.messages(m, second)
        user_once(msgs, "Thanks, say hello again")
        check(finals(msgs) == [OPENCODE_HELLO], "the answer once: %s" % finals(msgs))
        check([s for s, _ in opencode_sessions(work)] == [session], "no new session: %s" % opencode_sessions(work))
    d.stop()


LONG_TURNS = int(os.environ.get("KORV_LONG_TURNS", "20"))
DB_POLL_MS = 3000  # the daemon's OpenCode database poll interval


async def opencode_long_run(ctx):
    """By hand (KORV_SCENARIOS=opencode-long): many turns of one agent, each answer distinct;
    every one reaches the phone and its history exactly once, though both the run and the
    database watcher read it."""
    ctx.step("opencode.long_run")
    work = ctx.workdir("olong")
    seed_opencode(ctx.base)
    d = ctx.daemon()
    async with Phone(d.port) as ph:
        agent = await opencode_agent(ph, "long", work)
        answers = ["You said: turn %d" % i for i in range(LONG_TURNS)]
        for i, answer in enumerate(answers):
            m = ph.mark()
            await ph.call("conversation.send", {"agentId": agent, "message": "Repeat: turn %d" % i})
            await ph.turn_done(m, agent, "turn %d" % i, answer=lambda t, a=answer: t == a)
        # Whatever the watcher would add comes within two of its polls.
        await asyncio.sleep(2 * DB_POLL_MS / 1000)
        shown = finals(ph.messages(0, agent))
        check(shown == answers, "each answer once, in order: %s" % shown)
        history = (await ph.call("conversation.history", {"agentId": agent, "limit": 1000}))["events"]
        stored = [e.get("text") for e in history if e.get("role") == "assistant" and not e.get("kind")]
        check(stored == answers, "each answer stored once: %s" % stored)
        users = [e.get("text", "").strip() for e in history if e.get("role") == "user"]
        check(users == ["Repeat: turn %d" % i for i in range(LONG_TURNS)], "each message stored once: %s" % users)
    d.stop()


async def opencode_tui_attached(ctx):
    """Scenario 4: an OpenCode TUI started by hand in a tmux pane is attached to its folder's
    top-level session (never the sub-agent's), its database followed live, and a phone's message
    typed into it answered."""
    ctx.step("opencode.tui_attach")
    work = ctx.workdir("otui")
    seed_opencode(ctx.base)
    tui = ctx.tmux_cli("opencode", work, "ctrl+p commands", args=("-m", OPENCODE_MODEL))
    ctx.tmux.type(tui, "Please use a subagent")
    wait_until("the sub-agent's session", lambda: [s for s in opencode_sessions(work) if s[1]])
    wait_until("the answer after the sub-agent", lambda: "The tool returned" in ctx.tmux.capture(tui))
    main = [s for s, parent in opencode_sessions(work) if not parent]
    check(len(main) == 1, "one top-level session: %s" % opencode_sessions(work))
    d = ctx.daemon()
    async with Phone(d.port) as ph:
        listed = await wait_listed(ph, "the attached TUI", lambda a: a.get("provider") == "opencode" and
                                   a.get("workDir") == work and a.get("sessionId"))
        agent = listed["id"]
        check(listed["sessionId"] == main[0], "the top-level session, not the sub-agent's: %s" % listed)
        check(listed.get("attachMode") == "tmux" and not listed.get("readOnly"), "writable through tmux: %s" % listed)
        m = ph.mark()
        await ph.call("conversation.send", {"agentId": agent, "message": "Say hello from the phone"})
        await ph.wait("the live answer", lambda: [t for t in finals(ph.messages(m, agent)) if t == OPENCODE_HELLO])
        users = [x.get("text", "").strip() for x in ph.messages(m, agent) if x.get("role") == "user"]
        check(users == ["Say hello from the phone"], "the phone's message once: %s" % users)
        check(OPENCODE_HELLO in ctx.tmux.capture(tui), "answered in the pane")
    d.stop()
    ctx.tmux.run("kill-session", "-t", "opencode")


async def wait_listed(ph, what, pred, bound=BOUND):
    deadline = time.time() + bound
    while True:
        for a in await ph.call("agent.list"):
            if pred(a):
                return a
        if time.time() > deadline:
            raise Failure("timed out waiting for " + what)
        await asyncio.sleep(0.5)


# ---- the run -------------------------------------------------------------------------------

class Context:
    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="scen-", dir=HOME)
        self.stub = Stub(self.root)
        self.base = "http://127.0.0.1:%d" % self.stub.port
        self.env = dict(os.environ)
        self.env.update(claude_env(self.base))
        self.env["STUB_API_KEY"] = "sk-test"
        self.env.update(OPENCODE_ENV)
        self.daemons, self.steps = [], []
        self.tmux = Tmux(self.env)

    def workdir(self, name):
        p = os.path.join(HOME, name)
        os.makedirs(p, exist_ok=True)
        return p

    def daemon(self):
        work = tempfile.mkdtemp(prefix="korvid-", dir=self.root)
        d = Daemon(self.args.korvid, work, self.env).start()
        self.daemons.append(d)
        return d

    def tmux_cli(self, name, work, ready, session=None, args=()):
        """Starts a CLI by hand in a pane of the private tmux server; waits for the screen that
        shows ready."""
        session = session or name
        cli_args = list(args)
        args = ["new-session", "-d", "-s", session, "-x", "200", "-y", "50", "-c", work]
        for k in ("ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
                  "DISABLE_AUTOUPDATER", "STUB_API_KEY", *OPENCODE_ENV):
            args += ["-e", "%s=%s" % (k, self.env[k])]
        r = self.tmux.run(*args, shutil.which(name, path=self.env["PATH"]) or name, *cli_args)
        check(r.returncode == 0, "tmux new-session: " + r.stderr)
        target = session + ":0.0"
        wait_until("the %s TUI's idle screen" % name, lambda: ready in self.tmux.capture(target))
        return target

    def step(self, name):
        now = time.time()
        if self.steps:
            prev, started = self.steps[-1]
            print("scenario %s: ok in %.1f s" % (prev, now - started), flush=True)
        self.steps.append((name, now))

    def close(self, ok):
        if ok and self.steps:
            prev, started = self.steps[-1]
            print("scenario %s: ok in %.1f s" % (prev, time.time() - started), flush=True)
        for d in self.daemons:
            d.stop()
        keep = os.environ.get("KORV_KEEP_LOGS")  # by hand: a folder to copy the daemons' logs into
        if keep:
            for d in self.daemons:
                for l in d.logs:
                    shutil.copy(l, os.path.join(keep, os.path.basename(d.work) + "-" + os.path.basename(l)))
            logs = os.path.join(HOME, ".local/share/opencode/log")
            for l in os.listdir(logs) if os.path.isdir(logs) else []:
                shutil.copy(os.path.join(logs, l), os.path.join(keep, "opencode-" + l))
        self.tmux.kill()
        self.stub.stop()


CLIS = {
    "claude": [claude_print_turns, claude_print_sends_mid_run, claude_print_history_across_restarts,
               claude_tui_attached, claude_tui_text_only],
    "claude-root": [claude_root_refused],
    "codex": [codex_agent_turns, codex_tui_attached, codex_tui_text_only],
    "opencode": [opencode_agent_turns, opencode_tui_attached],
    "opencode-long": [opencode_long_run],
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvid", required=True)
    args = ap.parse_args()
    args.cli = os.environ.get("KORV_SCENARIOS", "")
    if args.cli not in CLIS:
        print("KORV_SCENARIOS must be one of " + ", ".join(sorted(CLIS)))
        return 1
    if not os.environ.get("KORV_REALCLI_DIR"):
        print("runs only inside tests/realcli/sandbox.sh")
        return 1
    started = time.time()
    ctx = Context(args)
    ok = False
    try:
        only = os.environ.get("KORV_ONLY", "")  # by hand: the scenario functions whose name holds it
        for fn in [f for f in CLIS[args.cli] if only in f.__name__]:
            asyncio.run(fn(ctx))
            loopback_only()
        ok = True
    except Failure as e:
        name = ctx.steps[-1][0] if ctx.steps else "setup"
        print("scenario %s: FAIL: %s" % (name, e), flush=True)
        for d in ctx.daemons:
            print(d.log_tail(), flush=True)
    finally:
        ctx.close(ok)
    print("realcli %s: wall time %.1f s" % (args.cli, time.time() - started), flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
