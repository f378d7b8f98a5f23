#!/usr/bin/python3
"""The user's browser in a sign-in: takes the authorization URL that the login prints and calls
the callback it names.

oauth_browser.py [--query Q] [--path P] [--run COMMAND ARGS...]
Q is the callback's query, "{state}" standing for the state of the printed URL (default
"code=c1&state={state}"); each --query makes one call, in turn. P replaces the redirect URI's
path. With --run the command is started (standard input /dev/null) and its output read;
otherwise standard input is. Prints one JSON object: what was read (stdout, and stderr and rc
with --run), the printed URL and each call's status, content type and body in "answers".
"""
import http.client
import json
import subprocess
import sys
import urllib.parse

queries, path, command = [], None, None
args = sys.argv[1:]
while args:
    a = args.pop(0)
    if a == "--query":
        queries.append(args.pop(0))
    elif a == "--path":
        path = args.pop(0)
    elif a == "--run":
        command = args
        break
queries = queries or ["code=c1&state={state}"]

proc = None
if command:
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    source = proc.stdout
else:
    source = sys.stdin.buffer

report = {}
seen = b""
for line in iter(source.readline, b""):
    seen += line
    text = line.decode().strip()
    if text.startswith("http") and "state=" in text:
        report["authorize"] = text
        params = urllib.parse.parse_qs(urllib.parse.urlsplit(text).query)
        redirect = urllib.parse.urlsplit(params["redirect_uri"][0])
        report["answers"] = []
        for query in queries:
            target = (path or redirect.path) + "?" + query.replace("{state}", params["state"][0])
            conn = http.client.HTTPConnection(redirect.hostname, redirect.port, timeout=60)
            conn.request("GET", target)
            res = conn.getresponse()
            report["answers"].append({"status": res.status, "type": res.getheader("Content-Type"),
                                      "body": res.read().decode()})
            conn.close()
        break

if proc:
    # Not communicate(): it reads the descriptors and would miss what readline() buffered.
    rest, err = proc.stdout.read(), proc.stderr.read()
    proc.wait()
    report.update(stdout=(seen + rest).decode(), stderr=err.decode(), rc=proc.returncode)
else:
    report["stdout"] = (seen + source.read()).decode()
print(json.dumps(report))
