#!/usr/bin/python3
"""A REALITY front for tests: it opens the block sealed in a ClientHello's session id with its
X25519 private key, and for a good seal (time window, known short id) completes TLS 1.3 itself
with an Ed25519 leaf whose signature field is HMAC-SHA512(seal key, leaf public key), relaying
the plaintext to a hub on a plain TCP port (or echoing it). Any other hello is spliced, bytes
unchanged, to the camouflage site.

Prints "ACCEPT" once listening, and one line per connection saying what became of it; a client
that answers the handshake with an alert gets "ALERT <level> <description>", then "EOF <n>" with
the number of bytes it sent after the alert; "END" once a connection is closed.
"""
import argparse
import base64
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading
import time

# The TLS 1.3 server side is the TLS module's test server.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tls13", "testdata"))
import tls13_server as tls  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

SID_AT = 39  # the session id's offset in the handshake message


def log(*parts):
    print(*parts, flush=True)


def open_seal(args, ch):
    """The seal key when the hello carries a good seal, else None and why."""
    _, _, _, shares = tls.parse_hello(ch)
    share = shares.get(0x001d) or shares.get(0x11ec, b"")[1184:]
    if len(share) != 32 or ch[SID_AT - 1] != 32:
        return None, "no x25519 share or session id"
    random = ch[6:38]
    shared = args.key.exchange(X25519PublicKey.from_public_bytes(share))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20], info=b"REALITY").derive(shared)
    aad = ch[:SID_AT] + bytes(32) + ch[SID_AT + 32:]
    try:
        block = AESGCM(key).decrypt(random[20:], ch[SID_AT:SID_AT + 32], aad)
    except Exception:
        return None, "seal does not open"
    # Bytes 0 to 3 carry the client's version: with no minimum set, any is taken.
    sent = struct.unpack(">I", block[4:8])[0]
    if abs(int(time.time()) - sent) > args.max_time_diff:
        return None, f"time {sent} outside the window"
    if block[8:16] not in args.short_ids:
        return None, f"short id {block[8:16].hex()} unknown"
    return key, "ok"


def proven_cert(args, seal_key):
    key, der = tls.make_cert("p256" if args.not_ed25519 else "ed25519")
    if args.not_ed25519 or args.no_binding:
        return ("p256" if args.not_ed25519 else "ed25519"), key, der
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    # An Ed25519 certificate ends with its 64-byte signature: the proof takes its place.
    proof = hmac.new(seal_key, pub, hashlib.sha512).digest()
    return "ed25519", key, der[:-64] + proof


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (dst, src):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def splice(conn, first):
    site = socket.create_connection(("127.0.0.1", ARGS.camouflage_port))
    site.sendall(first)
    t = threading.Thread(target=pipe, args=(site, conn), daemon=True)
    t.start()
    pipe(conn, site)
    t.join()
    site.close()


def relay(conn, rp, wp):
    hub = socket.create_connection(("127.0.0.1", ARGS.hub_port)) if ARGS.hub_port else None
    wlock = threading.Lock()

    def to_client():
        try:
            while True:
                data = hub.recv(16384)
                if not data:
                    break
                with wlock:
                    conn.sendall(wp.seal(23, data))
        except OSError:
            pass
        with wlock:
            try:
                conn.sendall(wp.seal(21, b"\x01\x00"))
            except OSError:
                pass

    if hub:
        threading.Thread(target=to_client, daemon=True).start()
    try:
        while True:
            header, body = tls.read_record(conn)
            ctype, content = rp.open(header, body)
            if ctype == 21:
                break
            if ctype != 23:
                continue
            log("APPDATA", len(content))
            if hub:
                hub.sendall(content)
            else:
                with wlock:
                    conn.sendall(wp.seal(23, content))
    except (EOFError, OSError):
        pass
    if hub:
        try:
            hub.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(conn):
    first, ch = tls.read_hello(conn)
    seal_key, why = open_seal(ARGS, ch)
    if seal_key is not None:
        cert = proven_cert(ARGS, seal_key)
    elif ARGS.plain_fallback:
        cert = ("ed25519", *tls.make_cert("ed25519"))
    else:
        log("SPLICED", why)
        splice(conn, first)
        return
    log("SEALED", why)
    try:
        rp, wp = tls.handshake(conn, ch, ARGS, cert)
    except tls.PeerAlert as alert:
        level, description = alert.args[0]
        log("ALERT", level, description)
        rest = b""
        while chunk := conn.recv(65536):
            rest += chunk
        log("EOF", len(rest))
        return
    log("HANDSHAKE DONE")
    relay(conn, rp, wp)


def run(conn):
    try:
        serve(conn)
    except Exception as e:  # a refusing client hangs up on us
        log("FRONT ERROR", type(e).__name__, e)
    conn.close()
    log("END")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--private-key", required=True, help="X25519 private key, base64")
    p.add_argument("--short-id", action="append", default=[], help="hex, up to 8 bytes")
    p.add_argument("--max-time-diff", type=int, default=60)
    p.add_argument("--hub-port", type=int, default=0, help="plain TCP hub; 0 echoes")
    p.add_argument("--camouflage-port", type=int, default=0)
    p.add_argument("--no-binding", action="store_true", help="an ordinary Ed25519 leaf")
    p.add_argument("--not-ed25519", action="store_true", help="a P-256 leaf")
    p.add_argument("--plain-fallback", action="store_true", help="plain TLS 1.3 for a hello without a good seal")
    tls.add_handshake_options(p)
    ARGS = p.parse_args()
    ARGS.key = X25519PrivateKey.from_private_bytes(base64.b64decode(ARGS.private_key + "=" * (-len(ARGS.private_key) % 4)))
    ARGS.short_ids = {bytes.fromhex(s)[:8].ljust(8, b"\0") for s in ARGS.short_id}
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", ARGS.port))
    sock.listen(64)
    log("ACCEPT")
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=run, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
