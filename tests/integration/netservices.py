"""What the far side of the test network talks to: a DNS responder the exits
are pointed at and an HTTP server the streams reach, both on loopback and
both run on threads of the test process."""

import hashlib
import http.server
import socket
import socketserver
import struct
import threading

NOERROR, SERVFAIL, NXDOMAIN = 0, 2, 3
TYPE_A, TYPE_AAAA, CLASS_IN = 1, 28, 1


def parse_question(packet):
    """(id, flags, name as sent, qtype, end of the question) of a query, or
    None when it is not one we can read."""
    if len(packet) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount != 1 or flags & 0x8000:
        return None
    labels, i = [], 12
    while i < len(packet):
        n = packet[i]
        i += 1
        if n == 0:
            break
        if n & 0xC0 or i + n > len(packet):
            return None
        labels.append(packet[i:i + n].decode("ascii", "replace"))
        i += n
    else:
        return None
    if i + 4 > len(packet):
        return None
    qtype, _qclass = struct.unpack("!HH", packet[i:i + 4])
    return qid, flags, ".".join(labels), qtype, i + 4


class DnsResponder:
    """Answers from a table of lower-case names: an IPv4 address (with its
    TTL), or NXDOMAIN / SERVFAIL. Names not in it get NXDOMAIN. The question
    is copied back as sent, since resolvers randomise its letter case and
    check it. `count(name, qtype)` tells how many such questions reached
    us."""

    def __init__(self, answers=None, ttl=300):
        self.answers = dict(answers or {})
        self.ttl = ttl
        self.queries = {}
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def resolv_conf(self, path):
        """Writes a resolver configuration naming only this responder."""
        with open(path, "w") as f:
            f.write("nameserver 127.0.0.1:%d\n" % self.port)
        return path

    def count(self, name, qtype=TYPE_A):
        with self.lock:
            return self.queries.get((name.lower(), qtype), 0)

    def _serve(self):
        while True:
            try:
                packet, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            q = parse_question(packet)
            if q is None:
                continue
            qid, flags, name, qtype, end = q
            key = name.lower()
            with self.lock:
                self.queries[(key, qtype)] = self.queries.get((key, qtype), 0) + 1
                answer = self.answers.get(key, NXDOMAIN)
            rcode, records = NOERROR, b""
            if isinstance(answer, int):
                rcode = answer
            elif qtype == TYPE_A:
                records = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, self.ttl, 4)
                records += socket.inet_aton(answer)
            head = struct.pack("!HHHHHH", qid, 0x8180 | (flags & 0x0100) | rcode, 1,
                               1 if records else 0, 0, 0)
            try:
                self.sock.sendto(head + packet[12:end] + records, peer)
            except OSError:
                return

    def close(self):
        self.sock.close()


def dns_query(port, name, qtype, timeout=60):
    """One question to a DNS server on 127.0.0.1:port; (rcode, the A
    answers as dotted quads)."""
    qid = 0x5a5a
    question = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    packet = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + question
    packet += struct.pack("!HH", qtype, CLASS_IN)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(packet, ("127.0.0.1", port))
        reply, _ = s.recvfrom(4096)
    rid, flags, _qd, ancount = struct.unpack("!HHHH", reply[:8])
    if rid != qid:
        raise AssertionError("reply to another question")
    i = 12 + len(question) + 4
    answers = []
    for _ in range(ancount):
        if reply[i] & 0xC0:
            i += 2
        else:
            while reply[i]:
                i += reply[i] + 1
            i += 1
        rtype, _rclass, _ttl, rdlen = struct.unpack("!HHIH", reply[i:i + 10])
        i += 10
        if rtype == TYPE_A:
            answers.append(socket.inet_ntoa(reply[i:i + rdlen]))
        i += rdlen
    return flags & 0xF, answers


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = self.server.bodies.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.server.note(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 16))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        self.server.note(self.path)
        reply = digest.hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


class HttpServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Serves fixed bodies by path; a POST answers the SHA-256 of what it
    received. `hits[path]` counts the requests that reached it."""
    daemon_threads = True

    def __init__(self, bodies):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.bodies = dict(bodies)
        self.hits = {}
        self.lock = threading.Lock()
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def note(self, path):
        with self.lock:
            self.hits[path] = self.hits.get(path, 0) + 1

    def close(self):
        self.shutdown()
        self.server_close()
