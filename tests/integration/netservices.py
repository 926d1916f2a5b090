"""What the far side of the test network talks to: a DNS responder the exits
are pointed at, an HTTP server and plain connection servers the streams
reach, and a directory server a daemon is told is its authority; all on
loopback and run on threads of the test process."""

import email.utils
import hashlib
import http.server
import re
import socket
import socketserver
import struct
import threading
import time
import zlib

NOERROR, SERVFAIL, NXDOMAIN = 0, 2, 3
TYPE_A, TYPE_PTR, TYPE_AAAA, CLASS_IN = 1, 12, 28, 1


def is_ipv4(text):
    try:
        socket.inet_aton(text)
        return text.count(".") == 3
    except OSError:
        return False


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
    TTL), a host name for the PTR question of an "in-addr.arpa" name, or
    NXDOMAIN / SERVFAIL. Names not in it get NXDOMAIN. The question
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
            elif qtype == TYPE_A and is_ipv4(answer):
                records = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, self.ttl, 4)
                records += socket.inet_aton(answer)
            elif qtype == TYPE_PTR and not is_ipv4(answer):
                target = b"".join(bytes([len(l)]) + l.encode() for l in answer.split(".")) + b"\0"
                records = struct.pack("!HHHIH", 0xC00C, TYPE_PTR, CLASS_IN, self.ttl, len(target))
                records += target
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


def http_get(sock, host, path="/"):
    """The body of a GET of `path` (Host `host`) sent on the open stream
    `sock`, read until the server ends the stream; None when the stream
    fails or the answer is not a complete 200 reply."""
    try:
        sock.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, host)).encode())
        answer = b""
        while True:
            more = sock.recv(65536)
            if not more:
                break
            answer += more
    except OSError:
        return None
    head, sep, body = answer.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.") or head.split(b" ")[1:2] != [b"200"]:
        return None
    length = re.search(rb"(?im)^content-length: *(\d+)\r?$", head)
    if length and int(length.group(1)) != len(body):
        return None
    return body


def fetch_through_socks(socks, host, port, path="/", timeout=10):
    """The body of http://host:port/path fetched through the SOCKS 5 proxy
    at `socks` (address, port), the name left to the proxy; None when the
    proxy refuses or the answer is not a complete 200 reply."""
    try:
        with socket.create_connection(socks, timeout=timeout) as s:
            s.sendall(b"\x05\x01\x00")
            if s.recv(2) != b"\x05\x00":
                return None
            name = host.encode()
            s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack("!H", port))
            reply = b""
            while len(reply) < 10:
                more = s.recv(10 - len(reply))
                if not more:
                    return None
                reply += more
            if reply[1] != 0:
                return None
            return http_get(s, "%s:%d" % (host, port), path)
    except OSError:
        return None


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


class DirRequest:
    """One request a DirResponder read: the request line's parts, the head
    as sent (`raw`, up to and with its blank line), the header lines in
    order as (name, value) pairs, the body, and the peer's address."""

    def __init__(self, raw, body, peer):
        self.when = time.monotonic()
        self.raw = raw
        self.body = body
        self.peer = peer
        lines = raw.decode("latin-1").split("\r\n")
        self.method, self.target, self.version = (lines[0].split(" ") + ["", ""])[:3]
        self.headers = []
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(": ")
                self.headers.append((name, value))

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


def microdesc_digests(text):
    """{base64 SHA-256 digest without padding: microdescriptor text} of a
    cached-microdescs file (annotation lines are not part of a document)."""
    import base64
    docs, current = {}, []

    def close():
        if current:
            body = "".join(current).encode()
            key = base64.b64encode(hashlib.sha256(body).digest()).decode().rstrip("=")
            docs[key] = body
            current.clear()

    for line in text.splitlines(keepends=True):
        if line.startswith("@"):
            close()
            continue
        if line.startswith("onion-key") and current:
            close()
        current.append(line)
    close()
    return docs


def consensus_digest(text):
    """The SHA3-256 of a consensus's signed part (through the first space
    after its first directory-signature keyword), in upper-case hex: the
    digest a diff names its base by."""
    end = text.index(b"\ndirectory-signature")
    end = text.index(b" ", end + 1) + 1
    start = text.index(b"network-status-version")
    return hashlib.sha3_256(text[start:end]).hexdigest().upper()


class DirResponder:
    """A directory server of the process tests on a raw socket of `address`:
    the configured authority of the daemon under test. It answers GETs from
    the documents it was given, deflated for a URL ending in ".z"
    (consensus by flavour, with `diffs` by base digest for a request that
    offers one; certificates; microdescriptors by digest), 404 for anything
    else, and a POST with 200. Every request is kept, in order, in
    `requests`; `misbehave(kind, count)` makes the next `count` consensus
    requests get one of the bad answers of BAD_ANSWERS instead. `served`
    records what was sent for each request, or the bad answer's kind."""

    BAD_ANSWERS = ("close", "truncated", "bogus-length", "huge-length", "big-head", "flood",
                   "http2", "status600", "503", "304", "bomb", "mislabelled", "gzip-labelled",
                   "junk", "date+1801", "date-1800", "dribble", "stall")

    def __init__(self, address="127.0.0.1", consensus=None, certs=b"", microdescs=b""):
        self.consensus = dict(consensus or {})   # flavour -> body bytes
        self.certs = certs
        self.microdescs = microdesc_digests(microdescs.decode()) if microdescs else {}
        self.diffs = {}                          # base digest (hex) -> diff bytes
        self.requests = []
        self.served = []
        self.bad = {"kind": None, "left": 0}
        self.hangups = []  # when a daemon closed a stalled answer
        self.cond = threading.Condition()
        self.closing = False
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 0))
        self.sock.listen(16)
        self.address, self.port = self.sock.getsockname()
        self.threads = []
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def misbehave(self, kind, count=1):
        assert kind in self.BAD_ANSWERS, kind
        with self.cond:
            self.bad.update(kind=kind, left=count)

    def wait_for_requests(self, n, timeout=60, path_prefix="/zub/status-vote/"):
        """The first `n` requests whose target begins with `path_prefix`,
        once that many came (a shorter list if the time ran out)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                got = [r for r in self.requests if r.target.startswith(path_prefix)]
                left = deadline - time.monotonic()
                if len(got) >= n or left <= 0:
                    return got[:n]
                self.cond.wait(min(left, 0.5))

    def close(self):
        with self.cond:
            self.closing = True
            self.cond.notify_all()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        # The accepter ends once the socket is shut; joined first, it has
        # started every serving thread it listed.
        self.accepter.join(5)
        for t in list(self.threads):
            t.join(5)

    # ---- serving ----

    def _accept(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn, peer), daemon=True)
            t.start()
            self.threads.append(t)

    def _read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk or len(data) > 1 << 20:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        head += b"\r\n\r\n"
        m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
        want = int(m.group(1)) if m else 0
        while len(body) < want:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        return head, body

    def _serve(self, conn, peer):
        with conn:
            got = self._read_request(conn)
            if got is None:
                return
            request = DirRequest(got[0], got[1], peer)
            bad = None
            with self.cond:
                self.requests.append(request)
                if (self.bad["left"] and request.method == "GET"
                        and request.target.startswith("/zub/status-vote/current/consensus")):
                    bad = self.bad["kind"]
                    self.bad["left"] -= 1
                self.served.append(bad or request.target)
                self.cond.notify_all()
            try:
                if bad:
                    self._misbehave(conn, bad, request)
                else:
                    conn.sendall(self._answer(request))
                conn.shutdown(socket.SHUT_WR)
                # Wait for the daemon to close its end, so it reads our end of
                # file before any reset.
                conn.settimeout(30)
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    def _document(self, request):
        """(body, deflate?) for a GET; body None for a 404."""
        path = request.target
        deflate = path.endswith(".z")
        if deflate:
            path = path[:-2]
        m = re.match(r"/zub/status-vote/current/consensus(?:-([a-z]+))?(?:/[0-9A-F+]*)?$", path)
        if m:
            flavour = m.group(1) or "ns"
            base = request.header("X-Or-Diff-From-Consensus")
            if base and base in self.diffs:
                return self.diffs[base], deflate
            return self.consensus.get(flavour), deflate
        if path.startswith("/zub/keys/"):
            return self.certs, deflate
        if path.startswith("/zub/micro/d/"):
            found = [self.microdescs[d] for d in path[len("/zub/micro/d/"):].split("-")
                     if d in self.microdescs]
            return (b"".join(found) if found else None), deflate
        return None, deflate

    @staticmethod
    def _head(status, length=None, encoding=None, extra=""):
        head = "HTTP/1.0 %s\r\n" % status
        if encoding:
            head += "Content-Encoding: %s\r\n" % encoding
        if length is not None:
            head += "Content-Length: %d\r\n" % length
        return (head + extra + "\r\n").encode()

    def _answer(self, request, extra=""):
        if request.method == "POST":
            return self._head("200 OK", 0, extra=extra)
        body, deflate = self._document(request)
        if body is None:
            return self._head("404 Not found", extra=extra)
        if deflate:
            body = zlib.compress(body)
        return self._head("200 OK", len(body), "deflate" if deflate else "identity",
                          extra) + body

    def _misbehave(self, conn, kind, request):
        consensus = next(iter(self.consensus.values()), b"network-status-version 3\n")
        deflated = zlib.compress(consensus)
        if kind == "close":
            return
        if kind == "truncated":
            conn.sendall(self._head("200 OK", len(deflated), "deflate") + deflated[:10])
        elif kind == "bogus-length":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\n" + deflated)
        elif kind == "huge-length":
            # Past the largest body a client takes, and past what comes.
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 20000000\r\n\r\n" + deflated)
        elif kind == "big-head":
            conn.sendall(self._head("200 OK", len(deflated), "deflate",
                                    "X-Padding: %s\r\n" % ("x" * 50000)) + deflated)
        elif kind == "flood":
            conn.sendall(self._head("200 OK"))
            chunk = b"\0" * 65536
            for _ in range(11 * 16 + 1):  # past 10 MB, until the daemon hangs up
                conn.sendall(chunk)
        elif kind == "http2":
            conn.sendall(b"HTTP/2.0 200 OK\r\n\r\n")
        elif kind == "status600":
            conn.sendall(b"HTTP/1.0 600 Beyond\r\n\r\n")
        elif kind == "503":
            conn.sendall(b"HTTP/1.0 503 Directory busy, try again later\r\n\r\n")
        elif kind == "304":
            conn.sendall(b"HTTP/1.0 304 Not modified\r\n\r\n")
        elif kind == "bomb":
            bomb = zlib.compress(b"\0" * (64 << 20), 9)
            conn.sendall(self._head("200 OK", len(bomb), "deflate") + bomb)
        elif kind == "mislabelled":
            conn.sendall(self._head("200 OK", len(deflated), "identity") + deflated)
        elif kind == "gzip-labelled":
            conn.sendall(self._head("200 OK", len(deflated), "gzip") + deflated)
        elif kind == "junk":
            junk = bytes(range(1, 32)) * 40
            conn.sendall(self._head("200 OK", len(junk), "deflate") + junk)
        elif kind.startswith("date"):
            # The request's own second, moved: the daemon measures against the
            # moment it sent the request, which is not later than now.
            offset = int(kind[4:])
            date = email.utils.formatdate(int(time.time()) + offset, usegmt=True)
            conn.sendall(self._answer(request, "Date: %s\r\n" % date))
        elif kind == "dribble":
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for i in range(len(answer := self._answer(request))):
                conn.sendall(answer[i:i + 1])
                time.sleep(0.002)
        elif kind == "stall":
            # The head, then nothing until the daemon hangs up.
            conn.sendall(self._head("200 OK", len(deflated), "deflate"))
            conn.settimeout(120)
            while conn.recv(65536):
                pass
            with self.cond:
                self.hangups.append(time.monotonic())
                self.cond.notify_all()


class ConnectionServer:
    """Accepts connections on loopback; each one is handed to `serve`
    (a function of the socket) on a thread of its own. `connections`
    counts those accepted."""

    def __init__(self, serve, backlog=8):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.serve = serve
        self.connections = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def close(self):
        self.sock.close()


CHUNK = b"\x5a" * (1 << 16)


def send_endlessly(conn):
    """Sends until the peer goes away: a download larger than any test
    reads."""
    with conn:
        try:
            while True:
                conn.sendall(CHUNK)
        except OSError:
            return
