#!/usr/bin/env python3
"""Independent codec of Idral values in the text and transfer forms.

Reads a vector file (lines "t <text>" or "x <hex bytes>", "#" comments) and
prints for each vector either "err" or the hex of its re-encoding in the text
form and in the transfer form, separated by a blank.
"""
import re
import struct
import sys

MAX_CELLS = 9998
MAX_DEPTH = 100
INT_MIN, INT_MAX = -(2 ** 31), 2 ** 31 - 1


class Bad(Exception):
    pass


# Values: dicts with "bt" (basetype) and "set"; payload keys by basetype.
def is_digit(b):
    return 0x30 <= b <= 0x39


class Decoder:
    def __init__(self, data, xfer):
        self.d = data
        self.xfer = xfer
        self.depth = 0

    def count(self, p):
        if p >= len(self.d) or not is_digit(self.d[p]):
            raise Bad("no digit")
        v = 0
        while p < len(self.d) and is_digit(self.d[p]):
            v = v * 10 + self.d[p] - 0x30
            if v > INT_MAX:
                raise Bad("count overflow")
            p += 1
        return v, p

    def run(self, p, chars):
        q = p
        while q < len(self.d) and (is_digit(self.d[q]) or self.d[q] in chars):
            q += 1
        return q

    def value(self, p, inline_room=None):
        d = self.d
        if p >= len(d) or d[p] == 0:
            raise Bad("empty")
        if self.depth >= MAX_DEPTH:
            raise Bad("deep")
        label = d[p]
        bt = label & 31
        if bt < 1 or bt > 19 or bt == 18:
            raise Bad("label")
        is_set = 0x60 <= label <= 0x7F
        self.depth += 1
        try:
            return self._value(p, bt, is_set, inline_room)
        finally:
            self.depth -= 1

    def _value(self, p, bt, is_set, room):
        d = self.d
        p += 1
        if 1 <= bt <= 10:
            if not is_set:
                return {"bt": bt, "set": False}, p
            q = self.run(p, b"-")
            m = re.match(rb"-?\d*", d[p:q])
            digits = m.group(0).lstrip(b"-")
            if m.group(0).startswith(b"-") and not digits:
                raise Bad("sign without digits")
            v = int(digits) if digits else 0
            if m.group(0).startswith(b"-"):
                v = -v
            if v < INT_MIN or v > INT_MAX:
                raise Bad("int range")
            return {"bt": bt, "set": True, "v": v}, q
        if bt == 11:
            if not is_set:
                return {"bt": 11, "set": False}, p
            for word, val in ((b"nan", float("nan")), (b"inf", float("inf")), (b"-inf", float("-inf"))):
                if d[p:p + len(word)] == word:
                    return {"bt": 11, "set": True, "v": val}, p + len(word)
            q = self.run(p, b"-")
            if q < len(d) and d[q] == 0x2E:
                q += 1
                while q < len(d) and is_digit(d[q]):
                    q += 1
            if q < len(d) and d[q] in b"eE":
                q += 1
                if q < len(d) and d[q] in b"+-":
                    q += 1
                while q < len(d) and is_digit(d[q]):
                    q += 1
            m = re.match(rb"-?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", d[p:q])
            if not m and d[p:q].startswith(b"-"):
                raise Bad("sign without digits")
            v = float(m.group(0)) if m else 0.0
            if v in (float("inf"), float("-inf")):
                raise Bad("float range")
            v = f32(v)
            if v in (float("inf"), float("-inf")):
                raise Bad("float beyond single precision")
            return {"bt": 11, "set": True, "v": v}, q
        if bt == 12:
            if not is_set:
                return {"bt": 12, "set": False}, p
            n, p = self.count_or(p)
            if p >= len(d):
                raise Bad("short")
            if d[p] != 0x2C:
                raise Bad("comma")
            p += 1
            if n > len(d) - p:
                raise Bad("short")
            out = bytearray()
            for _ in range(n):
                if p >= len(d):
                    raise Bad("short")
                c = d[p]
                p += 1
                if c in (0x27, 0x22, 0x60):
                    if p >= len(d):
                        raise Bad("short")
                    e = d[p]
                    p += 1
                    c = (e - 0x20) % 256 if c == 0x27 else (e + 0x20) % 256 if c == 0x22 else (e + 0x80) % 256
                out.append(c)
            s = bytes(out).split(b"\0", 1)[0]
            return {"bt": 12, "set": True, "v": s}, p
        if bt == 19:
            if not is_set:
                return {"bt": 19, "set": False}, p
            n, p = self.count_or(p)
            if p >= len(d):
                raise Bad("short")
            if d[p] != 0x2C:
                raise Bad("comma")
            p += 1
            need = n if self.xfer else 2 * n
            if need > len(d) - p:
                raise Bad("short")
            if self.xfer:
                v = bytes(d[p:p + n])
            else:
                v = bytes((16 * hexval(d[p + 2 * i]) + hexval(d[p + 2 * i + 1])) % 256 for i in range(n))
            return {"bt": 19, "set": True, "v": v}, p + need
        if bt == 17:
            return {"bt": 17, "set": is_set}, p
        if bt == 15:
            if not is_set:
                return {"bt": 15, "set": False}, p
            held, p = self.value(p)
            if held["bt"] == 15:
                return held, p  # a generic holding a generic is that generic
            if not held["set"]:
                return {"bt": 15, "set": False}, p  # nothing held: written "O"
            return {"bt": 15, "set": True, "held": held}, p
        if bt == 16:
            return self.composite(p, room)
        if bt == 13:
            return self.array(p, is_set)
        if bt == 14:
            return self.table(p, is_set)
        raise Bad("label")

    def count_or(self, p):
        return self.count(p)

    def composite(self, p, room):
        c, p = self.count(p)
        n = c + 1
        if n > MAX_CELLS:
            raise Bad("composite size")
        if c > len(self.d) - p:
            raise Bad("short")
        if room is not None and n > room:
            raise Bad("composite room")
        members = []
        i = 1
        while i < n:
            if p >= len(self.d):
                raise Bad("short")
            if self.d[p] & 31 == 16:
                m, p = self.value(p, n - i - 1)
                i += 1 + cells(m)
            else:
                m, p = self.value(p)
                i += 1
            members.append(m)
        return {"bt": 16, "set": True, "members": members}, p

    def array(self, p, is_set):
        if not is_set:
            t, p = self.value(p)
            if not is_template(t):
                raise Bad("set template")
            return {"bt": 13, "set": False, "t": unset(t)}, p
        size, p = self.count(p)
        if p >= len(self.d):
            raise Bad("short")
        if self.d[p] != 0x2C:
            raise Bad("array comma")
        esize, p = self.count(p + 1)
        if size < 1 or esize < 1 or esize > MAX_CELLS + 1:
            raise Bad("array header")
        if size * esize > len(self.d) - p:
            raise Bad("short")
        slots = []
        for i in range(size):
            if p >= len(self.d):
                raise Bad("short")
            comp = self.d[p] & 31 == 16
            if comp != (esize > 1):
                raise Bad("slot shape")
            s, p = self.value(p, esize - 1)
            if comp and cells(s) != esize - 1:
                raise Bad("slot size")
            if i == 0 and not is_template(s):
                raise Bad("set template")
            if i > 0 and sig(s) != sig(slots[0]):
                raise Bad("slot type")
            slots.append(s)
        return {"bt": 13, "set": True, "esize": esize, "slots": slots}, p

    def table(self, p, is_set):
        if not is_set:
            k, p = self.value(p)
            v, p = self.value(p)
            if not is_template(k) or not is_template(v):
                raise Bad("set template")
            return {"bt": 14, "set": False, "k": unset(k), "v": unset(v)}, p
        mx, p = self.count(p)
        if p >= len(self.d):
            raise Bad("short")
        if self.d[p] != 0x2C:
            raise Bad("table comma")
        p += 1
        if p >= len(self.d) or not (is_digit(self.d[p]) or self.d[p] == 0x2D):
            raise Bad("lastdel")
        q = self.run(p, b"-")
        m = re.match(rb"-?\d*", self.d[p:q]).group(0)
        if m == b"-":
            raise Bad("sign without digits")
        lastdel = int(m.lstrip(b"-") or b"0") * (-1 if m.startswith(b"-") else 1)
        if lastdel < -1 or lastdel > INT_MAX:
            raise Bad("lastdel")
        p = q
        deflt, p = self.value(p)
        arrays = []
        for _ in range(2):
            if p >= len(self.d) or self.d[p] & 31 != 13:
                raise Bad("table array")
            a, p = self.value(p)
            arrays.append(a)
        keys, values = arrays
        if not keys["set"] or not values["set"] or len(keys["slots"]) != len(values["slots"]):
            raise Bad("table arrays")
        unset_void = deflt["bt"] == 17 and not deflt["set"]
        if not unset_void and sig(deflt) != sig(values["slots"][0]):
            raise Bad("default type")
        seen = set()
        for k in keys["slots"][1:]:
            # The key text is the text form of the held value.
            if k["bt"] == 15:
                kt = encode(k["held"], False) if k["set"] else b"Q"
            else:
                kt = encode(k, False)
            if kt in seen:
                raise Bad("duplicate key")
            seen.add(kt)
        return {"bt": 14, "set": True, "max": mx, "lastdel": lastdel, "default": deflt, "keys": keys,
                "values": values}, p


def hexval(c):
    if c <= 0x39:
        return c - 0x30
    if c < 0x61:
        return c - 0x37
    return c - 0x57


def f32(v):
    try:
        return struct.unpack("<f", struct.pack("<f", v))[0]
    except OverflowError:
        return float("inf") if v > 0 else float("-inf")


def cells(v):
    """Cells of a composite body, count cell included."""
    return 1 + sum(1 + cells(m) if m["bt"] == 16 else 1 for m in v["members"])


def template_of(a):
    return a["slots"][0] if a["set"] else a["t"]


def sig(v):
    bt = v["bt"]
    if bt == 13:
        return (13, sig(template_of(v)))
    if bt == 14:
        if v["set"]:
            return (14, sig(v["keys"]["slots"][0]), sig(v["values"]["slots"][0]))
        return (14, sig(v["k"]), sig(v["v"]))
    if bt == 16:
        return (16,) + tuple(sig(m) for m in v["members"])
    return (bt,)


def is_template(v):
    if v["bt"] == 16:
        return all(is_template(m) for m in v["members"])
    return not v["set"]


def unset(v):
    """The unset form of a template: nested arrays and tables by their templates."""
    bt = v["bt"]
    if bt == 16:
        return {"bt": 16, "set": True, "members": [unset(m) for m in v["members"]]}
    if bt == 13:
        return {"bt": 13, "set": False, "t": unset(template_of(v))}
    if bt == 14:
        if v["set"]:
            return {"bt": 14, "set": False, "k": unset(v["keys"]["slots"][0]), "v": unset(v["values"]["slots"][0])}
        return {"bt": 14, "set": False, "k": unset(v["k"]), "v": unset(v["v"])}
    return {"bt": bt, "set": False}


def fmt_float(v):
    if v != v:
        return b"nan"
    if v in (float("inf"), float("-inf")):
        return b"inf" if v > 0 else b"-inf"
    return (b"%.16g" % v)


ESC = {}
for b in range(256):
    if b == 0x27:
        ESC[b] = b"'G"
    elif b == 0x22:
        ESC[b] = b"'B"
    elif b == 0x60:
        ESC[b] = b'"@'
    elif b < 0x20:
        ESC[b] = bytes((0x27, b + 0x20))
    elif 0x80 <= b <= 0x9F:
        ESC[b] = bytes((0x22, b - 0x20))
    elif b >= 0xA0:
        ESC[b] = bytes((0x60, b - 0x80))
    else:
        ESC[b] = bytes((b,))


def encode(v, xfer):
    bt = v["bt"]
    if not v["set"] and bt not in (13, 14, 16):
        return bytes((0x40 + bt,))
    lab = bytes((0x60 + bt,))
    if 1 <= bt <= 10:
        return lab + b"%d" % v["v"]
    if bt == 11:
        return lab + fmt_float(v["v"])
    if bt == 12:
        return lab + b"%d," % len(v["v"]) + b"".join(ESC[c] for c in v["v"])
    if bt == 19:
        body = v["v"] if xfer else v["v"].hex().upper().encode()
        return lab + b"%d," % len(v["v"]) + body
    if bt == 17:
        return b"q"
    if bt == 15:
        return b"o" + encode(v["held"], xfer)
    if bt == 16:
        return b"p%d" % (cells(v) - 1) + b"".join(encode(m, xfer) for m in v["members"])
    if bt == 13:
        if not v["set"]:
            return b"M" + encode(v["t"], xfer)
        return b"m%d,%d" % (len(v["slots"]), v["esize"]) + b"".join(encode(s, xfer) for s in v["slots"])
    if bt == 14:
        if not v["set"]:
            return b"N" + encode(v["k"], xfer) + encode(v["v"], xfer)
        return (b"n%d,%d" % (v["max"], v["lastdel"]) + encode(v["default"], xfer) + encode(v["keys"], xfer)
                + encode(v["values"], xfer))
    raise Bad("encode")


def decode_all(data, xfer):
    v, p = Decoder(data, xfer).value(0)
    if p != len(data):
        raise Bad("trailing bytes")
    return v


def main(path):
    out = []
    for line in open(path, "rb").read().split(b"\n"):
        if not line or line.startswith(b"#"):
            continue
        kind, _, rest = line.partition(b" ")
        xfer = kind == b"x"
        data = bytes.fromhex(rest.decode()) if xfer else rest
        try:
            v = decode_all(data, xfer)
            out.append(encode(v, False).hex() + " " + encode(v, True).hex())
        except (Bad, RecursionError):
            out.append("err")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
