"""A bridge's extended OR port, spoken to by a Python transport proxy: the
cookie file, the safe-cookie exchange, the command records, and the turn
into an OR connection whose TLS handshake then completes."""

import hashlib
import hmac
import os
import re
import signal
import socket
import ssl
import stat
import struct
import unittest

from controller import Controller, wait_for_port_file
from zubproc import READY, Daemon, DaemonCase, recv_exact, without_dhe

TIMEOUT = 60
HEADER = b"! Extended ORPort Auth Cookie !\n"
EXT_OR_PORT = re.compile(r"Opened Extended OR listener on 127\.0\.0\.1:(\d+)")
SERVER_LABEL = b"ExtORPort authentication server-to-client hash"
CLIENT_LABEL = b"ExtORPort authentication client-to-server hash"


def command(cmd, body=b""):
    return struct.pack(">HH", cmd, len(body)) + body


def closed(sock):
    """True when the peer closes without sending anything more."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class ExtOrPort(DaemonCase):
    prefix = "zub-extor-"

    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.tmp, "data")
        self.cookie = os.path.join(self.data, "extended_orport_auth_cookie")

    def start(self, *extra):
        d = Daemon(self.data, "Nickname", "bridge1", "ORPort", "127.0.0.1:auto",
                   "BridgeRelay", "1", "PublishServerDescriptor", "0", "AssumeReachable", "1",
                   "ExtORPort", "127.0.0.1:auto", "Log", "debug stdout", "SafeLogging", "0", *extra,
                   env=without_dhe(self.env), cwd=self.tmp)
        self.daemons.append(d)
        self.assertTrue(d.wait_for(READY, TIMEOUT), d.output)
        self.assertTrue(d.wait_for("Opened Extended OR listener on ", TIMEOUT), d.output)
        self.port = int(EXT_OR_PORT.search(d.output).group(1))
        return d

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        self.addCleanup(s.close)
        self.assertEqual(recv_exact(s, 2), b"\x01\x00")
        return s

    def authenticate(self, s, wrong=False, piecewise=False):
        """The exchange up to the relay's verdict byte, which is returned."""
        with open(self.cookie, "rb") as f:
            cookie = f.read()[len(HEADER):]
        client_nonce = os.urandom(32)
        for part in ([b"\x01"] + ([bytes([b]) for b in client_nonce] if piecewise
                                   else [client_nonce])):
            s.sendall(part)
        reply = recv_exact(s, 64)
        server_hash, server_nonce = reply[:32], reply[32:]
        self.assertEqual(server_hash, hmac.new(cookie, SERVER_LABEL + client_nonce + server_nonce,
                                               hashlib.sha256).digest())
        client_hash = hmac.new(cookie, CLIENT_LABEL + client_nonce + server_nonce,
                               hashlib.sha256).digest()
        if wrong:
            client_hash = bytes([client_hash[0] ^ 1]) + client_hash[1:]
        for part in ([bytes([b]) for b in client_hash] if piecewise else [client_hash]):
            s.sendall(part)
        return recv_exact(s, 1)

    def test_cookie_file(self):
        # A planted symlink is replaced, its target left alone.
        os.makedirs(self.data, mode=0o700)
        target = os.path.join(self.tmp, "elsewhere")
        with open(target, "w") as f:
            f.write("untouched")
        os.symlink(target, self.cookie)
        d = self.start()
        self.assertFalse(os.path.islink(self.cookie))
        with open(target) as f:
            self.assertEqual(f.read(), "untouched")
        with open(self.cookie, "rb") as f:
            image = f.read()
        self.assertEqual(len(image), 64)
        self.assertTrue(image.startswith(HEADER))
        self.assertEqual(stat.S_IMODE(os.stat(self.cookie).st_mode), 0o600)

        # A reload keeps the cookie; the exit removes the file.
        d.signal(signal.SIGHUP)
        d.signal(signal.SIGUSR1)
        self.assertTrue(d.wait_for("Dumping stats:", TIMEOUT), d.output)
        with open(self.cookie, "rb") as f:
            self.assertEqual(f.read(), image)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(TIMEOUT), 0, d.output)
        self.assertFalse(os.path.exists(self.cookie))

        # Group-readable when asked.
        self.start("ExtORPortCookieAuthFileGroupReadable", "1")
        self.assertEqual(stat.S_IMODE(os.stat(self.cookie).st_mode), 0o640)

    def test_authentication_and_commands(self):
        ports = os.path.join(self.tmp, "control.ports")
        d = self.start("ControlPort", "auto", "ControlPortWriteToFile", ports,
                       "CookieAuthentication", "1")
        self.assertIsNotNone(wait_for_port_file(ports, d), d.output)
        c = Controller.from_port_file(ports, timeout=TIMEOUT)
        self.addCleanup(c.close)
        c.authenticate()
        self.assertTrue(c.command("SETEVENTS ORCONN").ok)
        # Another authentication type: closed without a byte.
        s = self.connect()
        s.sendall(b"\x02")
        self.assertTrue(closed(s))

        # A wrong client hash: exactly 00, then the close.
        s = self.connect()
        self.assertEqual(self.authenticate(s, wrong=True), b"\x00")
        self.assertTrue(closed(s))
        # The log line can reach us after the close does.
        self.assertTrue(d.wait_for("Incorrect client hash. Authentication failed.", TIMEOUT),
                        d.output)

        # The right one, also a byte at a time.
        for piecewise in (False, True):
            s = self.connect()
            self.assertEqual(self.authenticate(s, piecewise=piecewise), b"\x01")

        # Commands that close the connection.
        for name, records in [
            ("USERADDR with an empty port", command(1, b"1.2.3.4:")),
            ("USERADDR with a NUL", command(1, b"1.2.3.4\x00:5")),
            ("TRANSPORT with a hyphen", command(2, b"a-b")),
            ("TRANSPORT starting with a digit", command(2, b"1ab")),
            ("DONE and a byte more", command(0) + b"x"),
        ]:
            with self.subTest(name):
                s = self.connect()
                self.assertEqual(self.authenticate(s), b"\x01")
                s.sendall(records)
                self.assertTrue(closed(s))

        # Accepted: an address without a port (warned about), a transport
        # name, an unknown command skipped; DONE answers OKAY, and the
        # connection speaks TLS as an OR connection from then on.
        raw = self.connect()
        self.assertEqual(self.authenticate(raw), b"\x01")
        raw.sendall(command(1, b"1.2.3.4") + command(2, b"trebuchet_2") + command(3, b"?"))
        raw.sendall(command(0))
        self.assertEqual(recv_exact(raw, 4), b"\x10\x00\x00\x00")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with ctx.wrap_socket(raw) as link:
            self.assertIsNotNone(link.version())
        # Controllers hear of the new OR connection it became.
        event = c.wait_event(lambda e: re.match(r"ORCONN \S+ NEW ID=\d+$", e.lines[0][2]))
        self.assertIsNotNone(event)
        for line in ("Server transport proxy gave us an empty port in ExtORPort UserAddr "
                     "command.",
                     "Got Extended ORPort command we don't regognize (3).",
                     "Received USERADDR.We rewrite our address from '127.0.0.1:",
                     "' to '1.2.3.4:0'."):
            self.assertTrue(d.wait_for(line, TIMEOUT), d.output)
        out = d.output
        self.assertNotIn("Bug:", out)


if __name__ == "__main__":
    unittest.main()
