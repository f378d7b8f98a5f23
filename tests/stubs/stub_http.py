#!/usr/bin/python3
"""A scripted HTTP server on loopback that records what it is sent.

stub_http.py SCRIPT RECORD [ADDRESS]
SCRIPT is a JSON object: path -> list of answers {"status", "body", "type", "bytes", "hold",
"location"}, given in turn (the last one repeats); "bytes": n answers n bytes of "x"; "hold": true
never answers and keeps the connection until the client closes it; "location" is sent as the
Location header. Other paths get 404. ADDRESS is where it listens, 127.0.0.1 unless given.
Each request is appended to RECORD as one JSON line (method, path, query, headers with
lower-case names, body) before it is answered. Prints "PORT <n>" once listening and ends when
its standard input ends.
"""
import http.server
import json
import os
import sys
import threading
import urllib.parse

script = json.load(open(sys.argv[1]))
record = open(sys.argv[2], "a")
served = {}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        u = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        with lock:
            record.write(json.dumps({"method": self.command, "path": u.path, "query": u.query,
                                     "headers": {k.lower(): v for k, v in self.headers.items()},
                                     "body": body}) + "\n")
            record.flush()
            answers = script.get(u.path)
            if answers:
                i = served.get(u.path, 0)
                served[u.path] = i + 1
                a = answers[min(i, len(answers) - 1)]
            else:
                a = {"status": 404, "body": "not scripted"}
        if a.get("hold"):
            self.connection.recv(1)  # returns once the client has closed
            self.close_connection = True
            return
        data = b"x" * a["bytes"] if "bytes" in a else a.get("body", "").encode()
        self.send_response(a.get("status", 200))
        self.send_header("Content-Type", a.get("type", "application/json"))
        if "location" in a:
            self.send_header("Location", a["location"])
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = handle_any


server = http.server.ThreadingHTTPServer((sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("PORT", server.server_address[1], flush=True)
sys.stdin.read()
os._exit(0)
