"""The NATD and HTTP tunnel ports of the real daemon: raw clients whose
requests are refused get the refusal their protocol has (NATD none, HTTP
its status line) and are closed."""

import os
import unittest

from test_socks import exchange
from zubproc import READY, Daemon, DaemonCase, free_ports

BAD_REQUEST = b"HTTP/1.0 400 Bad Request\r\n\r\n"

# (what, request, the whole answer)
TUNNEL_REFUSALS = [
    ("GET", b"GET http://www.example.test/ HTTP/1.1\r\nHost: www.example.test\r\n\r\n",
     b"HTTP/1.0 405 Method Not Allowed\r\n\r\n"),
    ("a 300-character host", b"CONNECT " + b"h" * 300 + b":80 HTTP/1.1\r\n\r\n",
     b"HTTP/1.0 414 Request-URI Too Long\r\n\r\n"),
    ("8192 bytes of headers",
     b"CONNECT a.test:80 HTTP/1.1\r\nX-Pad: " + b"p" * (8192 - 39) + b"\r\n\r\n", BAD_REQUEST),
    ("a port out of range", b"CONNECT a.test:70000 HTTP/1.1\r\n\r\n", BAD_REQUEST),
    ("no protocol version", b"CONNECT a.test:80\r\n\r\n", BAD_REQUEST),
    ("an isolation value of 256 bytes",
     b"CONNECT a.test:80 HTTP/1.1\r\nX-Zub-Stream-Isolation: " + b"i" * 256 + b"\r\n\r\n",
     BAD_REQUEST),
]

NATD_REFUSALS = [
    ("29 characters", b"[DEST " + b"a" * 16 + b" 65535]\n"),
    ("no space after the address", b"[DEST 127.0.0.1:80]\n"),
    ("port 0", b"[DEST 127.0.0.1 0]\n"),
    ("port 70000", b"[DEST 127.0.0.1 70000]\n"),
    ("wrong prefix", b"[dest 127.0.0.1 80]\n"),
]


class FrontEnds(DaemonCase):
    prefix = "zub-front-"

    def setUp(self):
        super().setUp()
        self.tunnel, self.natd = free_ports(2)
        self.daemon = Daemon(os.path.join(self.tmp, "data"), "-f",
                             os.path.join(self.tmp, "missing"), "--ignore-missing-zubrc",
                             "HTTPTunnelPort", "127.0.0.1:%d" % self.tunnel,
                             "NATDPort", "127.0.0.1:%d" % self.natd, env=self.env, cwd=self.tmp)
        self.assertTrue(self.daemon.wait_for(READY), self.daemon.output)

    def test_refused_tunnel_requests_get_their_status_line(self):
        for what, request, answer in TUNNEL_REFUSALS:
            with self.subTest(what):
                self.assertEqual(exchange(self.tunnel, [request]), answer)
                # Dribbled a byte at a time, the answer is the same.
                self.assertEqual(exchange(self.tunnel, [request[:7], request[7:]]), answer)
        self.assertNotIn("Bug:", self.daemon.output)

    def test_refused_natd_lines_close_with_nothing_sent(self):
        for what, line in NATD_REFUSALS:
            with self.subTest(what):
                self.assertEqual(exchange(self.natd, [line]), b"")
        self.assertTrue(self.daemon.wait_for("NATD handshake failed (DEST too long). Closing"))
        self.assertTrue(self.daemon.wait_for("NATD handshake was ill-formed; closing."))
        self.assertNotIn("Bug:", self.daemon.output)


if __name__ == "__main__":
    unittest.main()
