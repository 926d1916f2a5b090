"""Flow control against applications that do not read, on the private
loopback network: an exit serving many streams of a large download whose
clients never read keeps no more than the streams' windows let through,
and every stream is served again once its application reads."""

import os
import selectors
import shutil
import socket
import struct
import tempfile
import time
import unittest

from netservices import ConnectionServer, send_endlessly
from testnet import exit_network
from zubproc import free_port, recv_exact, resident_kib

NAME = "download.zub.test"
STREAMS = 200
# What one stream may leave at the exit beyond its window is a read or two;
# 64 MB above the start is far below what reading past the windows grew to
# (hundreds of MB within a minute) and far above what the windows allow.
MAX_GROWTH_KIB = 64 * 1024
WATCH_SECONDS = 45
# More than a stream window (500 cells of 498 bytes) holds: what reaches
# the application past it was read at the exit after the stream's SENDME.
READ_EACH = 600 * 1024


def unread_stream(socks_port, host, port):
    """A SOCKS 5 stream whose application keeps a 4 KB receive buffer and,
    after the reply, reads nothing."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(120)
    s.connect(("127.0.0.1", socks_port))
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise AssertionError("SOCKS negotiation refused")
    s.sendall(bytes([5, 1, 0, 3, len(host)]) + host.encode() + struct.pack("!H", port))
    reply = recv_exact(s, 10)
    if reply[:2] != b"\x05\x00":
        raise AssertionError("stream refused: %r" % reply)
    return s


class UnreadStreams(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-flow-")
        env = {"HOME": self.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               # A sanitizer build keeps what is freed aside for a while, in
               # every member: that is not what is measured here.
               "ASAN_OPTIONS": "quarantine_size_mb=0"}
        self.source = ConnectionServer(send_endlessly, backlog=STREAMS)
        self.net, self.dns = exit_network(self.tmp, env, {NAME: "127.0.0.1"},
                                          ports=(self.source.port,))
        self.streams = []

    def tearDown(self):
        for s in self.streams:
            s.close()
        self.net.stop()
        self.source.close()
        self.dns.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_streams_that_are_never_read_keep_the_exit_within_their_windows(self):
        self.net.start()
        port = free_port()
        self.net.add_client(socks_port="127.0.0.1:%d" % port, circuit=True)
        relays = [r.daemon.proc.pid for r in self.net.relays]
        start = {pid: resident_kib(pid) for pid in relays}

        for _ in range(STREAMS):
            self.streams.append(unread_stream(port, NAME, self.source.port))
        self.assertEqual(self.source.connections, STREAMS)
        growth = {pid: 0 for pid in relays}
        deadline = time.monotonic() + WATCH_SECONDS
        while time.monotonic() < deadline:
            for pid in relays:
                growth[pid] = max(growth[pid], resident_kib(pid) - start[pid])
            self.assertLess(max(growth.values()), MAX_GROWTH_KIB, growth)
            time.sleep(1)

        # Every stream is open still, and served on once it is read.
        sel = selectors.DefaultSelector()
        got = {}
        for s in self.streams:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            got[s] = 0
        deadline = time.monotonic() + 120
        while any(n < READ_EACH for n in got.values()) and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                data = key.fileobj.recv(1 << 16)
                self.assertTrue(data, "a stream closed")
                got[key.fileobj] += len(data)
                if got[key.fileobj] >= READ_EACH:
                    sel.unregister(key.fileobj)
        sel.close()
        short = [n for n in got.values() if n < READ_EACH]
        self.assertEqual(short, [], "%d streams were not served on" % len(short))


if __name__ == "__main__":
    unittest.main()
