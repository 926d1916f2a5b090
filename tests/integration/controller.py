"""A controller for the process tests: connects to a daemon's control port
over TCP or a unix socket, logs in by any method (none, cookie,
SAFECOOKIE, password), sends commands and reads their replies and the
asynchronous 650 events apart. Every wait is bounded."""

import binascii
import hashlib
import hmac
import os
import re
import select
import socket
import time

import zubproc

SERVER_KEY = b"Wou egku qrzfvf zcfsljoorzssqb aimgbh-kf-fipxywfcbb hash"
CLIENT_KEY = b"Ooe wvhq hixjgo bculbuukrejret uasloqrusa-pj-woepmq hash"


class ControllerError(Exception):
    pass


class _Unfinished(ControllerError):
    """The time ran out (or the stream ended) before a whole line came."""


class Reply:
    """One reply or event: its lines as (code, separator, text), a data
    block's lines joined into the text of its "+" line (dot-decoded)."""

    def __init__(self, lines):
        self.lines = lines

    @property
    def code(self):
        return self.lines[-1][0]

    @property
    def ok(self):
        return self.code == 250

    @property
    def text(self):
        """The final line's text."""
        return self.lines[-1][2]

    def raw(self):
        return "".join("%d%s%s\r\n" % line for line in self.lines)

    def __str__(self):
        return self.raw()

    def __repr__(self):
        return "Reply(%r)" % self.raw()


class Controller:
    def __init__(self, sock, timeout=30):
        self.sock = sock
        self.timeout = timeout
        self.buf = b""
        self.eof = False
        self.events = []

    @classmethod
    def tcp(cls, port, host="127.0.0.1", timeout=30):
        return cls(socket.create_connection((host, port), timeout=timeout), timeout)

    @classmethod
    def unix(cls, path, timeout=30):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(path)
        return cls(s, timeout)

    @staticmethod
    def port_file_entries(path):
        """The "PORT=host:port" and "UNIX_PORT=path" lines of a
        ControlPortWriteToFile file as (kind, value) pairs."""
        with open(path) as f:
            return [tuple(l.split("=", 1)) for l in f.read().splitlines() if l]

    @classmethod
    def from_port_file(cls, path, kind="PORT", timeout=30):
        for k, value in cls.port_file_entries(path):
            if k == kind:
                if kind == "UNIX_PORT":
                    return cls.unix(value, timeout)
                host, port = value.rsplit(":", 1)
                return cls.tcp(int(port), host, timeout)
        raise ControllerError("no %s line in %s" % (kind, path))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Raw input and output.
    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)

    def _fill(self, deadline):
        """Reads what arrives before the deadline; False at end of file (a
        reset counts as one) or when the time ran out."""
        if self.eof:
            return False
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.sock], [], [], left)
        if not ready:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def _line(self, deadline, taken=None):
        """The next line; its raw bytes are added to `taken` when given."""
        while b"\n" not in self.buf:
            if not self._fill(deadline):
                raise _Unfinished("no complete line (eof=%s, have %r)" % (self.eof, self.buf[:200]))
        line, self.buf = self.buf.split(b"\n", 1)
        if taken is not None:
            taken.append(line + b"\n")
        return line.rstrip(b"\r").decode("latin-1")

    def read_bytes(self, n, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while len(self.buf) < n:
            if not self._fill(deadline):
                break
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_until_eof(self, timeout=None):
        """Everything up to the end of the stream; raises if it does not
        end in time."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while not self.eof:
            if not self._fill(deadline) and not self.eof:
                raise ControllerError("the connection stayed open")
        data, self.buf = self.buf, b""
        return data

    def at_eof(self, timeout=None):
        """True when nothing more comes and the stream ends in time."""
        try:
            return self.read_until_eof(timeout) == b""
        except ControllerError:
            return False

    # Replies and events.
    def _message(self, deadline):
        """The next whole reply or event. One that the deadline cuts short
        is left unread, for the next wait to take whole."""
        taken = []
        try:
            return self._read_message(deadline, taken)
        except _Unfinished:
            self.buf = b"".join(taken) + self.buf
            raise

    def _read_message(self, deadline, taken):
        lines = []
        while True:
            line = self._line(deadline, taken)
            m = re.match(r"^(\d{3})([ +-])(.*)$", line, re.S)
            if not m:
                raise ControllerError("not a reply line: %r" % line)
            code, sep, text = int(m.group(1)), m.group(2), m.group(3)
            if sep == "+":
                block = []
                while True:
                    data = self._line(deadline, taken)
                    if data == ".":
                        break
                    block.append(data[1:] if data.startswith(".") else data)
                text = text + "\n" + "\n".join(block)
            lines.append((code, sep, text))
            if sep == " ":
                return Reply(lines)

    def read_reply(self, timeout=None):
        """The next reply that is not an event; events met on the way are
        kept in `events`."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            msg = self._message(deadline)
            if msg.code == 650:
                self.events.append(msg)
            else:
                return msg

    def command(self, line, timeout=None):
        self.send(line + "\r\n")
        return self.read_reply(timeout)

    def wait_event(self, match, timeout=None):
        """The first kept or arriving event whose first line starts with
        `match` (a string) or satisfies it (a function of the event); it is
        removed from `events`."""
        test = match if callable(match) else (lambda e: e.lines[0][2].startswith(match))
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for i, e in enumerate(self.events):
                if test(e):
                    return self.events.pop(i)
            msg = self._message(deadline)
            if msg.code != 650:
                raise ControllerError("reply while waiting for an event: %r" % msg)
            self.events.append(msg)

    # Logging in.
    def protocolinfo(self):
        """The PROTOCOLINFO answer as a dict: methods (a list), cookiefile
        (or None), version, and the reply itself."""
        r = self.command("PROTOCOLINFO 1")
        if not r.ok:
            raise ControllerError("PROTOCOLINFO failed: %r" % r)
        info = {"reply": r, "methods": [], "cookiefile": None, "version": None}
        for _, _, text in r.lines:
            m = re.match(r'^AUTH METHODS=(\S+)(?: COOKIEFILE="((?:[^"\\]|\\.)*)")?', text)
            if m:
                info["methods"] = m.group(1).split(",")
                if m.group(2) is not None:
                    info["cookiefile"] = re.sub(r"\\(.)", r"\1", m.group(2))
            m = re.match(r'^VERSION Zub="(.*)"$', text)
            if m:
                info["version"] = m.group(1)
        return info

    def authenticate_none(self):
        return self.command("AUTHENTICATE")

    def authenticate_cookie(self, path):
        with open(path, "rb") as f:
            cookie = f.read()
        return self.command("AUTHENTICATE " + cookie.hex())

    def authenticate_password(self, password):
        escaped = password.replace("\\", "\\\\").replace('"', '\\"')
        return self.command('AUTHENTICATE "%s"' % escaped)

    def authchallenge(self, client_nonce):
        """AUTHCHALLENGE SAFECOOKIE with the nonce (bytes) in hex; the
        reply, and the server's hash and nonce when it succeeded."""
        r = self.command("AUTHCHALLENGE SAFECOOKIE " + client_nonce.hex())
        m = re.match(r"^AUTHCHALLENGE SERVERHASH=([0-9A-F]{64}) SERVERNONCE=([0-9A-F]{64})$",
                     r.text)
        if not r.ok or not m:
            return r, None, None
        return r, binascii.unhexlify(m.group(1)), binascii.unhexlify(m.group(2))

    def authenticate_safecookie(self, path, client_nonce=None):
        """The whole exchange; checks the server's hash before answering."""
        with open(path, "rb") as f:
            cookie = f.read()
        client_nonce = os.urandom(32) if client_nonce is None else client_nonce
        r, server_hash, server_nonce = self.authchallenge(client_nonce)
        if server_hash is None:
            raise ControllerError("AUTHCHALLENGE failed: %r" % r)
        msg = cookie + client_nonce + server_nonce
        expected = hmac.new(SERVER_KEY, msg, hashlib.sha256).digest()
        if not hmac.compare_digest(expected, server_hash):
            raise ControllerError("the server's hash does not prove the cookie")
        client_hash = hmac.new(CLIENT_KEY, msg, hashlib.sha256).digest()
        return self.command("AUTHENTICATE " + client_hash.hex())

    def authenticate(self, password=None):
        """Logs in by the best method PROTOCOLINFO offers; raises unless the
        daemon answers 250."""
        info = self.protocolinfo()
        methods = info["methods"]
        if "SAFECOOKIE" in methods and info["cookiefile"]:
            r = self.authenticate_safecookie(info["cookiefile"])
        elif "COOKIE" in methods and info["cookiefile"]:
            r = self.authenticate_cookie(info["cookiefile"])
        elif "HASHEDPASSWORD" in methods and password is not None:
            r = self.authenticate_password(password)
        else:
            r = self.authenticate_none()
        if not r.ok:
            raise ControllerError("AUTHENTICATE failed: %r" % r)
        return r


def wait_for_port_file(path, daemon=None, timeout=30, kinds=("PORT",)):
    """The ControlPortWriteToFile entries once every kind in `kinds` is
    listed, or None when the time ran out (or the daemon ended)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if daemon is not None and daemon.proc.poll() is not None:
            return None
        try:
            entries = Controller.port_file_entries(path)
        except OSError:
            entries = []
        if all(any(k == kind for k, _ in entries) for kind in kinds):
            return entries
        time.sleep(0.05)
    return None


def logged_in(port_file, daemon, timeout=120):
    """A controller logged in to the daemon whose ControlPortWriteToFile
    file is `port_file`, once the file lists its port."""
    if wait_for_port_file(port_file, daemon) is None:
        raise ControllerError("no control port listed:\n" + daemon.output[-3000:])
    c = Controller.from_port_file(port_file, timeout=timeout)
    c.authenticate()
    return c


def hash_password_s2k(password, salt, count_byte=0x60):
    """The "16:" form of a password hash, computed here: salt, count byte,
    then the iterated and salted SHA-1 of salt and password."""
    secret = salt + password.encode()
    count = (16 + (count_byte & 15)) << ((count_byte >> 4) + 6)
    h = hashlib.sha1()
    while count > 0:
        h.update(secret[:count])
        count -= len(secret)
    return salt + bytes([count_byte]) + h.digest()


class ControlCase(zubproc.DaemonCase):
    """Daemons with a control port: `start_controlled` starts one whose
    ports are listed in a ControlPortWriteToFile file (`port_file` on the
    daemon) and returns it once they are; `connect` and `login` give
    controllers on it, closed when the test ends."""

    def start_controlled(self, *args, name="d", control_port="auto", socket_path=None,
                         rc=None, socks_port="0", timeout=30):
        data = os.path.join(self.tmp, name)
        port_file = os.path.join(self.tmp, name + ".ports")
        argv = ["ControlPortWriteToFile", port_file]
        kinds = []
        if control_port is not None:
            argv += ["ControlPort", control_port]
            kinds.append("PORT")
        if socket_path is not None:
            argv += ["ControlSocket", socket_path]
            kinds.append("UNIX_PORT")
        if rc is not None:
            argv += ["-f", rc]
        d = zubproc.Daemon(data, *argv, *args, env=self.env, cwd=self.tmp,
                           socks_port=socks_port)
        self.daemons.append(d)
        d.data_dir = data
        d.port_file = port_file
        self.assertIsNotNone(wait_for_port_file(port_file, d, timeout, kinds), d.output)
        self.assertTrue(d.wait_for(zubproc.READY, timeout), d.output)
        return d

    def connect(self, d, kind="PORT"):
        c = Controller.from_port_file(d.port_file, kind)
        self.addCleanup(c.close)
        return c

    def login(self, d, kind="PORT", password=None):
        c = self.connect(d, kind)
        c.authenticate(password)
        return c
