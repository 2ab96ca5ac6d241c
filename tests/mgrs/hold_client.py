#!/usr/bin/env python3
"""Transaction ownership seen from RFC clients of an engine serving txpeer.

  hold_client.py <case> <port>

hold   a transaction opened by one request stays open for that connection's
       next request; a second connection's request waits until it ends
       (a commit round, then a cancel round)
late   a request held past the bound is answered as failed
lost   losing the owning connection cancels the transaction; the held
       request then runs and sees the old data
dgram  a datagram request that leaves a transaction open: it is cancelled
       when the request ends
idle   a transaction left idle past the bound is cancelled
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rfc", "pyclient"))
from rfc_client import Tcp, decode, frame, parse, request, udp_call  # noqa: E402


def call_int(c, seq, function, args=b""):
    reply = c.call(seq, request(0, 1, "txpeer", function, args=args))
    return decode(reply)[0] if reply else None


def send(c, seq, function, args=b""):
    c.s.sendall(frame(seq, "request", c.me, request(0, 1, "txpeer", function, args=args)))


def reply_within(c, seq, seconds):
    """The reply body to seq, or None when none came within seconds."""
    c.s.settimeout(seconds)
    try:
        rseq, kind, _, body = parse(c.read_frame())
    except socket.timeout:
        return None
    finally:
        c.s.settimeout(10)
    assert kind == "reply" and rseq == seq, (rseq, kind)
    return body


def expect(got, want, what):
    if got != want:
        raise SystemExit("%s: got %r, want %r" % (what, got, want))


def hold(port):
    c1, c2 = Tcp(port, "127.0.0.1:11"), Tcp(port, "127.0.0.1:12")
    expect(call_int(c2, 1, "state"), ("integer", 2), "fresh state")
    for end, stored in (("commit", 3), ("cancel", 3)):
        value = 3 if end == "commit" else 1
        expect(call_int(c1, 10, "begin"), ("integer", 1), "begin")
        # The owner's next request runs inside its transaction.
        expect(call_int(c1, 11, "put", b"a%d" % value), ("integer", 1), "put")
        send(c2, 20, "state")
        expect(reply_within(c2, 20, 1.5), None, "second connection held (%s round)" % end)
        # The owner goes on meanwhile.
        expect(call_int(c1, 12, "state"), ("integer", value), "owner reads its write")
        expect(call_int(c1, 13, end, b"a1"), ("integer", 1), end)
        body = reply_within(c2, 20, 5)
        expect(decode(body)[0] if body else None, ("integer", stored), "held request after " + end)


def late(port):
    c1, c2 = Tcp(port, "127.0.0.1:11"), Tcp(port, "127.0.0.1:12")
    expect(call_int(c1, 1, "begin"), ("integer", 1), "begin")
    send(c2, 2, "state")
    t = time.time()
    expect(reply_within(c2, 2, 8), b"", "held past the bound: failed")
    if time.time() - t < 1.5:
        raise SystemExit("answered before the bound")
    expect(call_int(c1, 3, "cancel", b"a1"), ("integer", 1), "cancel")
    expect(call_int(c2, 4, "state"), ("integer", 2), "runs at once afterwards")


def lost(port):
    c1, c2 = Tcp(port, "127.0.0.1:11"), Tcp(port, "127.0.0.1:12")
    expect(call_int(c1, 1, "begin"), ("integer", 1), "begin")
    expect(call_int(c1, 2, "put", b"a3"), ("integer", 1), "put")
    send(c2, 3, "state")
    expect(reply_within(c2, 3, 1), None, "held")
    c1.s.close()
    body = reply_within(c2, 3, 5)
    expect(decode(body)[0] if body else None, ("integer", 2), "held request after the loss: rolled back")


def dgram(port):
    expect(decode(udp_call(port, 1, request(0, 1, "txpeer", "begin")))[0], ("integer", 1), "begin by datagram")
    c2 = Tcp(port, "127.0.0.1:12")
    send(c2, 2, "state")
    body = reply_within(c2, 2, 3)
    expect(decode(body)[0] if body else None, ("integer", 2), "not held after the datagram ended")
    # A new transaction can start: the old one is gone.
    expect(call_int(c2, 3, "begin"), ("integer", 1), "begin again")
    expect(call_int(c2, 4, "cancel", b"a1"), ("integer", 1), "cancel")


def idle(port):
    c1, c2 = Tcp(port, "127.0.0.1:11"), Tcp(port, "127.0.0.1:12")
    expect(call_int(c1, 1, "begin"), ("integer", 1), "begin")
    expect(call_int(c1, 2, "put", b"a3"), ("integer", 1), "put")
    send(c2, 3, "state")
    body = reply_within(c2, 3, 8)
    expect(decode(body)[0] if body else None, ("integer", 2), "held request after the idle cancel")
    # The owner's handle is stale now.
    expect(call_int(c1, 4, "commit", b"a1"), ("integer", 0), "stale commit")


if __name__ == "__main__":
    {"hold": hold, "late": late, "lost": lost, "dgram": dgram, "idle": idle}[sys.argv[1]](int(sys.argv[2]))
    print("ok")
