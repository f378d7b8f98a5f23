#!/usr/bin/python3
"""A real korvid attaches to a CLI running in a tmux pane, keeps it across a kill -9 of the daemon
and lets it go when the CLI ends.

Run as the first process of a PID namespace with its own /proc (unshare --pid --fork
--mount-proc), so the daemon's scan sees only what this script starts. Arguments: the korvid
executable and the source folder. Prints what it checks; exits 1 on the first failure."""
import json, os, signal, sqlite3, subprocess, sys, tempfile, time, urllib.request

KORVID, SRC = sys.argv[1], sys.argv[2]
FAKE = os.path.join(SRC, "tests/fakecli/claude-interactive")
FIXTURE = os.path.join(SRC, "tests/fixtures/real/claude-2.1.328/tui/projects/-home-dev-tproj/"
                       "ff9cd63a-411d-4d96-a19d-7c1e2f4bc1a1.jsonl")
SESSION = "5f0c3c1e-9d8b-4c1a-8e2f-0a1b2c3d4e5f"
BOUND = 120  # seconds; only a failing run waits this long

home = tempfile.mkdtemp(prefix="korv-e2e-")
work = os.path.join(home, "proj")
os.makedirs(work)
env = dict(os.environ, HOME=home, TMUX_TMPDIR=os.path.join(home, "tmux"),
           KORVID_CONFIG=os.path.join(home, ".korvid/config.json"))
env.pop("TMUX", None)
os.makedirs(env["TMUX_TMPDIR"])
os.makedirs(os.path.join(home, ".korvid"))
with open(env["KORVID_CONFIG"], "w") as f:
    json.dump({"port": 0, "token": "e2e-token", "data_dir": os.path.join(home, "data")}, f)
db_path = os.path.join(home, "data", "agents.db")


def fail(msg):
    print("FAIL:", msg, flush=True)
    for name in ("log1", "log2"):
        p = os.path.join(home, name)
        if os.path.exists(p):
            print("---", name, "---\n" + open(p, errors="replace").read()[-6000:], flush=True)
    subprocess.run(["rm", "-rf", home])
    sys.exit(1)


def wait(what, cond, bound=BOUND):
    deadline = time.time() + bound
    while time.time() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def reap():
    # This script is the namespace's first process: orphans (the tmux client) end up here.
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def tmux(*args):
    return subprocess.run(["tmux", *args], env=env, capture_output=True, text=True, check=True).stdout


def start_daemon(log):
    out = open(os.path.join(home, log), "w")
    p = subprocess.Popen([KORVID, "start"], env=env, stderr=out, stdout=out, stdin=subprocess.DEVNULL)

    def port():
        text = open(os.path.join(home, log)).read()
        at = text.find("korvid listening on 127.0.0.1:")
        if p.poll() is not None:
            fail("korvid ended: " + text)
        return int(text[at + len("korvid listening on 127.0.0.1:"):].split()[0]) if at >= 0 else 0

    return p, wait("korvid to listen", port)


def sessions(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/status" % port, timeout=10) as r:
            return json.load(r)["sessions"]
    except OSError:
        return None


def events(agent_id):
    con = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=10)
    try:
        rows = con.execute("SELECT seq, data_json FROM conversation_events WHERE agent_id=? ORDER BY seq",
                           (agent_id,)).fetchall()
    finally:
        con.close()
    return [(seq, json.loads(data).get("text", "")) for seq, data in rows]


# A fake interactive Claude in a pane of a private tmux server.
tmux("new-session", "-d", "-s", "e2e", "-x", "200", "-y", "50", "-c", work,
     "env HOME=%s FAKE_CLAUDE_SESSION=%s FAKE_CLAUDE_FROM=%s %s" % (home, SESSION, FIXTURE, FAKE))
sess_dir = os.path.join(home, ".claude", "sessions")
cli_pid = int(wait("the fake CLI", lambda: next(
    (n[:-5] for n in os.listdir(sess_dir) if n.endswith(".json") and not n.startswith(".")), None)
    if os.path.isdir(sess_dir) else None))
print("fake claude pid", cli_pid, flush=True)

daemon, port = start_daemon("log1")
agent = wait("the CLI attached at start-up", lambda: next(
    (s for s in (sessions(port) or []) if s["pid"] == cli_pid), None))
agent_id = agent["id"]
if agent["sessionId"] != SESSION or agent["provider"] != "claude":
    fail("attached agent: %r" % agent)
history = wait("its history", lambda: events(agent_id))
if [s for s, _ in history] != list(range(1, len(history) + 1)):
    fail("history numbers: %r" % history)
print("attached as", agent_id, "with", len(history), "history events", flush=True)

# kill -9 of the daemon and a restart: the same agent, no history twice.
daemon.kill()
daemon.wait()
daemon, port = start_daemon("log2")
again = wait("the restored agent", lambda: next((s for s in (sessions(port) or []) if s["pid"] == cli_pid), None))
if again["id"] != agent_id:
    fail("restored under another id: %r" % again)
if len([s for s in sessions(port) if s["pid"] == cli_pid]) != 1:
    fail("more than one agent for the CLI: %r" % sessions(port))
if events(agent_id) != history:
    fail("history changed across the restart: %r" % events(agent_id))
print("restored with the same id and history", flush=True)

# What the CLI writes now is numbered above every number given before the kill (a kill -9 may
# skip what the store had set aside, never reuse a number).
wait("the restored watcher", lambda: "Spawned jsonl watcher for agent " + agent_id in
     open(os.path.join(home, "log2")).read())
tmux("send-keys", "-t", "e2e", "-l", "--", "hello from the pane")
tmux("send-keys", "-t", "e2e", "Enter")
after = wait("the new messages", lambda: (lambda e: e if len(e) >= len(history) + 2 else None)(events(agent_id)))
n = len(history)
new = [s for s, _ in after[n:]]
if after[:n] != history or new[0] <= n or new[1] != new[0] + 1 or [t for _, t in after[n:]] != [
        "hello from the pane", "echo: hello from the pane"]:
    fail("events after the restart: %r" % after[n:])
print("new events numbered", new[0], "and", new[1], flush=True)

# The CLI ends: the agent leaves the list.
started = time.time()
os.kill(cli_pid, signal.SIGKILL)
wait("the ended CLI's agent to go", lambda: sessions(port) is not None and all(
    s["id"] != agent_id for s in sessions(port)))
print("removed %.1f s after the CLI ended" % (time.time() - started), flush=True)

daemon.kill()
daemon.wait()
subprocess.run(["tmux", "kill-server"], env=env, capture_output=True)
reap()
subprocess.run(["rm", "-rf", home])
print("PASS", flush=True)
