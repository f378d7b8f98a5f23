#!/usr/bin/python3
"""Latency from a real agent CLI writing a line of its conversation to the phone's frame, for
Claude (a TUI in tmux), Codex (a TUI in tmux) and OpenCode (an agent korvid starts).

  bash tests/realcli/sandbox.sh /usr/bin/env KORV_LATENCY=claude,codex,opencode [KORV_LATENCY_TURNS=n] \\
      /usr/bin/python3 $PWD/bench/realcli/latency.py --korvid $PWD/build/release/korvid/cmd/korvid/korvid \\
      --inside $PWD/build/release/bench/transcript_frame_bench

Runs only inside tests/realcli/sandbox.sh (the CLIs must never reach past loopback). The phone
is a WebSocket client of /ws in this process and stamps each frame as it arrives. A reader in a
process of its own watches the folder of the CLI's file with inotify: the CLI's writes
(IN_MODIFY, the size read back with stat, which reads nothing) and korvid's poll of the file
(IN_OPEN then IN_ACCESS: korvid opens a transcript at each poll and reads it; the CLIs open
theirs to append, and their rare reads of it are told apart by time, korvid's poll being the
reading open nearest the frame). Printed per CLI, in ms:
  latency    frame - write: what the user waits for, mostly the wait for the next poll
  poll wait  korvid's poll - write
  our part   frame - korvid's poll, seen from outside: it adds inotify delivery, the loopback
             WebSocket and this Python process to korvid's own work
beside the watcher's poll interval and the machine's load. Each turn starts after a random part
of the poll interval, so that the CLI's writes fall anywhere in korvid's tick. OpenCode's write is the answer
part's time_updated in its database (milliseconds of the wall clock); korvid keeps that
database open, so its polls cannot be told from OpenCode's own reads and only the latency is
printed. With --inside, the in-process figures of our own part follow (Claude transcript and
Codex rollout): the bench program appends a line and polls the watcher at once, then times the
line to the frame at its client (the watcher, the manager's ring and store, the broadcast, our
WebSocket), beside a raw loopback WebSocket echo.
"""
import argparse
import asyncio
import json
import os
import random
import sqlite3
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "realcli"))

import scenarios as sc  # noqa: E402  (the tier's stub, daemon, tmux, phone and seeds)

FILE_POLL_MS, DB_POLL_MS = 2000, 3000  # korvid's transcript and OpenCode database poll intervals
BLOCKS = 4  # Claude: assistant lines per turn
# Turns per CLI unless KORV_LATENCY_TURNS says: each OpenCode turn is a new `opencode run`.
TURNS = {"claude": 40, "codex": 40, "opencode": 12}
IN_ACCESS, IN_MODIFY, IN_OPEN = 0x1, 0x2, 0x20
REPORT_LAG_S = 0.05  # how much later than the frame the inotify reader may report korvid's open

# In a process of its own: in this one it would wait for the interpreter lock while the phone's
# frames are handled, and stamp events late.
WATCH = r"""
import ctypes, os, struct, sys, time
folder = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0o2000000)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), 0x23) < 0:
    sys.exit("inotify on %s: %s" % (folder, os.strerror(ctypes.get_errno())))
print("ready", flush=True)
while True:
    buf = os.read(fd, 65536)
    now = time.monotonic()
    at = 0
    while at + 16 <= len(buf):
        _, mask, _, n = struct.unpack_from("iIII", buf, at)
        name = buf[at + 16:at + 16 + n].rstrip(b"\0").decode()
        at += 16 + n
        size = -1
        if mask & 0x2:
            try:
                size = os.stat(os.path.join(folder, name)).st_size
            except OSError:
                pass
        print("%.6f %d %d %s" % (now, mask, size, name), flush=True)
"""


class FileEvents:
    """inotify on one folder: (monotonic time, mask, name, size) of each open, read and write
    of its files; the size only for writes."""

    def __init__(self, folder):
        self.events = []
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", WATCH, folder], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise sc.Failure("the inotify reader did not start")
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        for line in self.proc.stdout:
            t, mask, size, name = line.rstrip("\n").split(" ", 3)
            self.events.append((float(t), int(mask), name, int(size) if int(size) >= 0 else None))

    def stop(self):
        time.sleep(0.5)  # the reader's last lines
        self.proc.terminate()
        self.proc.wait()

    def writes(self, name):
        return [(t, s) for t, m, n, s in self.events if n == name and m & IN_MODIFY and s is not None]

    def read_opens(self, name):
        """Times of the opens of the file that were followed by a read, not a write: korvid's
        polls (the CLIs open their transcripts to append)."""
        mine = [(t, m) for t, m, n, _ in self.events if n == name]
        return [t for (t, m), (_, after) in zip(mine, mine[1:]) if m & IN_OPEN and after & IN_ACCESS]


class Samples:
    """Per line: the CLI's write, korvid's poll and the frame (monotonic seconds)."""

    def __init__(self):
        self.latency, self.wait, self.ours = [], [], []
        self.unresolved = []  # frames that came before the reader reported the poll (ms early)

    def add(self, written, frame, poll=None):
        self.latency.append((frame - written) * 1000)
        if poll is None:
            return
        if poll > frame:
            self.unresolved.append((poll - frame) * 1000)
        self.wait.append((min(poll, frame) - written) * 1000)
        self.ours.append(max(0.0, frame - poll) * 1000)


def korvid_poll(opens, written, frame, what):
    """korvid's poll that delivered a line: of the reading opens after the write, the one
    nearest the frame. A frame may beat the reader's report of that open, by far less than the
    time between a CLI's own reads and korvid's poll."""
    near = [t for t in opens if written <= t <= frame + REPORT_LAG_S]
    sc.check(near, "no poll of %s after the write at %.3f" % (what, written))
    return min(near, key=lambda t: abs(t - frame))


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p * (len(v) - 1))))]


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def report(what, s, poll_ms, wall):
    print("%s: n=%d, load %s, %.0f s" % (what, len(s.latency), load(), wall))
    rows = [("latency", s.latency, "the CLI's write -> the phone's frame")]
    if s.ours:
        rows += [("poll wait", s.wait, "the write -> korvid's next poll of the file"),
                 ("our part", s.ours, "korvid's poll -> the frame here (from outside: inotify, WebSocket, Python)")]
    for label, v, how in rows:
        print("  %-9s p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms   %s" % (label, percentile(v, 0.5),
                                                                       percentile(v, 0.99), max(v), how))
    print("  poll interval %d ms" % poll_ms)
    if s.unresolved:
        print("  %d of %d frames came before the reader reported korvid's poll (by at most %.2f ms): our part 0" %
              (len(s.unresolved), len(s.ours), max(s.unresolved)))
    sys.stdout.flush()


def frames_of(ph, agent, pred):
    """Stamps (monotonic, wall, params) of the agent's assistant frames for which pred holds."""
    out = []

    def on_event(msg):
        p = msg.get("params") or {}
        if msg.get("method") in ("conversation.message", "conversation.message_update") and \
                p.get("agentId") == agent and pred(p):
            out.append((time.monotonic(), time.time(), p))
    ph.on_event = on_event
    return out


def first_frames(frames, texts, match=lambda shown, text: shown == text):
    """The arrival of the first frame showing each text, in order; a frame shown again (an
    update of the same message) is not a new one."""
    out, used, at = [], set(), 0
    for text in texts:
        while at < len(frames) and not match(frames[at][2].get("text") or "", text):
            at += 1
        sc.check(at < len(frames), "no frame for %r; frames: %s" % (text, [f[2].get("text") for f in frames][-8:]))
        out.append(frames[at][0])
        used.add(at)
        at += 1
    others = [f[2] for i, f in enumerate(frames) if i not in used]
    if others:
        print("  %d frames besides the first of each line, e.g. %s" % (len(others), json.dumps(others[:3])[:600]))
    return out


async def random_phase(rng, poll_ms):
    """A pause of a random part of the poll interval before a turn: sent as soon as the last
    frame came, every answer would be written at the same point of korvid's tick."""
    await asyncio.sleep(rng.uniform(0, poll_ms / 1000.0))


def detail(*args):
    if os.environ.get("KORV_LATENCY_DETAIL"):
        print("  " + " ".join(str(a) for a in args))


# ---- Claude: a TUI in tmux, several text blocks per answer ---------------------------------

def claude_lines(path):
    """(end offset, text) of each assistant line with text, in file order."""
    out, offset = [], 0
    with open(path, "rb") as f:
        for raw in f:
            offset += len(raw)
            try:
                obj = json.loads(raw)
            except ValueError:
                continue
            msg = obj.get("message") if isinstance(obj, dict) else None
            if obj.get("type") != "assistant" or not isinstance(msg, dict):
                continue
            text = "".join(b.get("text", "") for b in msg.get("content") or [] if isinstance(b, dict)
                           and b.get("type") == "text")
            if text:
                out.append((offset, text))
    return out


async def claude(ctx, turns):
    work = ctx.workdir("lat-claude")
    sc.seed_claude([work])
    tui = ctx.tmux_cli("claude", work, "shift+tab to cycle")
    ctx.tmux.type(tui, "Say hello")
    sc.wait_until("the first answer", lambda: "Hello from the stub model" in ctx.tmux.capture(tui))
    d = ctx.daemon()
    async with sc.Phone(d.port) as ph:
        listed = await sc.wait_listed(ph, "the attached TUI", lambda a: a.get("workDir") == work and
                                      a.get("sessionId") and a.get("hasHistory"))
        agent = listed["id"]
        folder = os.path.join(sc.HOME, ".claude/projects", sc.project_dir(work))
        transcript = os.path.join(folder, listed["sessionId"] + ".jsonl")
        skip = len(claude_lines(transcript))
        files = FileEvents(folder)
        frames = frames_of(ph, agent, lambda p: p.get("role") == "assistant" and not p.get("kind"))
        rng = random.Random(1)
        for i in range(turns):
            await random_phase(rng, FILE_POLL_MS)
            last = "Part %d of %d for: Answer in blocks:%d, turn %d" % (BLOCKS, BLOCKS, BLOCKS, i)
            await ph.call("conversation.send", {"agentId": agent, "message": "Answer in blocks:%d, turn %d" %
                                                (BLOCKS, i)})
            await ph.wait("turn %d's frames" % i, lambda: [f for f in frames if f[2].get("text") == last])
    d.stop()
    files.stop()
    ctx.tmux.run("kill-session", "-t", "claude")

    lines = claude_lines(transcript)[skip:]
    sc.check(len(lines) == turns * BLOCKS, "lines %d for %d turns" % (len(lines), turns))
    name = os.path.basename(transcript)
    writes, opens = files.writes(name), files.read_opens(name)
    s = Samples()
    for (end, text), frame in zip(lines, first_frames(frames, [t for _, t in lines])):
        add_file_sample(s, files, name, writes, opens, end, frame)
    return s, FILE_POLL_MS


def add_file_sample(s, files, name, writes, opens, end, frame):
    """One sample of a line that ends at offset end of file name and was shown at frame."""
    written = next(t for t, size in writes if size >= end)
    poll = korvid_poll(opens, written, frame, name)
    detail("line at %d: written %.3f poll %.3f frame %.3f" % (end, written, poll, frame),
           ["%.3f:%x" % (t, m) for t, m, n, _ in files.events if n == name and written - 0.3 <= t <= frame + 0.3])
    s.add(written, frame, poll)


# ---- Codex: a TUI in tmux, one answer line per turn ----------------------------------------

def rollout_answer_end(data, text):
    """The end offset of the rollout line korvid shows as the answer to text: the assistant's
    response item (the item_completed event before it carries the same words)."""
    offset, want = 0, ("You said: " + text).encode()
    for raw in data.splitlines(keepends=True):
        offset += len(raw)
        if b'"type":"response_item"' in raw and want in raw:
            return offset
    raise sc.Failure("the answer to %r in the rollout" % text)


async def codex(ctx, turns):
    work = ctx.workdir("lat-codex")
    sc.seed_codex(ctx.base, [work])
    tui = ctx.tmux_cli("codex", work, "? for shortcuts")
    sc.codex_first_turn(ctx, tui, "Say hello PLAIN first")
    d = ctx.daemon()
    async with sc.Phone(d.port) as ph:
        listed = await sc.wait_listed(ph, "the attached TUI", lambda a: a.get("provider") == "codex" and
                                      a.get("workDir") == work and a.get("sessionId"))
        agent = listed["id"]
        rollout = [os.path.join(dp, f) for dp, _, fs in os.walk(os.path.join(sc.HOME, ".codex/sessions"))
                   for f in fs if listed["sessionId"] in f][0]
        files = FileEvents(os.path.dirname(rollout))
        frames = frames_of(ph, agent, lambda p: p.get("role") == "assistant" and "You said: " in (p.get("text") or ""))
        texts = []
        rng = random.Random(2)
        for i in range(turns):
            await random_phase(rng, FILE_POLL_MS)
            text = "Say hello PLAIN n=%d." % i
            texts.append(text)
            ctx.tmux.type(tui, text, enter_delay=0.035)
            await ph.wait("answer %d" % i, lambda: [f for f in frames if "You said: " + text in f[2].get("text", "")])
    d.stop()
    files.stop()
    ctx.tmux.run("kill-session", "-t", "codex")

    data = open(rollout, "rb").read()
    name = os.path.basename(rollout)
    writes, opens = files.writes(name), files.read_opens(name)
    s = Samples()
    for text, frame in zip(texts, first_frames(frames, texts, lambda shown, text: "You said: " + text in shown)):
        add_file_sample(s, files, name, writes, opens, rollout_answer_end(data, text), frame)
    return s, FILE_POLL_MS


# ---- OpenCode: an agent korvid starts, its answer seen in the database -----------------------

async def opencode(ctx, turns):
    work = ctx.workdir("lat-opencode")
    sc.seed_opencode(ctx.base)
    d = ctx.daemon()
    s = Samples()
    async with sc.Phone(d.port) as ph:
        agent = (await ph.call("agent.create", {"name": "lat", "provider": "opencode", "workDir": work,
                                                "model": sc.OPENCODE_MODEL}))["id"]
        await sc.opencode_send(ph, agent, "Say hello", "the first turn")
        await ph.wait("the database watcher", lambda: [x for x in ph.messages(0, agent) if x.get("msg_id")])
        # The watcher's frame names the database message; the run's own copy does not. A frame
        # of an earlier message (its update when OpenCode finishes it) is not this turn's.
        seen = set(x.get("msg_id") for x in ph.messages(0, agent) if x.get("msg_id"))

        def new_answer(p):
            if p.get("text") != sc.OPENCODE_HELLO or not p.get("msg_id") or p["msg_id"] in seen:
                return False
            seen.add(p["msg_id"])
            return True
        frames = frames_of(ph, agent, new_answer)
        rng = random.Random(3)
        for i in range(turns):
            await random_phase(rng, DB_POLL_MS)
            m, want = ph.mark(), len(frames) + 1
            await ph.call("conversation.send", {"agentId": agent, "message": "Say hello n=%d" % i})
            await ph.wait("answer %d" % i, lambda: len(frames) >= want)
            _, wall, p = frames[want - 1]
            db = sqlite3.connect("file:%s?mode=ro" % sc.opencode_db(), uri=True, timeout=30)
            # The answer's text part: written empty, then filled once when it ends.
            row = db.execute("SELECT time_updated FROM part WHERE message_id = ? AND "
                             "json_extract(data, '$.type') = 'text' ORDER BY time_updated DESC LIMIT 1",
                             (p["msg_id"],)).fetchone()
            db.close()
            sc.check(row is not None, "the text part of %s in the database" % p["msg_id"])
            detail("part of %s updated %.3f frame %.3f" % (p["msg_id"], row[0] / 1000.0, wall))
            s.add(row[0] / 1000.0, wall)
            await ph.turn_done(m, agent, "turn %d" % i)
    d.stop()
    if os.environ.get("KORV_LATENCY_DETAIL"):
        print(d.log_tail())
    return s, DB_POLL_MS


CLIS = {"claude": ("claude tui transcript line -> phone frame", claude),
        "codex": ("codex tui rollout line -> phone frame", codex),
        "opencode": ("opencode part update -> phone frame (agent started by korvid)", opencode)}


def main():
    if not os.environ.get("KORV_REALCLI_DIR"):
        print("runs only inside tests/realcli/sandbox.sh")
        return 1
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvid", required=True)
    ap.add_argument("--inside", help="the in-process bench of our own part (transcript_frame_bench)")
    args = ap.parse_args()
    which = [c for c in os.environ.get("KORV_LATENCY", "claude,codex,opencode").split(",") if c]
    bad = [c for c in which if c not in CLIS]
    if bad:
        print("KORV_LATENCY: unknown %s; one or more of %s" % (bad, ",".join(CLIS)))
        return 1
    started = time.time()
    ctx = sc.Context(args)
    ok = False
    try:
        for cli in which:
            what, fn = CLIS[cli]
            t0 = time.time()
            turns = int(os.environ.get("KORV_LATENCY_TURNS") or TURNS[cli])
            samples, poll_ms = asyncio.run(fn(ctx, turns))
            sc.loopback_only()
            report(what, samples, poll_ms, time.time() - t0)
        ok = True
    except sc.Failure as e:
        print("latency: FAIL: %s" % e)
        for d in ctx.daemons:
            print(d.log_tail())
    finally:
        ctx.close(ok)
    if ok and args.inside:
        out = subprocess.run([args.inside], capture_output=True, text=True)
        print("our part inside one process (%s):" % os.path.basename(args.inside))
        print("\n".join(l for l in out.stdout.splitlines() if l.strip()))
        ok = out.returncode == 0
    print("latency run: wall time %.0f s" % (time.time() - started))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
