#!/usr/bin/python3
"""A small TLS 1.3 test server, written from RFC 8446 (and FIPS 203 for ML-KEM-768 encapsulation)
with python3-cryptography: one connection on 127.0.0.1, then an echo of application data.

Prints "ACCEPT" once listening. Options make it misbehave in the ways a client must refuse.
"""
import argparse
import ctypes
import ctypes.util
import hashlib
import hmac
import os
import socket
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.x509.oid import NameOID
import datetime

# ---------------------------------------------------------------- ML-KEM-768 encapsulation
Q, N, K, ETA, DU, DV = 3329, 256, 3, 2, 10, 4


def bitrev7(x):
    return int(f"{x:07b}"[::-1], 2)


ZETAS = [pow(17, bitrev7(i), Q) for i in range(128)]
GAMMAS = [pow(17, 2 * bitrev7(i) + 1, Q) for i in range(128)]


def ntt(f):
    f = list(f)
    i, length = 1, 128
    while length >= 2:
        for start in range(0, N, 2 * length):
            z = ZETAS[i]
            i += 1
            for j in range(start, start + length):
                t = z * f[j + length] % Q
                f[j + length] = (f[j] - t) % Q
                f[j] = (f[j] + t) % Q
        length //= 2
    return f


def intt(f):
    f = list(f)
    i, length = 127, 2
    while length <= 128:
        for start in range(0, N, 2 * length):
            z = ZETAS[i]
            i -= 1
            for j in range(start, start + length):
                t = f[j]
                f[j] = (t + f[j + length]) % Q
                f[j + length] = z * (f[j + length] - t) % Q
        length *= 2
    return [x * 3303 % Q for x in f]


def mul_ntt(a, b):
    out = [0] * N
    for i in range(128):
        a0, a1, b0, b1 = a[2 * i], a[2 * i + 1], b[2 * i], b[2 * i + 1]
        out[2 * i] = (a0 * b0 + a1 * b1 * GAMMAS[i]) % Q
        out[2 * i + 1] = (a0 * b1 + a1 * b0) % Q
    return out


def add(a, b):
    return [(x + y) % Q for x, y in zip(a, b)]


def sample_ntt(seed):
    stream = hashlib.shake_128(seed).digest(168 * 8)
    out, p = [], 0
    while len(out) < N:
        d1 = stream[p] | (stream[p + 1] & 15) << 8
        d2 = stream[p + 1] >> 4 | stream[p + 2] << 4
        p += 3
        if d1 < Q:
            out.append(d1)
        if d2 < Q and len(out) < N:
            out.append(d2)
    return out


def cbd(seed, n):
    data = hashlib.shake_256(seed + bytes([n])).digest(64 * ETA)
    bits = [(data[i // 8] >> (i % 8)) & 1 for i in range(len(data) * 8)]
    return [(sum(bits[4 * i:4 * i + 2]) - sum(bits[4 * i + 2:4 * i + 4])) % Q for i in range(N)]


def encode(f, d):
    acc = sum(c << (d * i) for i, c in enumerate(f))
    return acc.to_bytes(32 * d, "little")


def decode(b, d):
    acc = int.from_bytes(b, "little")
    return [(acc >> (d * i)) & ((1 << d) - 1) for i in range(N)]


def compress(x, d):
    return ((x << d) + Q // 2) // Q % (1 << d)


def decompress(y, d):
    return (y * Q + (1 << (d - 1))) >> d


def mlkem_encaps(ek):
    assert len(ek) == 1184
    t = [decode(ek[384 * i:384 * (i + 1)], 12) for i in range(K)]
    assert all(c < Q for p in t for c in p), "unreduced key"
    rho = ek[1152:]
    a = [[sample_ntt(rho + bytes([j, i])) for j in range(K)] for i in range(K)]
    m = os.urandom(32)
    g = hashlib.sha3_512(m + hashlib.sha3_256(ek).digest()).digest()
    key, r = g[:32], g[32:]
    y = [ntt(cbd(r, i)) for i in range(K)]
    e1 = [cbd(r, K + i) for i in range(K)]
    e2 = cbd(r, 2 * K)
    ct = b""
    for i in range(K):
        acc = [0] * N
        for j in range(K):
            acc = add(acc, mul_ntt(a[j][i], y[j]))
        u = add(intt(acc), e1[i])
        ct += encode([compress(c, DU) for c in u], DU)
    acc = [0] * N
    for j in range(K):
        acc = add(acc, mul_ntt(t[j], y[j]))
    mu = [decompress(bit, 1) for bit in decode(m, 1)]
    v = add(add(intt(acc), e2), mu)
    ct += encode([compress(c, DV) for c in v], DV)
    return ct, key


# ---------------------------------------------------------------- TLS 1.3
SUITES = {0x1301: (hashes.SHA256, AESGCM, 16), 0x1302: (hashes.SHA384, AESGCM, 32),
          0x1303: (hashes.SHA256, ChaCha20Poly1305, 32)}


def hmac_(h, key, data):
    return hmac.new(key, data, h.name).digest()


def hkdf_extract(h, salt, ikm):
    return hmac_(h, salt or bytes(h.digest_size), ikm)


def hkdf_expand_label(h, secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac_(h, secret, t + info + bytes([i]))
        out += t
        i += 1
    return out[:length]


def digest(h, data):
    d = hashes.Hash(h())
    d.update(data)
    return d.finalize()


class Protection:
    def __init__(self, suite, secret):
        self.h, aead, self.keylen = SUITES[suite]
        self.h = self.h()
        self.aead_cls = aead
        self.set(secret)

    def set(self, secret):
        self.secret = secret
        self.aead = self.aead_cls(hkdf_expand_label(self.h, secret, b"key", b"", self.keylen))
        self.iv = hkdf_expand_label(self.h, secret, b"iv", b"", 12)
        self.seq = 0

    def update(self):
        self.set(hkdf_expand_label(self.h, self.secret, b"traffic upd", b"", self.h.digest_size))

    def nonce(self):
        n = bytes(a ^ b for a, b in zip(self.iv, self.seq.to_bytes(12, "big")))
        self.seq += 1
        return n

    def seal(self, ctype, content):
        inner = content + bytes([ctype])
        header = bytes([23, 3, 3]) + struct.pack(">H", len(inner) + 16)
        return header + self.aead.encrypt(self.nonce(), inner, header)

    def open(self, header, body):
        inner = self.aead.decrypt(self.nonce(), body, header).rstrip(b"\0")
        return inner[-1], inner[:-1]


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("peer closed")
        out += chunk
    return out


def read_record(sock):
    header = read_exact(sock, 5)
    return header, read_exact(sock, struct.unpack(">H", header[3:5])[0])


def hs(msg_type, body):
    return bytes([msg_type]) + len(body).to_bytes(3, "big") + body


def ext(t, body):
    return struct.pack(">HH", t, len(body)) + body


def parse_hello(msg):
    assert msg[0] == 1
    p = 4 + 2 + 32
    sid = msg[p + 1:p + 1 + msg[p]]
    p += 1 + msg[p]
    n = struct.unpack(">H", msg[p:p + 2])[0]
    suites = [struct.unpack(">H", msg[p + 2 + i:p + 4 + i])[0] for i in range(0, n, 2)]
    p += 2 + n
    p += 1 + msg[p]
    end = p + 2 + struct.unpack(">H", msg[p:p + 2])[0]
    p += 2
    exts = {}
    while p < end:
        t, n = struct.unpack(">HH", msg[p:p + 4])
        exts[t] = msg[p + 4:p + 4 + n]
        p += 4 + n
    shares = {}
    ks = exts[51]
    q = 2
    while q < len(ks):
        g, n = struct.unpack(">HH", ks[q:q + 4])
        shares[g] = ks[q + 4:q + 4 + n]
        q += 4 + n
    return sid, suites, exts, shares


def make_cert(kind):
    if kind == "p256":
        key = ec.generate_private_key(ec.SECP256R1())
    elif kind == "p384":
        key = ec.generate_private_key(ec.SECP384R1())
    elif kind == "ed25519":
        key = ed25519.Ed25519PrivateKey.generate()
    else:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.utcnow()
    builder = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
               .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
               .not_valid_after(now + datetime.timedelta(days=1)))
    cert = builder.sign(key, None if kind == "ed25519" else hashes.SHA256())
    return key, cert.public_bytes(serialization.Encoding.DER)


def sign(kind, key, scheme, content):
    if scheme == 0x0807:
        return key.sign(content)
    if scheme == 0x0403:
        return key.sign(content, ec.ECDSA(hashes.SHA256()))
    if scheme == 0x0503:
        return key.sign(content, ec.ECDSA(hashes.SHA384()))
    pss = {0x0804: hashes.SHA256, 0x0805: hashes.SHA384, 0x0806: hashes.SHA512}
    if scheme in pss:
        h = pss[scheme]()
        return key.sign(content, padding.PSS(mgf=padding.MGF1(h), salt_length=h.digest_size), h)
    if scheme == 0x0401:
        return key.sign(content, padding.PKCS1v15(), hashes.SHA256())
    raise ValueError(scheme)


def brotli_compress(data):
    lib = ctypes.CDLL(ctypes.util.find_library("brotlienc") or "libbrotlienc.so.1")
    out = ctypes.create_string_buffer(len(data) + 1024)
    size = ctypes.c_size_t(len(out))
    ok = lib.BrotliEncoderCompress(11, 22, 0, ctypes.c_size_t(len(data)), data, ctypes.byref(size), out)
    assert ok == 1
    return out.raw[:size.value]


def read_hello(conn):
    """The records as read, and the whole ClientHello message they carry."""
    header, first = read_record(conn)
    assert header[0] == 22
    raw, ch = header + first, first
    while len(ch) < 4 or len(ch) < 4 + int.from_bytes(ch[1:4], "big"):
        header, more = read_record(conn)
        raw, ch = raw + header + more, ch + more
    return raw, ch


class PeerAlert(Exception):
    """The client sent an alert, (level, description), under its handshake keys."""


def handshake(conn, ch, args, cert=None):
    """The server's side of a full handshake after the ClientHello `ch`; returns the application
    keys (client's, server's) once the client's Finished verifies. `cert` is (kind, key, der)."""
    sid, suites, exts, shares = parse_hello(ch)
    suite = args.suite
    assert suite in suites
    hcls, _, _ = SUITES[suite]
    h = hcls()
    server_x = X25519PrivateKey.generate()
    server_x_pub = server_x.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    group = args.group
    if group == 0x11ec:
        client = shares[0x11ec]
        ct, kem_secret = mlkem_encaps(client[:1184])
        x_secret = server_x.exchange(X25519PublicKey.from_public_bytes(client[1184:]))
        shared = kem_secret + x_secret
        share = ct + server_x_pub
    else:
        shared = server_x.exchange(X25519PublicKey.from_public_bytes(shares[0x001d]))
        share = server_x_pub
    if args.mangle_share:
        share = share[:-1] + bytes([share[-1] ^ 1])

    echo = bytes(32) if args.bad_echo else sid
    sh_suite = args.send_suite or suite
    sh_group = args.send_group or group
    sh_body = (b"\x03\x03" + os.urandom(32) + bytes([len(echo)]) + echo + struct.pack(">HB", sh_suite, 0))
    sh_exts = ext(43, b"\x03\x04") + ext(51, struct.pack(">HH", sh_group, len(share)) + share)
    sh = hs(2, sh_body + struct.pack(">H", len(sh_exts)) + sh_exts)
    transcript = ch + sh

    early = hkdf_extract(h, b"", bytes(h.digest_size))
    derived = hkdf_expand_label(h, early, b"derived", digest(hcls, b""), h.digest_size)
    hs_secret = hkdf_extract(h, derived, shared)
    th = digest(hcls, transcript)
    c_hs = hkdf_expand_label(h, hs_secret, b"c hs traffic", th, h.digest_size)
    s_hs = hkdf_expand_label(h, hs_secret, b"s hs traffic", th, h.digest_size)
    master = hkdf_extract(h, hkdf_expand_label(h, hs_secret, b"derived", digest(hcls, b""), h.digest_size),
                          bytes(h.digest_size))

    out = bytes([22, 3, 3]) + struct.pack(">H", len(sh)) + sh + bytes([20, 3, 3, 0, 1, 1])
    wp = Protection(suite, s_hs)
    ee_exts = b""
    if 16 in exts:
        proto = args.alpn.encode()
        ee_exts += ext(16, struct.pack(">HB", len(proto) + 1, len(proto)) + proto)
    if args.alps:
        ee_exts += ext(17613, b"\x00\x03\x02h2")
    flight = hs(8, struct.pack(">H", len(ee_exts)) + ee_exts)

    kind, key, der = cert or (args.cert, *make_cert(args.cert))
    cert_body = b"\x00" + (len(der) + 5).to_bytes(3, "big") + len(der).to_bytes(3, "big") + der + b"\x00\x00"
    if args.compress:
        assert 27 in exts
        stated = len(cert_body) + args.misstate_length
        packed = brotli_compress(cert_body)
        flight += hs(25, struct.pack(">H", 2) + stated.to_bytes(3, "big") + len(packed).to_bytes(3, "big") + packed)
    else:
        flight += hs(11, cert_body)
    transcript += flight
    scheme = args.scheme or {"p256": 0x0403, "p384": 0x0503, "rsa": 0x0804, "ed25519": 0x0807}[kind]
    content = b" " * 64 + b"TLS 1.3, server CertificateVerify\x00" + digest(hcls, transcript)
    sig = sign(kind, key, scheme, content)
    if args.corrupt_signature:
        sig = sig[:-1] + bytes([sig[-1] ^ 1])
    cv = hs(15, struct.pack(">HH", args.claim_scheme or scheme, len(sig)) + sig)
    transcript += cv
    fin_key = hkdf_expand_label(h, s_hs, b"finished", b"", h.digest_size)
    fin = hs(20, hmac_(h, fin_key, digest(hcls, transcript + (b"x" if args.bad_finished else b""))))
    transcript += fin
    flight += cv + fin
    out += wp.seal(22, flight)
    conn.sendall(out)

    th_app = digest(hcls, transcript)
    c_ap = hkdf_expand_label(h, master, b"c ap traffic", th_app, h.digest_size)
    s_ap = hkdf_expand_label(h, master, b"s ap traffic", th_app, h.digest_size)

    rp = Protection(suite, c_hs)
    while True:
        header, body = read_record(conn)
        if header[0] == 20:
            continue
        ctype, content = rp.open(header, body)
        if ctype == 21:
            raise PeerAlert(tuple(content))
        assert ctype == 22 and content[0] == 20, (ctype, content[:4])
        expected = hmac_(h, hkdf_expand_label(h, c_hs, b"finished", b"", h.digest_size), digest(hcls, transcript))
        assert hmac.compare_digest(content[4:], expected), "client Finished does not verify"
        break
    return Protection(suite, c_ap), Protection(suite, s_ap)


def serve(conn, args):
    _, ch = read_hello(conn)
    rp, wp = handshake(conn, ch, args)
    print("HANDSHAKE DONE", flush=True)
    # A ticket the client must drop, then echo.
    conn.sendall(wp.seal(22, hs(4, struct.pack(">IIB", 60, 1, 1) + b"\x07" + struct.pack(">H", 3) + b"tkt\x00\x00")))
    while True:
        header, body = read_record(conn)
        ctype, content = rp.open(header, body)
        if ctype == 21:
            conn.sendall(wp.seal(21, b"\x01\x00"))
            print("CLOSED", flush=True)
            return
        if ctype == 23:
            for i in range(0, len(content), args.max_record):
                conn.sendall(wp.seal(23, content[i:i + args.max_record]))


def add_handshake_options(p):
    """The options that shape and spoil a handshake, shared with the REALITY front."""
    hexint = lambda s: int(s, 16)
    p.add_argument("--suite", type=hexint, default=0x1301)
    p.add_argument("--group", type=hexint, default=0x11ec)
    p.add_argument("--cert", default="p256", choices=["p256", "p384", "rsa", "ed25519"])
    p.add_argument("--corrupt-signature", action="store_true")
    p.add_argument("--claim-scheme", type=lambda s: int(s, 16), default=0)
    p.add_argument("--bad-finished", action="store_true")
    p.add_argument("--scheme", type=hexint, default=0)
    p.add_argument("--compress", action="store_true")
    p.add_argument("--misstate-length", type=int, default=0)
    p.add_argument("--alps", action="store_true")
    p.add_argument("--bad-echo", action="store_true")
    p.add_argument("--send-suite", type=hexint, default=0)
    p.add_argument("--send-group", type=hexint, default=0)
    p.add_argument("--mangle-share", action="store_true")
    p.add_argument("--alpn", default="h2")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--max-record", type=int, default=16384)
    add_handshake_options(p)
    args = p.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", args.port))
    sock.listen(1)
    print("ACCEPT", flush=True)
    conn, _ = sock.accept()
    try:
        serve(conn, args)
    except Exception as e:  # the client hung up on us, as a refusing client does
        print("SERVER ERROR", type(e).__name__, e, flush=True)
    conn.close()


if __name__ == "__main__":
    main()
