"""Traffic end to end through the private loopback network: curl and raw
SOCKS clients through a zub client, three-hop circuits of real zub relays
and an exit, to servers of the test; names are resolved by the exits
against a DNS responder of the test. Nothing leaves the machine."""

import hashlib
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

from netservices import SERVFAIL, TYPE_A, ConnectionServer, HttpServer, dns_query
from testnet import exit_network
from zubproc import free_ports, recv_exact

CURL = shutil.which("curl")
NAME = "www.zub.test"
# The exits' policy refuses this one's address.
ELSEWHERE = "elsewhere.zub.test"
BROKEN = "broken.zub.test"
MISSING = "missing.zub.test"
CACHED = "cached.zub.test"
MIB = 1 << 20


def digest(data):
    return hashlib.sha256(data).hexdigest()


def read_all(sock):
    chunks = []
    while True:
        data = sock.recv(1 << 16)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


@unittest.skipUnless(CURL, "curl is not installed")
class EndToEnd(unittest.TestCase):
    """One network for the whole class: starting it is the slow part."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zub-streams-")
        cls.env = {"HOME": cls.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        cls.bodies = {"/": b"small page\n", "/1m": os.urandom(MIB), "/32m": os.urandom(32 * MIB)}
        cls.web = HttpServer(cls.bodies)
        cls.received = {}
        cls.read_to_end = threading.Event()
        cls.raw = ConnectionServer(cls.serve_raw)
        cls.net, cls.dns = exit_network(
            cls.tmp, cls.env, {NAME: "127.0.0.1", CACHED: "127.0.0.1", ELSEWHERE: "127.0.0.2",
                                BROKEN: SERVFAIL},
            ports=(cls.web.port, cls.raw.port))
        try:
            cls.net.start()
            cls.socks, cls.tunnel, cls.dns_port = free_ports(3)
            cls.client = cls.net.add_client("SocksTimeout", "20",
                                            "HTTPTunnelPort", "127.0.0.1:%d" % cls.tunnel,
                                            "DNSPort", "127.0.0.1:%d" % cls.dns_port,
                                            socks_port=str(cls.socks), circuit=True)
        except BaseException:
            cls.shut_everything()
            raise

    @classmethod
    def shut_everything(cls):
        cls.net.stop()
        cls.web.close()
        cls.raw.close()
        cls.dns.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.net.assert_shut_down_cleanly()
        finally:
            cls.shut_everything()

    @classmethod
    def serve_raw(cls, conn):
        """The far end of a raw stream: a first line says what to do."""
        with conn:
            f = conn.makefile("rb")
            command = f.readline().strip()
            if command == b"send-and-close":
                conn.sendall(b"x" * 100000)
                # The whole reply is written before the close.
            elif command == b"read-to-end":
                cls.received["read-to-end"] = f.read()
                cls.read_to_end.set()

    def curl(self, path, *args, host=NAME, port=None, proxy="--socks5-hostname", timeout=300):
        url = "http://%s:%d%s" % (host, port or self.web.port, path)
        return subprocess.run([CURL, "-sS", "--fail", "--max-time", str(timeout),
                               proxy, "127.0.0.1:%d" % self.socks, url, *args],
                              capture_output=True, timeout=timeout + 30)

    def socks5(self, command, host, port):
        """A SOCKS 5 request by name; the connected socket and the reply."""
        s = socket.create_connection(("127.0.0.1", self.socks), timeout=120)
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(recv_exact(s, 2), b"\x05\x00")
        s.sendall(bytes([5, command, 0, 3, len(host)]) + host.encode() + struct.pack("!H", port))
        return s, recv_exact(s, 10)

    def test_bodies_arrive_intact_both_ways(self):
        for path in ("/", "/1m", "/32m"):
            with self.subTest(path=path):
                done = self.curl(path)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(digest(done.stdout), digest(self.bodies[path]))
        upload = os.urandom(8 * MIB)
        name = os.path.join(self.tmp, "upload")
        with open(name, "wb") as f:
            f.write(upload)
        done = self.curl("/upload", "--data-binary", "@" + name)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode(), digest(upload))
        done = self.curl("/1m", proxy="--socks4a")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(digest(done.stdout), digest(self.bodies["/1m"]))

    def test_eight_transfers_at_once(self):
        url = "http://%s:%d/1m" % (NAME, self.web.port)
        procs = [subprocess.Popen([CURL, "-sS", "--fail", "--max-time", "300",
                                   "--socks5-hostname", "127.0.0.1:%d" % self.socks, url],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(8)]
        for p in procs:
            out, err = p.communicate(timeout=330)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(digest(out), digest(self.bodies["/1m"]))

    def test_either_end_closing_first_closes_the_other_after_the_last_byte(self):
        s, reply = self.socks5(1, NAME, self.raw.port)
        with s:
            self.assertEqual(reply[:2], b"\x05\x00", reply)
            s.sendall(b"send-and-close\n")
            self.assertEqual(read_all(s), b"x" * 100000)
        # A stream ends both ways at once: the application closing hands the
        # exit whatever it sent before the server sees the end.
        s, reply = self.socks5(1, NAME, self.raw.port)
        with s:
            self.assertEqual(reply[:2], b"\x05\x00", reply)
            sent = os.urandom(300000)
            s.sendall(b"read-to-end\n" + sent)
        self.assertTrue(self.read_to_end.wait(60))
        self.assertEqual(digest(self.received["read-to-end"]), digest(sent))

    def test_names_resolve_at_the_exit_and_are_cached(self):
        # A name of its own: the other tests' streams resolve NAME at
        # whichever exits their circuits end in.
        for _ in range(6):
            s, reply = self.socks5(0xF0, CACHED, 0)
            s.close()
            self.assertEqual(reply[:4], b"\x05\x00\x00\x01", reply)
            self.assertEqual(socket.inet_ntoa(reply[4:8]), "127.0.0.1")
        # Repeats within the TTL are answered from the exits' caches: at most
        # one question from each exit the resolves happened to reach.
        self.assertLessEqual(self.dns.count(CACHED), len(self.net.relays))
        for name in (MISSING, BROKEN):
            with self.subTest(name=name):
                s, reply = self.socks5(0xF0, name, 0)
                s.close()
                self.assertEqual(reply[:2], b"\x05\x04", reply)
        self.assertNotIn("Retrying on a new circuit", self.client.output)

    def test_http_connect_and_dns_port_reach_the_exit(self):
        done = subprocess.run([CURL, "-sS", "--fail", "--max-time", "120", "--proxytunnel",
                               "--proxy", "http://127.0.0.1:%d" % self.tunnel,
                               "http://%s:%d/1m" % (NAME, self.web.port)],
                              capture_output=True, timeout=150)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(digest(done.stdout), digest(self.bodies["/1m"]))
        rcode, answers = dns_query(self.dns_port, NAME, TYPE_A)
        self.assertEqual((rcode, answers), (0, ["127.0.0.1"]))
        rcode, answers = dns_query(self.dns_port, MISSING, TYPE_A)
        self.assertNotEqual(rcode, 0)
        self.assertEqual(answers, [])

    def test_refused_destinations_fail_and_the_client_serves_the_next(self):
        done = self.curl("/", port=1)
        self.assertNotEqual(done.returncode, 0)
        self.assertTrue(self.client.wait_for("No Zub server allows exit to", 10),
                        self.client.output)
        before = dict(self.web.hits)
        done = self.curl("/", host=ELSEWHERE)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(self.web.hits, before)
        done = self.curl("/")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, self.bodies["/"])


if __name__ == "__main__":
    unittest.main()
