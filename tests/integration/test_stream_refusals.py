"""Streams no exit of the private loopback network can serve: an IPv6
literal while every exit is IPv4-only, a name on a port without IPv4
traffic, and a destination every exit's policy refuses (which the client
learns only from the exits' answers) are refused with "No Zub server allows
exit to", each having launched no more than three circuits for itself,
while a stream beside them is served as before."""

import os
import re
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest

from netservices import HttpServer
from testnet import exit_network
from zubproc import free_port, recv_exact

NAME = "www.zub.test"
# The exits' policy accepts 127.0.0.1 only.
ELSEWHERE = "elsewhere.zub.test"
PAGE = b"served beside them\n"
REFUSED = "No Zub server allows exit to [scrubbed]:%d. Rejecting."
# MAX_CIRCUITS_LAUNCHED_PER_STREAM
MAX_LAUNCHES = 3
PREDICTED = "need another exit circ."
CHOSE_EXIT = "Chose exit server "


def socks5(port, address, dest_port, payload=b""):
    """(SOCKS 5 reply code, bytes read after the reply) for a CONNECT to an
    IPv6 literal or a name."""
    with socket.create_connection(("127.0.0.1", port), timeout=150) as s:
        s.sendall(b"\x05\x01\x00")
        if recv_exact(s, 2) != b"\x05\x00":
            return None, b""
        if ":" in address:
            dest = b"\x04" + socket.inet_pton(socket.AF_INET6, address)
        else:
            dest = bytes([3, len(address)]) + address.encode()
        s.sendall(b"\x05\x01\x00" + dest + struct.pack("!H", dest_port))
        reply = recv_exact(s, 4)
        if len(reply) < 4:
            return None, b""
        recv_exact(s, 16 if reply[3] == 4 else 6)
        if reply[1] != 0:
            return reply[1], b""
        s.sendall(payload)
        body = b""
        while True:
            more = s.recv(1 << 16)
            if not more:
                return 0, body
            body += more


def launches_for_streams(log):
    """Circuits launched with a chosen exit other than those the predictive
    builder asked for (each of its launches follows its own line)."""
    n, predicted = 0, False
    for line in log.splitlines():
        if PREDICTED in line:
            predicted = True
        elif CHOSE_EXIT in line:
            if not predicted:
                n += 1
            predicted = False
    return n


class UnservableStreams(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-refusals-")
        env = {"HOME": self.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.web = HttpServer({"/": PAGE})
        self.net, self.dns = exit_network(self.tmp, env,
                                          {NAME: "127.0.0.1", ELSEWHERE: "127.0.0.2"},
                                          ports=(self.web.port,))

    def tearDown(self):
        self.net.stop()
        self.web.close()
        self.dns.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_refused_at_once_with_few_launches_beside_a_served_stream(self):
        self.net.start()
        socks, ipv6_only = free_port(), free_port()
        client = self.net.add_client(
            "SocksPort", "127.0.0.1:%d NoIPv4Traffic IPv6Traffic" % ipv6_only,
            socks_port="127.0.0.1:%d" % socks, circuit=True)
        before = len(client.output)
        cases = [("an IPv6 literal", socks, "2001:db8::1"),
                 ("a name on a port without IPv4", ipv6_only, NAME),
                 ("a destination every exit refuses", socks, ELSEWHERE)]
        results = {}

        def refused(what, port, address):
            started = time.monotonic()
            results[what] = socks5(port, address, self.web.port), time.monotonic() - started

        threads = [threading.Thread(target=refused, args=c) for c in cases]
        for t in threads:
            t.start()
        code, body = socks5(socks, NAME, self.web.port,
                            b"GET / HTTP/1.0\r\nHost: %s\r\n\r\n" % NAME.encode())
        self.assertEqual(code, 0)
        self.assertTrue(body.endswith(PAGE), body)
        for t in threads:
            t.join(150)
        for what, _, _ in cases:
            (code, _), took = results[what]
            self.assertNotIn(code, (None, 0), what)
            # Far from SocksTimeout, which the circuits launched for them
            # used to fill.
            self.assertLess(took, 30, what)
        # The replies may come before the log lines reach us.
        refused_line = REFUSED % self.web.port
        self.assertTrue(client.wait_for(refused_line, 10, count=len(cases)), client.output)
        log = client.output[before:]
        self.assertEqual(log.count(refused_line), len(cases), log)
        # The served stream may have launched one of its own.
        self.assertLessEqual(launches_for_streams(log), MAX_LAUNCHES + 1, log)
        self.assertIsNone(client.proc.poll())


if __name__ == "__main__":
    unittest.main()
