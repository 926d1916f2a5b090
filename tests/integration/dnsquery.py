"""DNS messages for tests: a query built by hand and the reply read back."""

import socket
import struct


def query(qid, questions):
    """A query with recursion desired; `questions` holds (name, type)."""
    msg = struct.pack("!HHHHHH", qid, 0x0100, len(questions), 0, 0, 0)
    for name, qtype in questions:
        for label in name.split("."):
            msg += bytes([len(label)]) + label.encode()
        msg += b"\x00" + struct.pack("!HH", qtype, 1)
    return msg


def _name(msg, pos):
    labels, end = [], None
    while True:
        n = msg[pos]
        if n & 0xC0 == 0xC0:
            if end is None:
                end = pos + 2
            pos = ((n & 0x3F) << 8) | msg[pos + 1]
            continue
        pos += 1
        if n == 0:
            break
        labels.append(msg[pos:pos + n].decode())
        pos += n
    return ".".join(labels), (end if end is not None else pos)


def parse(msg):
    """(id, flags, rcode, [(name, type, ttl, data)]) where data is the
    address text of an A or AAAA record and the raw bytes otherwise."""
    qid, flags, qd, an = struct.unpack("!HHHH", msg[:8])
    pos = 12
    for _ in range(qd):
        _, pos = _name(msg, pos)
        pos += 4
    answers = []
    for _ in range(an):
        name, pos = _name(msg, pos)
        rtype, _, ttl, rdlen = struct.unpack("!HHIH", msg[pos:pos + 10])
        pos += 10
        data = msg[pos:pos + rdlen]
        if rtype == 1:
            data = socket.inet_ntop(socket.AF_INET, data)
        elif rtype == 28:
            data = socket.inet_ntop(socket.AF_INET6, data)
        answers.append((name, rtype, ttl, data))
        pos += rdlen
    return qid, flags, flags & 0xF, answers


def ask(port, questions, source="127.0.0.1", timeout=30):
    """Sends one query from `source` and returns its parsed reply."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.sendto(query(0x4242, questions), ("127.0.0.1", port))
        return parse(s.recv(4096))
