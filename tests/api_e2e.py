#!/usr/bin/python3
"""Every method of the daemon's API, as a phone would call it: a real korvid, fake CLIs on PATH,
an independent WebSocket client. Each method is called once with valid params and once with bad
ones; each must answer with a result or a JSON-RPC error with a message (never "method not
found"), and the daemon must keep serving.

Arguments: the korvid executable and the source folder. Prints what it checks; exits 1 on the
first failure."""
import asyncio, base64, json, os, subprocess, sys, tempfile, time

import websockets

KORVID, SRC = sys.argv[1], sys.argv[2]
TOKEN = "e2e-api-token"
BOUND = 120  # seconds; only a failing run waits this long
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\0" * 16).decode()

METHODS = [
    "rpc.ping", "agent.list", "agent.scan", "agent.create", "agent.attach", "agent.stop",
    "agent.restart", "agent.rename", "agent.remove", "session.list", "session.create",
    "session.attach", "session.catalog", "conversation.send", "conversation.key",
    "conversation.image", "conversation.history", "conversation.permission_response",
    "conversation.tool_result", "conversation.clear", "provider.list", "provider.switch",
    "provider.add", "system.info", "system.suggest_dirs", "system.mkdir", "system.skills",
    "system.slash_commands", "opencode.models",
]

home = tempfile.mkdtemp(prefix="korv-api-")
work = os.path.join(home, "proj")
bin_dir = os.path.join(home, "bin")
data_dir = os.path.join(home, "data")
for d in (work, bin_dir, os.path.join(home, ".korvid")):
    os.makedirs(d)
# One reply for every run; the real CLI's lines of a plain turn.
with open(os.path.join(bin_dir, "opencode"), "w") as f:
    f.write("#!/bin/sh\ncat >/dev/null\n"
            "echo '{\"type\":\"text\",\"part\":{\"text\":\"hello from opencode\"}}'\n"
            "echo '{\"type\":\"step_finish\",\"part\":{\"reason\":\"stop\"}}'\n")
os.chmod(os.path.join(bin_dir, "opencode"), 0o755)
env = dict(os.environ, HOME=home, TMUX_TMPDIR=os.path.join(home, "tmux"), TMPDIR=home,
           KORVID_CONFIG=os.path.join(home, ".korvid/config.json"),
           PATH=bin_dir + ":" + os.path.join(SRC, "tests/fakecli") + ":" + os.environ.get("PATH", ""))
env.pop("TMUX", None)
os.makedirs(env["TMUX_TMPDIR"])
with open(env["KORVID_CONFIG"], "w") as f:
    json.dump({"port": 0, "token": TOKEN, "data_dir": data_dir}, f)
log_path = os.path.join(home, "korvid.log")
daemon = None


def fail(msg):
    print("FAIL:", msg, flush=True)
    if daemon and daemon.poll() is None:
        daemon.kill()
        daemon.wait()
    if os.path.exists(log_path):
        print("--- korvid log ---\n" + open(log_path, errors="replace").read()[-8000:], flush=True)
    subprocess.run(["rm", "-rf", home])
    sys.exit(1)


def start_daemon():
    global daemon
    out = open(log_path, "w")
    daemon = subprocess.Popen([KORVID, "start"], env=env, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
    marker = "korvid listening on 127.0.0.1:"
    deadline = time.time() + BOUND
    while time.time() < deadline:
        text = open(log_path, errors="replace").read()
        at = text.find(marker)
        if at >= 0:
            return int(text[at + len(marker):].split()[0])
        if daemon.poll() is not None:
            fail("korvid ended: " + text)
        time.sleep(0.1)
    fail("timed out waiting for korvid to listen")


class Phone:
    def __init__(self, ws):
        self.ws, self.next_id, self.answered = ws, 0, set()

    async def call(self, method, params):
        self.next_id += 1
        req = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            req["params"] = params
        await self.ws.send(json.dumps(req))
        deadline = time.time() + BOUND
        while True:
            left = deadline - time.time()
            if left <= 0:
                fail("%s: no answer" % method)
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), left))
            # Params that are no object make the message no request: its -32700 has no id.
            if msg.get("id") == self.next_id or ("id" not in msg and "error" in msg):
                return msg

    async def check(self, method, params, want=None):
        """One call: a result, or an error with a code and a message; `want` "result" or
        "error" when the outcome is fixed."""
        msg = await self.call(method, params)
        err = msg.get("error")
        if err is not None:
            if not isinstance(err.get("code"), int) or not str(err.get("message", "")).strip():
                fail("%s %s: error without code or text: %s" % (method, json.dumps(params), msg))
            if err["code"] == -32601:
                fail("%s: method not found" % method)
            if want == "result":
                fail("%s %s: wanted a result, got %s" % (method, json.dumps(params), err))
            outcome = "error %d %s" % (err["code"], err["message"])
        elif "result" in msg:
            if want == "error":
                fail("%s %s: wanted an error, got %s" % (method, json.dumps(params), msg["result"]))
            outcome = "result"
        else:
            fail("%s: neither result nor error: %s" % (method, msg))
        self.answered.add(method)
        print("%-34s %s" % (method, outcome[:110]), flush=True)
        return msg.get("result")


def images_under(folder):
    for root, _, files in os.walk(folder):
        for name in files:
            return os.path.join(root, name)
    return None


async def scenario(port):
    url = "ws://127.0.0.1:%d/ws" % port
    async with websockets.connect(url, extra_headers={"Authorization": "Bearer " + TOKEN},
                                  max_size=None) as ws:
        p = Phone(ws)
        await p.check("rpc.ping", None, "result")
        await p.check("rpc.ping", [1, 2])

        # Agents and sessions.
        await p.check("agent.list", {}, "result")
        await p.check("agent.list", "not an object")
        created = await p.check("agent.create", {"provider": "claude", "workDir": work, "name": "e2e"}, "result")
        claude = created["id"]
        await p.check("agent.create", {"provider": 42}, "error")
        oc = (await p.check("agent.create", {"provider": "opencode", "workDir": work, "sessionId": "ses_e2e"},
                            "result"))["id"]
        await p.check("agent.rename", {"agentId": claude, "name": "renamed"}, "result")
        await p.check("agent.rename", {"agentId": "no-such-agent", "name": "x"}, "error")
        await p.check("agent.scan", {}, "result")
        await p.check("agent.scan", "not an object")
        await p.check("agent.attach", {"pid": os.getpid()}, "error")  # not a CLI
        await p.check("agent.attach", {"pid": "twelve"}, "error")
        await p.check("session.list", {}, "result")
        await p.check("session.list", 7)
        await p.check("session.catalog", {}, "result")
        await p.check("session.catalog", 7)
        await p.check("session.create", {"provider": "claude", "workDir": work}, "result")
        await p.check("session.create", {"workDir": 5}, "error")
        await p.check("session.attach", {"agentId": claude}, "result")
        await p.check("session.attach", {}, "error")

        # Conversation.
        await p.check("conversation.send", {"agentId": claude, "message": "hello",
                                            "images": [{"data": PNG, "mimeType": "image/png"}]}, "result")
        await p.check("conversation.send", {"agentId": claude, "message": ""}, "error")
        await p.check("conversation.send", {"agentId": oc, "message": "hello opencode"}, "result")
        await p.check("conversation.history", {"agentId": claude, "limit": 50}, "result")
        await p.check("conversation.history", {"agentId": claude, "limit": "many"}, "error")
        image = images_under(os.path.join(data_dir, "images"))
        if not image:
            fail("the sent image was not stored under %s/images" % data_dir)
        got = await p.check("conversation.image", {"path": image}, "result")
        if base64.b64decode(got["data"])[:8] != b"\x89PNG\r\n\x1a\n":
            fail("conversation.image gave other bytes")
        await p.check("conversation.image", {"path": "/etc/passwd"}, "error")
        await p.check("conversation.key", {"agentId": claude, "key": "enter"})
        await p.check("conversation.key", {"agentId": claude, "key": "no-such-key"}, "error")
        await p.check("conversation.permission_response",
                      {"agentId": claude, "requestId": "req-1", "behavior": "allow"}, "error")
        await p.check("conversation.permission_response",
                      {"agentId": claude, "requestId": "req-1", "behavior": "maybe"}, "error")
        await p.check("conversation.tool_result", {"agentId": claude, "toolUseId": "tu-1", "content": "42"})
        await p.check("conversation.tool_result", {"agentId": claude, "toolUseId": "", "content": ""}, "error")
        await p.check("conversation.clear", {"agentId": oc, "nodeId": "n1"}, "result")
        await p.check("conversation.clear", {"agentId": ["x"]}, "error")

        # Providers: no cc-switch store at first, then one made by provider.add.
        await p.check("provider.list", {}, "result")
        await p.check("provider.list", {"agentId": 1}, "error")
        await p.check("provider.add", {"name": "e2e", "baseUrl": "http://127.0.0.1:9", "authToken": "tok-e2e",
                                       "model": "m1"}, "result")
        await p.check("provider.add", {"name": ""}, "error")
        listed = await p.check("provider.list", {}, "result")
        ids = [x.get("id") for x in (listed.get("providers") or []) if isinstance(x, dict)]
        if not ids:
            fail("provider.list after provider.add lists nothing: %s" % listed)
        await p.check("provider.switch", {"providerId": ids[0]}, "result")
        await p.check("provider.switch", {"providerId": ""}, "error")

        # System and OpenCode.
        await p.check("system.info", {}, "result")
        await p.check("system.info", "not an object")
        await p.check("system.suggest_dirs", {}, "result")
        await p.check("system.suggest_dirs", 3)
        await p.check("system.mkdir", {"path": os.path.join(home, "made")}, "result")
        if not os.path.isdir(os.path.join(home, "made")):
            fail("system.mkdir made no folder")
        await p.check("system.mkdir", {"path": ""}, "error")
        await p.check("system.skills", {}, "result")
        await p.check("system.skills", 3)
        await p.check("system.slash_commands", {"agentId": claude}, "result")
        await p.check("system.slash_commands", {"agentId": 5}, "error")
        await p.check("opencode.models", {}, "result")
        await p.check("opencode.models", 3)

        # The end of an agent's life.
        await p.check("agent.stop", {"agentId": claude}, "result")
        await p.check("agent.stop", {"agentId": 9}, "error")
        await p.check("agent.restart", {"agentId": claude}, "result")
        await p.check("agent.restart", {"agentId": "no-such-agent"}, "error")
        await p.check("agent.remove", {"agentId": claude}, "result")
        await p.check("agent.remove", {"agentId": claude}, "error")

        await p.check("rpc.ping", {}, "result")
        missing = sorted(set(METHODS) - p.answered)
        if missing:
            fail("not called: %s" % missing)
    if daemon.poll() is not None:
        fail("korvid ended during the run")
    # A second connection is still served after all of it.
    async with websockets.connect(url + "?token=" + TOKEN) as ws:
        await Phone(ws).check("rpc.ping", None, "result")


port = start_daemon()
try:
    asyncio.run(scenario(port))
except SystemExit:
    raise
except Exception as e:  # a dropped connection, a refused handshake
    fail("%s: %s" % (type(e).__name__, e))
daemon.terminate()
try:
    daemon.wait(BOUND)
except subprocess.TimeoutExpired:
    daemon.kill()
    daemon.wait()
subprocess.run(["rm", "-rf", home])
print("PASS", flush=True)
