#!/usr/bin/python3
"""A scripted relay hub for the tunnel tests.

Serves POST streams over TLS (ALPN h2 or http/1.1) or plain TCP (HTTP/1.1, or h2 with prior
knowledge for a front that ends TLS itself). Each request takes the next
script of the script file (the last one repeats) and runs its actions in order. What the hub
sees is written to standard output as JSON lines, so a test reads events as they happen.

Actions (JSON lists):
  ["status", code]             answer with that status and an empty body
  ["ok"]                       answer 200 with a streaming body
  ["frame", flag, text]        send one frame
  ["big", flag, n]             send one frame of n bytes "x"
  ["header", flag, length]     send a frame header alone
  ["raw", hex]                 send bytes as they are
  ["expect", n]                read n frames of the request body (events "frame")
  ["end"]                      end the response body cleanly
  ["cut"]                      close the connection at once
  ["rst"]                      (h2) reset the stream
  ["goaway", "below"|"cover"]  (h2) GOAWAY with a last stream id below or at ours
  ["oversize"]                 (h2) one DATA frame a byte past the client's largest frame size
  ["stall"]                    (h2) hold the connection without a word more, reading what comes
                               (event "peer_goaway" for each GOAWAY read) until it ends
  ["hold"]                     read the request body until it or the connection ends
  ["deaf"]                     read nothing more, ever (event "deaf")
"""
import argparse
import json
import socket
import ssl
import struct
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.settings
import hyperframe.frame

out_lock = threading.Lock()


def deaf():
    emit(event="deaf")
    threading.Event().wait()


def emit(**kw):
    with out_lock:
        sys.stdout.write(json.dumps(kw) + "\n")
        sys.stdout.flush()


class Scripts:
    def __init__(self, scripts):
        self.scripts = scripts
        self.n = 0
        self.lock = threading.Lock()

    def next(self):
        with self.lock:
            s = self.scripts[min(self.n, len(self.scripts) - 1)]
            self.n += 1
            return self.n, s


def frame(flag, payload):
    return struct.pack(">BI", flag, len(payload)) + payload


def body_of(action):
    """The body bytes that a sending action puts out, or None for other actions."""
    kind = action[0]
    if kind == "frame":
        return frame(action[1], action[2].encode())
    if kind == "big":
        return frame(action[1], b"x" * action[2])
    if kind == "header":
        return struct.pack(">BI", action[1], action[2])
    if kind == "raw":
        return bytes.fromhex(action[1])
    return None


def expect(reader, n):
    for _ in range(n):
        f = reader.next()
        if f is None:
            emit(event="body_end_early")
            return
        emit(event="frame", **describe(*f))


def cut(sock):
    emit(event="cut")
    sock.shutdown(socket.SHUT_RDWR)
    sock.close()


def describe(flag, payload):
    text = payload.decode("utf-8", "replace")
    return dict(flag=flag, len=len(payload), payload=text if len(payload) <= 256 else text[:64])


class FrameReader:
    """Frames out of a byte source given by read(n) -> bytes (b"" at the end)."""

    def __init__(self, read):
        self.read = read
        self.buf = b""

    def need(self, n):
        while len(self.buf) < n:
            more = self.read()
            if not more:
                return False
            self.buf += more
        return True

    def next(self):
        if not self.need(5):
            return None
        flag, length = struct.unpack(">BI", self.buf[:5])
        if not self.need(5 + length):
            return None
        payload = self.buf[5:5 + length]
        self.buf = self.buf[5 + length:]
        return flag, payload


# ---------------------------------------------------------------- HTTP/1.1

class H1:
    def __init__(self, sock, scripts):
        self.sock = sock
        self.scripts = scripts
        self.rbuf = b""
        self.chunk_left = 0
        self.body_done = False

    def recv(self):
        try:
            return self.sock.recv(65536)
        except OSError:
            return b""

    def read_head(self):
        while b"\r\n\r\n" not in self.rbuf:
            more = self.recv()
            if not more:
                return None
            self.rbuf += more
        head, self.rbuf = self.rbuf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, path, version = lines[0].split(" ", 2)
        headers = []
        for l in lines[1:]:
            k, v = l.split(":", 1)
            headers.append([k, v.strip()])
        return method, path, version, headers

    def body_bytes(self):
        """The next piece of the chunked request body; b"" at its end."""
        while True:
            if self.body_done:
                return b""
            if self.chunk_left > 0:
                if not self.rbuf:
                    more = self.recv()
                    if not more:
                        self.body_done = True
                        return b""
                    self.rbuf += more
                piece = self.rbuf[:self.chunk_left]
                self.rbuf = self.rbuf[len(piece):]
                self.chunk_left -= len(piece)
                if self.chunk_left == 0:
                    while len(self.rbuf) < 2:
                        more = self.recv()
                        if not more:
                            break
                        self.rbuf += more
                    self.rbuf = self.rbuf[2:]
                return piece
            while b"\r\n" not in self.rbuf:
                more = self.recv()
                if not more:
                    self.body_done = True
                    return b""
                self.rbuf += more
            line, self.rbuf = self.rbuf.split(b"\r\n", 1)
            emit(event="chunk", size=int(line, 16))
            self.chunk_left = int(line, 16)
            if self.chunk_left == 0:
                self.body_done = True
                emit(event="body_end")
                return b""

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def send_body(self, data):
        self.send(b"%x\r\n" % len(data) + data + b"\r\n")

    def serve(self):
        while True:
            head = self.read_head()
            if head is None:
                return
            method, path, version, headers = head
            n, script = self.scripts.next()
            emit(event="request", n=n, method=method, path=path, proto="HTTP/1.1", headers=headers)
            self.chunk_left = 0
            self.body_done = False
            reader = FrameReader(self.body_bytes)
            for action in script:
                kind = action[0]
                if kind == "status":
                    self.send(b"HTTP/1.1 %d X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % action[1])
                    emit(event="head_sent", status=action[1])
                    self.sock.close()
                    return
                elif kind == "ok":
                    self.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/grpc-web+proto\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\n")
                    emit(event="head_sent", status=200)
                elif body_of(action) is not None:
                    self.send_body(body_of(action))
                elif kind == "expect":
                    expect(reader, action[1])
                elif kind == "end":
                    self.send(b"0\r\n\r\n")
                    emit(event="ended")
                elif kind == "cut":
                    cut(self.sock)
                    return
                elif kind == "deaf":
                    deaf()
                elif kind == "hold":
                    while reader.next() is not None:
                        pass
                    emit(event="closed")
                    self.sock.close()
                    return
            self.sock.close()
            return


# ---------------------------------------------------------------- HTTP/2

class H2:
    def __init__(self, sock, scripts):
        self.sock = sock
        self.scripts = scripts
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.flush()
        self.body = {}       # stream id -> received bytes not yet framed
        self.ended = set()   # streams whose request body ended
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def pump(self):
        """Reads once from the socket and handles the events; False when the connection ended."""
        if self.closed:
            return False
        try:
            data = self.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        for ev in self.conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                self.pending.append(ev)
            elif isinstance(ev, h2.events.DataReceived):
                self.body.setdefault(ev.stream_id, b"")
                self.body[ev.stream_id] += ev.data
                emit(event="data", stream=ev.stream_id, len=len(ev.data))
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                self.ended.add(ev.stream_id)
                emit(event="body_end", stream=ev.stream_id)
            elif isinstance(ev, h2.events.StreamReset):
                self.ended.add(ev.stream_id)
                emit(event="stream_reset", stream=ev.stream_id, code=int(ev.error_code))
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.closed = True
        self.flush()
        return True

    def send_data(self, sid, data, end=False):
        while data:
            window = self.conn.local_flow_control_window(sid)
            size = min(window, self.conn.max_outbound_frame_size, len(data))
            if size <= 0:
                if not self.pump():
                    return
                continue
            self.conn.send_data(sid, data[:size])
            data = data[size:]
            self.flush()
        if end:
            self.conn.end_stream(sid)
            self.flush()

    def read_frame(self, sid):
        def more():
            while not self.body.get(sid):
                if sid in self.ended or not self.pump():
                    return b""
            data = self.body[sid]
            self.body[sid] = b""
            return data
        return FrameReader(more)

    def stall(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            buf += data
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                if buf[3] == 7:  # GOAWAY: last stream id, error code
                    emit(event="peer_goaway", code=int.from_bytes(buf[13:17], "big"))
                buf = buf[9 + length:]
        emit(event="closed")

    def serve(self):
        self.pending = []
        while True:
            while not self.pending:
                if not self.pump():
                    return
            ev = self.pending.pop(0)
            sid = ev.stream_id
            headers = [[k, v] for k, v in ev.headers]
            n, script = self.scripts.next()
            emit(event="request", n=n, stream=sid, proto="HTTP/2.0", headers=headers)
            reader = self.read_frame(sid)
            for action in script:
                kind = action[0]
                if kind == "status":
                    self.conn.send_headers(sid, [(":status", str(action[1]))], end_stream=True)
                    self.flush()
                    emit(event="head_sent", status=action[1])
                    break
                elif kind == "ok":
                    self.conn.send_headers(sid, [(":status", "200"), ("content-type", "application/grpc-web+proto")])
                    self.flush()
                    emit(event="head_sent", status=200)
                elif body_of(action) is not None:
                    self.send_data(sid, body_of(action))
                elif kind == "expect":
                    expect(reader, action[1])
                elif kind == "end":
                    self.conn.end_stream(sid)
                    self.flush()
                    emit(event="ended")
                elif kind == "cut":
                    cut(self.sock)
                    return
                elif kind == "rst":
                    self.conn.reset_stream(sid, error_code=8)
                    self.flush()
                    emit(event="reset_sent")
                elif kind == "goaway":
                    # Written past the state machine, which would refuse to go on after it.
                    last = max(sid - 2, 0) if action[1] == "below" else sid
                    self.sock.sendall(hyperframe.frame.GoAwayFrame(stream_id=0, last_stream_id=last,
                                                                   error_code=0).serialize())
                    emit(event="goaway_sent", last=last)
                elif kind == "oversize":
                    size = self.conn.remote_settings.max_frame_size + 1
                    self.sock.sendall(struct.pack(">I", size)[1:] + struct.pack(">BBI", 0, 0, sid) + b"x" * size)
                    emit(event="oversize_sent", len=size)
                elif kind == "stall":
                    self.stall()
                    return
                elif kind == "deaf":
                    deaf()
                elif kind == "hold":
                    while sid not in self.ended and self.pump():
                        pass
                    emit(event="closed")
            if self.closed:
                return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--alpn", default="", help="h2 or http/1.1; over TLS only with --cert")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    with open(args.script) as f:
        scripts = Scripts(json.load(f))
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols([args.alpn])
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    emit(event="listening", port=ls.getsockname()[1])

    def handle(sock):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if ctx is not None:
                try:
                    sock = ctx.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    emit(event="tls_error", error=str(e))
                    return
                proto = sock.selected_alpn_protocol()
            else:
                proto = args.alpn or "http/1.1"
            emit(event="conn", alpn=proto or "")
            if proto == "h2":
                H2(sock, scripts).serve()
            else:
                H1(sock, scripts).serve()
        except Exception as e:  # the stub reports, it never dies of one connection
            emit(event="stub_error", error=repr(e))
        finally:
            try:
                sock.close()
            except OSError:
                pass
            emit(event="conn_closed")

    while True:
        s, _ = ls.accept()
        threading.Thread(target=handle, args=(s,), daemon=True).start()


if __name__ == "__main__":
    main()
