#!/usr/bin/python3
"""python3's http.server over a folder on 127.0.0.1, over TLS when given a certificate.

file_server.py ROOT LOG [--tls CERT KEY] [--delay SECONDS]
Each request is logged as "> METHOD PATH" before it is answered and "< METHOD PATH" after;
--delay waits that long before each answer. Besides the files:
  /redirect?code=N&to=URL  answers N with Location URL (any method)
  /hop/N                   redirects (302, relative) to /hop/N-1; /hop/0 answers "done"
  /echo                    answers "METHOD BODY" (any method)
  .../stall                answers 200 with 10 of 1000 bytes, then nothing until the client goes
  .../trickle?n=N&gap=S    answers 200 with N bytes "x", one every S seconds
Prints the port once listening and ends when its standard input ends.
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

root, log = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
cert = key = None
delay = 0.0
while args:
    if args[0] == "--tls":
        cert, key, args = args[1], args[2], args[3:]
    elif args[0] == "--delay":
        delay, args = float(args[1]), args[2:]
    else:
        sys.exit("unknown option " + args[0])
lock = threading.Lock()


def note(line):
    with lock:
        with open(log, "a") as f:
            f.write(line + "\n")


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)

    def log_message(self, *a):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        note("> %s %s" % (self.command, self.path))
        if delay:
            time.sleep(delay)
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        try:
            if u.path == "/redirect":
                self.answer(int(q["code"][0]), headers=[("Location", q["to"][0])])
            elif u.path.startswith("/hop/"):
                left = int(u.path[5:])
                if left == 0:
                    self.answer(200, b"done " + self.headers.get("Authorization", "").encode())
                else:
                    self.answer(302, headers=[("Location", str(left - 1))])
            elif u.path == "/echo":
                self.answer(200, self.command.encode() + b" " + body)
            elif u.path.endswith("/stall"):
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b"x" * 10)
                self.wfile.flush()
                self.connection.recv(1)  # returns once the client has closed
                self.close_connection = True
            elif u.path.endswith("/trickle"):
                n, gap = int(q["n"][0]), float(q["gap"][0])
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                for _ in range(n):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(gap)
            elif self.command == "GET":
                super().do_GET()
            else:
                self.answer(405)
        finally:
            note("< %s %s" % (self.command, self.path))

    do_GET = do_POST = do_PUT = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
os._exit(0)
