"""The SOCKS port of the real daemon: curl as a SOCKS 4a, 5, 4 and 5 client
and as a web browser mistaking the port for an HTTP proxy, SafeSocks, and
a raw client sending every message cut short, dribbled, bundled and
malformed. The client's cache holds a seeded consensus whose exits accept
port 443 only, so every complete request (to other ports) is refused at its
first attach with the failure reply, after the negotiation replies its
messages earn."""

import os
import shutil
import socket
import struct
import subprocess
import unittest

from zubproc import READY, Daemon, DaemonCase, free_port, free_ports, seed

CURL = shutil.which("curl")
ENOUGH = "We now have enough directory information to build circuits."

SOCKS4_REJECT = b"\x00\x5b" + b"\x00" * 6
SOCKS5_FAILURE = b"\x05\x01\x00\x01" + b"\x00" * 6


def socks4(cmd, port, ip, user=b"", host=None):
    msg = struct.pack("!BBH", 4, cmd, port) + ip + user + b"\x00"
    if host is not None:
        msg += host + b"\x00"
    return msg


def offer(methods):
    return bytes([5, len(methods)]) + methods


def userpass(user, password):
    return bytes([1, len(user)]) + user + bytes([len(password)]) + password


def request(cmd, atyp, addr, port):
    head = bytes([5, cmd, 0, atyp])
    if atyp == 3:
        head += bytes([len(addr)])
    return head + addr + struct.pack("!H", port)


NAME_REQUEST = request(1, 3, b"www.example.test", 80)
NO_AUTH = offer(b"\x00")

# (what, bytes sent, bytes the daemon answers before it closes)
EXCHANGES = [
    ("socks4a connect", socks4(1, 80, b"\x00\x00\x00\x01", b"", b"www.example.test"),
     SOCKS4_REJECT),
    ("offer and request in one packet", NO_AUTH + NAME_REQUEST, b"\x05\x00" + SOCKS5_FAILURE),
    ("first byte 0", b"\x00\x05\x01\x00", b""),
    ("first byte 6", b"\x06\x01\x00", b""),
    ("first byte 0xFF", b"\xff\x01\x00", b""),
    ("socks4 user id of 513", socks4(1, 80, b"\x0a\x01\x02\x03", b"u" * 513), SOCKS4_REJECT),
    ("socks4a name over 256", socks4(1, 80, b"\x00\x00\x00\x01", b"", b"a" * 300 + b".test"),
     SOCKS4_REJECT),
    ("255 methods", offer(b"\x09" * 254 + b"\x00") + NAME_REQUEST,
     b"\x05\x00" + SOCKS5_FAILURE),
    ("method 1 only", offer(b"\x01"), b"\x05\xff"),
    ("unknown command", NO_AUTH + request(7, 3, b"www.example.test", 80),
     b"\x05\x00" + SOCKS5_FAILURE),
    ("reverse lookup by name", NO_AUTH + request(0xF1, 3, b"www.example.test", 0),
     b"\x05\x00\x05\x08\x00\x01" + b"\x00" * 6),
    ("address type 2", NO_AUTH + request(1, 2, b"\x0a\x01\x02\x03", 80),
     b"\x05\x00" + SOCKS5_FAILURE),
    ("RFC 1929 with 255-byte name and password",
     offer(b"\x02") + userpass(b"n" * 255, b"p" * 255) + NAME_REQUEST,
     b"\x05\x02\x01\x00" + SOCKS5_FAILURE),
]


def exchange(port, chunks, shut=False):
    """Sends each chunk in its own write, then (with `shut`) closes the
    writing side; everything the daemon sent until it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for c in chunks:
            try:
                s.sendall(c)
            except (BrokenPipeError, ConnectionResetError):
                # Refused before the whole message came: its answer was
                # sent before the close.
                break
        if shut:
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # already reset by the daemon's close
        got = b""
        while True:
            try:
                b = s.recv(4096)
            except ConnectionResetError:
                break
            if not b:
                break
            got += b
        return got


class SocksPort(DaemonCase):
    prefix = "zub-socks-"

    def start(self, *args):
        data = os.path.join(self.tmp, "data")
        os.mkdir(data, 0o700)
        seed("certs", data)
        # Nothing listens on the relays' ports: circuits built ahead of
        # need fail.
        seed("consensus", data, flavor="microdesc", relays=20, policy="accept 443",
             or_ports=",".join(str(p) for p in free_ports(20)))
        seed("microdescs", data, relays=20, policy="accept 443")
        zubrc = os.path.join(self.tmp, "zubrc")
        with open(zubrc, "w") as f:
            f.write(seed("dirauthority", data))
            f.write("Log info stdout\nUseEntryGuards 0\nEnforceDistinctSubnets 0\n")
        self.port = free_port()
        self.daemon = Daemon(data, "-f", zubrc, "TestSocks", "1", *args, env=self.env,
                             cwd=self.tmp, socks_port="127.0.0.1:%d" % self.port)
        self.assertTrue(self.daemon.wait_for(READY), self.daemon.output)
        self.assertTrue(self.daemon.wait_for(ENOUGH), self.daemon.output)

    def curl(self, *args):
        return subprocess.run([CURL, "-s", "-S", "--max-time", "30", *args],
                              capture_output=True, timeout=60, env=self.env)

    def served(self):
        """A good client still gets its negotiation and its answer."""
        self.assertEqual(exchange(self.port, [NO_AUTH + NAME_REQUEST]),
                         b"\x05\x00" + SOCKS5_FAILURE)

    @unittest.skipUnless(CURL, "needs curl")
    def test_curl_names_literals_and_the_http_page(self):
        self.start()
        proxy = "127.0.0.1:%d" % self.port
        self.curl("--socks4a", proxy, "http://www.example.test/")
        self.assertTrue(self.daemon.wait_for(
            "Your application (using socks4a to port 80) instructed Zub to take care of the "
            "DNS resolution itself if necessary. This is good."), self.daemon.output)
        self.curl("--socks5-hostname", proxy, "http://www.example.test:8080/")
        self.assertTrue(self.daemon.wait_for(
            "Your application (using socks5 to port 8080) instructed Zub to take care of the "
            "DNS resolution itself if necessary. This is good."), self.daemon.output)

        # Literals are accepted (the failure is the general one, not "not
        # allowed") and no warning is logged without SafeSocks.
        r = self.curl("--socks5", proxy, "http://127.0.0.1:9/")
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(b"(2)", r.stderr)
        r = self.curl("--socks4", proxy, "http://127.0.0.1:9/")
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn("is giving Zub only an IP address", self.daemon.output)

        page = os.path.join(self.tmp, "page")
        self.curl("-x", "http://" + proxy, "-i", "-o", page, "http://www.example.test/")
        with open(page, "rb") as f:
            body = f.read()
        self.assertTrue(body.startswith(b"HTTP/1.0 501 Zub is not an HTTP Proxy\r\n"), body)
        self.assertIn(b"<title>This is a SOCKS Proxy, Not An HTTP Proxy</title>", body)
        self.assertTrue(body.endswith(b"</html>\n\x00"), body[-20:])
        self.served()
        self.assertNotIn("Bug:", self.daemon.output)

    @unittest.skipUnless(CURL, "needs curl")
    def test_safe_socks_refuses_literals(self):
        self.start("SafeSocks", "1")
        proxy = "127.0.0.1:%d" % self.port
        r = self.curl("--socks5", proxy, "http://127.0.0.1:9/")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"(2)", r.stderr)
        self.assertTrue(self.daemon.wait_for(
            "Your application (using socks5 to port 9) is giving Zub only an IP address."),
            self.daemon.output)
        # The SOCKS 4 refusal is the 8-byte rejection.
        self.assertEqual(exchange(self.port, [socks4(1, 9, b"\x7f\x00\x00\x01")]), SOCKS4_REJECT)
        self.assertEqual(exchange(self.port, [socks4(1, 80, b"\x00\x00\x00\x01", b"",
                                                     b"www.example.test")]), SOCKS4_REJECT)
        self.assertTrue(self.daemon.wait_for("(using socks4a to port 80)"), self.daemon.output)
        self.served()
        self.assertNotIn("Bug:", self.daemon.output)

    def test_raw_clients(self):
        self.start()
        for what, sent, answer in EXCHANGES:
            with self.subTest(what):
                self.assertEqual(exchange(self.port, [sent]), answer)
                dribbled = [sent[i:i + 1] for i in range(len(sent))]
                self.assertEqual(exchange(self.port, dribbled), answer)
                # Cut short and closed: what the complete messages before
                # the cut earned, and nothing more.
                for cut in sorted({1, len(sent) // 2, len(sent) - 1}):
                    got = exchange(self.port, [sent[:cut]], shut=True)
                    self.assertTrue(answer.startswith(got), (cut, got))
        self.served()
        self.assertNotIn("Bug:", self.daemon.output)


if __name__ == "__main__":
    unittest.main()
