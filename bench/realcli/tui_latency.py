#!/usr/bin/python3
"""Latency from a real Claude TUI writing a transcript line to the phone's frame.

  bash tests/realcli/sandbox.sh /usr/bin/env KORV_BENCH_TURNS=40 /usr/bin/python3 \\
      $PWD/bench/realcli/tui_latency.py --korvid $PWD/build/release/korvid/cmd/korvid/korvid

Runs only inside tests/realcli/sandbox.sh (the CLI must never reach past loopback). A Claude
TUI started by hand in a tmux pane is attached by korvid; the phone (a WebSocket client of /ws)
sends KORV_BENCH_TURNS messages, each answered by the stub model with several text blocks, so
the TUI appends one assistant line per block. inotify on the project folder gives, per line,
the time the CLI wrote it (IN_MODIFY, the file's size read back with stat, which reads nothing)
and the time korvid last read the file before the line's frame (IN_ACCESS: the watcher's poll);
the phone stamps each frame as it arrives. Printed, in milliseconds:
  latency    frame - write: what the user waits for, mostly the wait for the next poll
  poll wait  read - write
  our part   frame - read: korvid's reading, parsing, storing and broadcasting plus the
             loopback WebSocket to this process (measured from outside korvid, so an upper bound)
beside the watcher's poll interval and the machine's load.
"""
import asyncio
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "realcli"))

import scenarios  # noqa: E402  (the tier's stub, daemon, tmux and phone)

POLL_INTERVAL_MS = 2000  # the Claude watcher's poll interval
BLOCKS = 4               # assistant lines per turn
IN_MODIFY, IN_ACCESS = 0x2, 0x1


# The inotify reader runs in a process of its own: in this one it would wait for the interpreter
# lock while the phone's frames are handled, and stamp reads late.
WATCH = r"""
import ctypes, os, struct, sys, time
folder = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0o2000000)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), 0x3) < 0:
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
    """inotify on one folder: (monotonic time, mask, name, size) of every write and read of its
    files; the size (read back with stat, which reads nothing) only for writes."""

    def __init__(self, folder):
        self.events = []
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", WATCH, folder], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise scenarios.Failure("the inotify reader did not start")
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        for line in self.proc.stdout:
            t, mask, size, name = line.rstrip("\n").split(" ", 3)
            self.events.append((float(t), int(mask), name, int(size) if int(size) >= 0 else None))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def line_ends(path):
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


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


async def measure(ctx, turns):
    work = ctx.workdir("bench")
    scenarios.seed_claude([work])
    tui = ctx.tmux_cli("claude", work, "shift+tab to cycle")
    ctx.tmux.type(tui, "Say hello")
    scenarios.wait_until("the first answer", lambda: "Hello from the stub model" in ctx.tmux.capture(tui))
    d = ctx.daemon()
    frames = []  # (monotonic time, text) of the agent's assistant frames
    async with scenarios.Phone(d.port) as ph:
        listed = await scenarios.wait_listed(ph, "the attached TUI", lambda a: a.get("workDir") == work and
                                             a.get("sessionId") and a.get("hasHistory"))
        agent, session = listed["id"], listed["sessionId"]
        folder = os.path.join(scenarios.HOME, ".claude/projects", scenarios.project_dir(work))
        transcript = os.path.join(folder, session + ".jsonl")
        skip = len(line_ends(transcript))
        files = FileEvents(folder)

        def on_frame(msg):
            p = msg.get("params") or {}
            if msg.get("method") in ("conversation.message", "conversation.message_update") and \
                    p.get("agentId") == agent and p.get("role") == "assistant" and not p.get("kind"):
                frames.append((time.monotonic(), p.get("text")))
        ph.on_event = on_frame
        for i in range(turns):
            want = len(frames) + BLOCKS
            await ph.call("conversation.send", {"agentId": agent, "message": "Answer in blocks:%d, turn %d" %
                                                (BLOCKS, i)})
            await ph.wait("turn %d's frames" % i, lambda: len(frames) >= want)
            print("turn %d/%d" % (i + 1, turns), flush=True)
    d.stop()
    time.sleep(0.5)  # the reader's last lines
    files.stop()

    lines = line_ends(transcript)[skip:]
    scenarios.check(len(lines) == len(frames) == turns * BLOCKS, "lines %d, frames %d" % (len(lines), len(frames)))
    name = os.path.basename(transcript)
    writes = [(t, s) for t, m, n, s in files.events if n == name and m & IN_MODIFY and s is not None]
    reads = [t for t, m, n, _ in files.events if n == name and m & IN_ACCESS]
    latency, wait, ours, unresolved = [], [], [], []
    for (end, text), (frame, shown) in zip(lines, frames):
        scenarios.check(text == shown, "frame %r for line %r" % (shown, text))
        written = next(t for t, size in writes if size >= end)
        # The read that delivered the line is the last one before its frame: the session
        # refresher also reads the file's tail now and then, never just before a frame.
        # The read that delivered the line is the last one before its frame (the session
        # refresher reads the file's tail now and then, never just before a frame). When the
        # frame came before the reader even reported korvid's read, our part is below what the
        # reader resolves: it counts as 0 and is counted apart.
        between = [t for t in reads if written <= t <= frame]
        later = [t for t in reads if t > frame]
        scenarios.check(between or later, "no read of %s after the write of %r" % (name, text))
        read = max(between) if between else later[0]
        if read > frame:
            unresolved.append((read - frame) * 1000)
        if os.environ.get("KORV_BENCH_DETAIL"):
            print("  line at %d: written %.3f read %.3f frame %.3f" % (end, written, read, frame))
        latency.append((frame - written) * 1000)
        wait.append((read - written) * 1000)
        ours.append(max(0.0, frame - read) * 1000)
    return latency, wait, ours, unresolved


def main():
    if not os.environ.get("KORV_REALCLI_DIR"):
        print("runs only inside tests/realcli/sandbox.sh")
        return 1
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvid", required=True)
    args = ap.parse_args()
    turns = int(os.environ.get("KORV_BENCH_TURNS", "40"))
    ctx = scenarios.Context(args)
    ok = False
    try:
        latency, wait, ours, unresolved = asyncio.run(measure(ctx, turns))
        ok = True
    except scenarios.Failure as e:
        print("tui latency: FAIL: %s" % e)
        for d in ctx.daemons:
            print(d.log_tail())
    finally:
        ctx.close(ok)
    if not ok:
        return 1
    load = open("/proc/loadavg").read().split()[:3]
    print("claude tui line->frame, %d lines, load %s:" % (len(latency), " ".join(load)))
    for label, v in (("latency", latency), ("poll wait", wait), ("our part", ours)):
        print("  %-9s p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms" % (label, percentile(v, 50), percentile(v, 99),
                                                                   max(v)))
    if unresolved:
        print("  %d of %d frames arrived before the inotify reader reported korvid's read (by at most %.2f ms):"
              " counted as 0" % (len(unresolved), len(ours), max(unresolved)))
    print("  poll interval %d ms; our part / poll interval at p50 %.5f" % (POLL_INTERVAL_MS,
                                                                           percentile(ours, 50) / POLL_INTERVAL_MS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
