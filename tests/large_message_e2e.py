#!/usr/bin/python3
"""One 20 MiB message, sent to a real korvid while two other clients only listen, then through a
real korvane to that daemon while two other phones only listen: the send either works for
everyone or is refused with a clear error, and nobody is dropped (the listeners get the message
and still answer; the gateway's link to the node stays up). Once of plain letters, once of "<",
which our writers escape to six bytes each (120 MiB, more than any of us reads).

Arguments: the korvid and korvane executables and the source folder. Prints what it checks;
exits 1 on the first failure."""
import asyncio, json, os, subprocess, sys, tempfile, time

import websockets

KORVID, KORVANE, SRC = sys.argv[1], sys.argv[2], sys.argv[3]
TOKEN, GW_TOKEN = "e2e-large-token", "e2e-large-gw"
BOUND = 120  # seconds; only a failing run waits this long
TEXTS = ["a" * (20 << 20), "<" * (20 << 20)]

home = tempfile.mkdtemp(prefix="korv-large-")
work = os.path.join(home, "proj")
for d in (work, os.path.join(home, ".korvid"), os.path.join(home, ".korvane"), os.path.join(home, "tmux")):
    os.makedirs(d)
env = dict(os.environ, HOME=home, TMUX_TMPDIR=os.path.join(home, "tmux"),
           KORVID_CONFIG=os.path.join(home, ".korvid/config.json"),
           PATH=os.path.join(SRC, "tests/fakecli") + ":" + os.environ.get("PATH", ""),
           FAKE_CLAUDE_STDIN=os.path.join(home, "claude.in"))
env.pop("TMUX", None)
with open(env["KORVID_CONFIG"], "w") as f:
    json.dump({"port": 0, "token": TOKEN, "data_dir": os.path.join(home, "data")}, f)
procs = {}


def log_of(name):
    path = os.path.join(home, name + ".log")
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def fail(msg):
    print("FAIL:", msg, flush=True)
    for name, p in procs.items():
        if p.poll() is None:
            p.kill()
            p.wait()
        print("--- %s log ---\n%s" % (name, log_of(name)[-6000:]), flush=True)
    subprocess.run(["rm", "-rf", home])
    sys.exit(1)


def start(name, argv, marker):
    out = open(os.path.join(home, name + ".log"), "w")
    procs[name] = subprocess.Popen(argv, env=env, stdout=out, stderr=out, stdin=subprocess.DEVNULL, cwd=home)
    deadline = time.time() + BOUND
    while time.time() < deadline:
        text = log_of(name)
        at = text.find(marker)
        if at >= 0:
            return int(text[at + len(marker):].split()[0])
        if procs[name].poll() is not None:
            fail(name + " ended")
        time.sleep(0.1)
    fail("timed out waiting for %s to listen" % name)


async def connect(port, token):
    return await websockets.connect("ws://127.0.0.1:%d/ws" % port,
                                    extra_headers={"Authorization": "Bearer " + token}, max_size=None)


async def answer(ws, rid):
    """The reply to request `rid`, skipping events."""
    deadline = time.time() + BOUND
    while True:
        msg = json.loads(await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.time())))
        if msg.get("id") == rid:
            return msg


async def call(ws, rid, method, params):
    await ws.send(json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}))
    return await answer(ws, rid)


async def user_message(ws, who, text):
    """Waits for the broadcast of the large user message."""
    deadline = time.time() + BOUND
    while True:
        try:
            msg = json.loads(await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.time())))
        except websockets.ConnectionClosed as e:
            fail("%s was dropped: %s" % (who, e))
        except asyncio.TimeoutError:
            fail("%s never got the message" % who)
        p = msg.get("params") or {}
        if msg.get("method") == "conversation.message" and p.get("role") == "user" and len(p.get("text", "")) > 1000:
            if p["text"] != text:
                fail("%s got another text (%d bytes)" % (who, len(p["text"])))
            return


async def still_there(ws, who):
    try:
        got = await call(ws, 99, "rpc.ping", {})
    except websockets.ConnectionClosed as e:
        fail("%s was dropped: %s" % (who, e))
    if "result" not in got:
        fail("%s: rpc.ping gave %s" % (who, got))


async def large_send(sender, listeners, agent, extra, text):
    params = dict({"agentId": agent, "message": text}, **extra)
    await sender.send(json.dumps({"jsonrpc": "2.0", "id": 7, "method": "conversation.send", "params": params}))
    try:
        got = await answer(sender, 7)
    except websockets.ConnectionClosed as e:
        fail("the sender was dropped: %s" % e)
    err = got.get("error") or {}
    if err.get("code") == -32602:
        # Refused up front: a clear text, and nothing went out.
        if err.get("message") != "message too large":
            fail("unclear refusal: %s" % err)
        print("refused: message too large", flush=True)
    else:
        for i, ws in enumerate(listeners):
            await user_message(ws, "listener %d" % (i + 1), text)
        print("every listener got the 20 MiB message", flush=True)
    for i, ws in enumerate(listeners):
        await still_there(ws, "listener %d" % (i + 1))
    await still_there(sender, "the sender")


async def scenario(port, gw_port):
    sender, *listeners = [await connect(port, TOKEN) for _ in range(3)]
    created = await call(sender, 1, "agent.create", {"provider": "claude", "workDir": work, "name": "large"})
    if "result" not in created:
        fail("agent.create: %s" % created)
    agent = created["result"]["id"]
    for text in TEXTS:
        print("daemon: one sender, two listeners (%r)" % text[0], flush=True)
        await large_send(sender, listeners, agent, {}, text)

    phone, *others = [await connect(gw_port, GW_TOKEN) for _ in range(3)]
    deadline = time.time() + BOUND
    while True:
        nodes = await call(phone, 2, "node.list", {})
        if any(n.get("status") == "connected" for n in nodes.get("result") or []):
            break
        if time.time() > deadline:
            fail("the node never connected: %s" % nodes)
        await asyncio.sleep(0.05)
    for text in TEXTS:
        print("gateway: one phone sends, two listen (%r)" % text[0], flush=True)
        await large_send(phone, others, agent, {"nodeId": "n1"}, text)
    nodes = await call(others[0], 3, "node.list", {})
    if not any(n.get("status") == "connected" for n in nodes.get("result") or []):
        fail("the node's link went down: %s" % nodes)
    for ws in [sender, *listeners, phone, *others]:
        await ws.close()


port = start("korvid", [KORVID, "start"], "korvid listening on 127.0.0.1:")
with open(os.path.join(home, ".korvane/config.json"), "w") as f:
    json.dump({"port": 0, "token": GW_TOKEN,
               "nodes": [{"id": "n1", "name": "here", "host": "127.0.0.1", "korvid_port": port, "token": TOKEN}]}, f)
gw_port = start("korvane", [KORVANE, "start"], "korvane listening on :")
asyncio.run(scenario(port, gw_port))
for name in ("korvid", "korvane"):
    if procs[name].poll() is not None:
        fail(name + " ended")
if "proxy: link to " in log_of("korvane"):
    fail("the gateway lost its link to the node")
for p in procs.values():
    p.kill()
    p.wait()
subprocess.run(["rm", "-rf", home])
print("PASS", flush=True)
