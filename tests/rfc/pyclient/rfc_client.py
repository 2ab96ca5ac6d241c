#!/usr/bin/env python3
"""An RFC client written from the wire format alone.

Frames: "!RFC!," + 8-digit length L + ";" + header + ";" + body + NUL, where
L counts everything after the 15-byte prefix. Header fields: sequence number,
field 2 (empty), field 3 (0), kind, protocol ("rfc"), sender address.
Greeting: "!RFC_ADDRESS!" + 8-digit length + ";" + address.

  rfc_client.py selftest          byte-exact frame examples and the decoder
  rfc_client.py <port>            calls demo functions of an engine on 127.0.0.1
"""
import socket
import sys


def frame(seq, kind, sender, body=b""):
    head = b"%d,,0,%s,rfc,%s;" % (seq, kind.encode(), sender.encode())
    return b"!RFC!,%08d;" % (len(head) + len(body) + 1) + head + body + b"\0"


def greeting(addr):
    return b"!RFC_ADDRESS!%08d;" % len(addr) + addr.encode()


def parse(f):
    """(seq, kind, sender, body) of one frame."""
    assert f[:6] == b"!RFC!," and f[14:15] == b";" and f[-1:] == b"\0"
    assert int(f[6:14]) == len(f) - 15
    head_end = f.index(b";", 15)
    fields = f[15:head_end].split(b",")
    assert len(fields) == 6
    return int(fields[0]), fields[3].decode(), fields[5].decode(), f[head_end + 1:-1]


def request(callkind, rettype, module, function, priv=0, user="py", args=b""):
    return b"%c%c%s,%s,%d,%s," % (48 + callkind, 97 + rettype, module.encode(), function.encode(), priv,
                                  user.encode()) + args


# ---- values ----------------------------------------------------------------
LABELS = "abcdefghijklmnopqrs"  # basetype n has label LABELS[n - 1]; upper case: unset


def unescape(raw):
    out = bytearray()
    i = 0
    while i < len(raw):
        b = raw[i]
        if b in (0x27, 0x22, 0x60):
            c = raw[i + 1]
            out.append((c - 0x20 if b == 0x27 else c + 0x20 if b == 0x22 else c + 0x80) % 256)
            i += 2
        else:
            out.append(b)
            i += 1
    return bytes(out)


def escape(data):
    out = bytearray()
    for b in data:
        if b == 0x27:
            out += b"'G"
        elif b == 0x22:
            out += b"'B"
        elif b == 0x60:
            out += b'"@'
        elif b < 0x20:
            out += bytes([0x27, b + 0x20])
        elif 0x80 <= b <= 0x9F:
            out += bytes([0x22, b - 0x20])
        elif b >= 0xA0:
            out += bytes([0x60, b - 0x80])
        else:
            out.append(b)
    return bytes(out)


def enc_str(s):
    data = s.encode() if isinstance(s, str) else s
    return b"l%d," % len(data) + escape(data)


def number(t, i):
    j = i + 1 if t[i:i + 1] == b"-" else i
    while j < len(t) and t[j:j + 1].isdigit():
        j += 1
    return int(t[i:j]), j


def decode(t, i=0):
    """One transfer-form value from t[i:]: ((type name, value), next position)."""
    c = chr(t[i])
    bt = LABELS.lower().index(c.lower()) + 1
    i += 1
    if c.isupper():
        if bt == 13:  # unset array: its element template follows
            tmpl, i = decode(t, i)
            return ("unset array", tmpl), i
        if bt == 14:
            k, i = decode(t, i)
            v, i = decode(t, i)
            return ("unset table", (k, v)), i
        return ("unset", bt), i
    if 1 <= bt <= 10:
        v, i = number(t, i)
        return (["integer", "boolean", "enum", "bsite", "coll", "conn", "cv", "proc", "prod", "time"][bt - 1], v), i
    if bt == 11:
        j = i
        while j < len(t) and chr(t[j]) in "0123456789+-.eEinfa":
            j += 1
        return ("float", float(t[i:j])), j
    if bt == 12:
        n, i = number(t, i)
        assert t[i:i + 1] == b","
        i += 1
        raw = bytearray()
        while len(unescape(bytes(raw))) < n:
            step = 2 if t[i] in (0x27, 0x22, 0x60) else 1
            raw += t[i:i + step]
            i += step
        return ("string", unescape(bytes(raw)).decode("latin-1")), i
    if bt == 13:
        size, i = number(t, i)
        assert t[i:i + 1] == b","
        cells, i = number(t, i + 1)
        items = []
        for _ in range(size):
            v, i = decode(t, i)
            items.append(v)
        return ("array", items[1:]), i
    if bt == 14:
        mx, i = number(t, i)
        lastdel, i = number(t, i + 1)
        dflt, i = decode(t, i)
        keys, i = decode(t, i)
        vals, i = decode(t, i)
        return ("table", dict(zip([k[1] for k in keys[1]], [v[1] for v in vals[1]]))), i
    if bt == 15:
        v, i = decode(t, i)
        return ("generic", v), i
    if bt == 16:
        n, i = number(t, i)
        members = []
        left = n
        while left > 0:
            start = i
            v, i = decode(t, i)
            members.append(v)
            left -= 1 + (v[1][0] if v[0] == "composite-n" else 0)
        return ("composite", members), i
    if bt == 17:
        return ("void", None), i
    if bt == 19:
        n, i = number(t, i)
        assert t[i:i + 1] == b","
        return ("binary", t[i + 1:i + 1 + n]), i + 1 + n
    raise ValueError("label %r" % c)


# ---- transport ---------------------------------------------------------------
class Tcp:
    def __init__(self, port, me):
        self.me = me
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.sendall(greeting(me))

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def read_frame(self):
        while True:
            head = self.read_exact(15)
            f = head + self.read_exact(int(head[6:14]))
            if parse(f)[1] != "ping":  # pings are skipped
                return f

    def call(self, seq, body):
        self.s.sendall(frame(seq, "request", self.me, body))
        rseq, kind, _, rbody = parse(self.read_frame())
        assert kind == "reply" and rseq == seq, (rseq, kind)
        return rbody


def udp_call(port, seq, body):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    u.settimeout(5)
    me = "127.0.0.1:%d" % u.getsockname()[1]
    u.sendto(frame(seq, "request", me, body), ("127.0.0.1", port))
    data, _ = u.recvfrom(2000)
    rseq, kind, _, rbody = parse(data)
    assert kind == "reply" and rseq == seq
    return rbody


def selftest():
    f = frame(7, "request", "alpha:4000", b"0bm,f,0,u,")
    assert f == b"!RFC!,00000039;7,,0,request,rfc,alpha:4000;0bm,f,0,u,\0", f
    assert len(f) == 54
    p = frame(0, "ping", "alpha:4000")
    assert p == b"!RFC!,00000026;0,,0,ping,rfc,alpha:4000;\0" and len(p) == 41, p
    assert request(0, 1, "m", "f", 0, "u") == b"0bm,f,0,u,"
    cases = [
        (b"a42", ("integer", 42)), (b"a-7", ("integer", -7)), (b"A", ("unset", 1)), (b"b1", ("boolean", 1)),
        (b"j0", ("time", 0)), (b"k0.5", ("float", 0.5)), (b"l3,abc", ("string", "abc")),
        (b"l4,it'Gs", ("string", "it's")), (b"l3,a'*b", ("string", "a\nb")), (b"l0,", ("string", "")),
        (b"q", ("void", None)), (b"oa42", ("generic", ("integer", 42))),
        (b"s2,\x01\xab", ("binary", b"\x01\xab")), (b"m3,1Aa5a7", ("array", [("integer", 5), ("integer", 7)])),
        (b"p2a1l1,x", ("composite", [("integer", 1), ("string", "x")])),
    ]
    for text, want in cases:
        got, end = decode(text)
        assert got == want and end == len(text), (text, got)
    for s in [b"plain", b"q'u\"o`te", bytes(range(256))]:
        v, _ = decode(b"l%d," % len(s) + escape(s))
        assert v == ("string", s.decode("latin-1")), s


def engine(port):
    c = Tcp(port, "127.0.0.1:1")
    seq = 1
    # Every basetype the engine can echo, as a generic result.
    values = {
        b"a42": ("integer", 42), b"b1": ("boolean", 1), b"j1000": ("time", 1000), b"c3": ("enum", 3),
        b"k0.5": ("float", 0.5), b"l5,h'Gllo": ("string", "h'llo"), b"m3,1Aa5a7": ("array", [("integer", 5), ("integer", 7)]),
        b"s3,\x00\x01\xff": ("binary", b"\x00\x01\xff"), b"p2a1l1,x": ("composite", [("integer", 1), ("string", "x")]),
    }
    for text, want in values.items():
        reply = c.call(seq, request(0, 15, "demo", "echo", args=b"o" + text))
        seq += 1
        got, end = decode(reply)
        assert got == ("generic", want) and end == len(reply), (text, reply, got)
    assert decode(c.call(seq, request(0, 1, "demo", "add", args=b"a40a2")))[0] == ("integer", 42)
    assert decode(c.call(seq + 1, request(0, 12, "demo", "concat", args=b"l2,abl2,cd")))[0] == ("string", "abcd")
    assert c.call(seq + 2, request(0, 1, "demo", "nosuch")) == b""
    # A ping between requests is no reply.
    c.s.sendall(frame(0, "ping", c.me))
    assert decode(c.call(seq + 3, request(0, 1, "demo", "add", args=b"a1a2")))[0] == ("integer", 3)
    assert decode(udp_call(port, 500, request(0, 1, "demo", "add", args=b"a20a22")))[0] == ("integer", 42)
    # A table made by the engine's own encoder would round-trip; here a void result.
    assert udp_call(port, 501, request(1, 17, "demo", "add", args=b"a1a1")) == b""


if __name__ == "__main__":
    selftest()
    if len(sys.argv) > 1 and sys.argv[1] != "selftest":
        engine(int(sys.argv[1]))
    print("ok")
