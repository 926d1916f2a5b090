"""The directory client of a real relay against a directory server of the
test (netservices.DirResponder) that its DirAuthority lines name: what it
asks for, byte for byte, what it makes of good answers (a consensus, its
certificates and microdescriptors, a consensus diff) and how it lives through
bad ones. A relay that is not a public relay never connects to a DirPort, so
the daemon here is a relay; there is no network beyond the responder."""

import concurrent.futures
import email.utils
import hashlib
import os
import re
import subprocess
import tempfile
import time
import unittest

from netservices import DirResponder, consensus_digest
from zubproc import Daemon, DaemonCase, free_ports, seed

ENOUGH = "We now have enough directory information to build circuits."
# No relay of the consensus caches directory documents: every fetch goes to
# the authorities, that is to the responders.
FLAGS = "Exit Fast Guard Running Stable Valid"
CONSENSUS = "cached-microdesc-consensus"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Served:
    """Generated documents for the responders to serve: certificates that
    name no address of their own, so the daemon keeps its DirAuthority
    lines, and a microdesc consensus with the microdescriptors it lists."""

    def __init__(self, tmp, name="served", **times):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        seed("certs", self.dir, dir_address=0)
        seed("consensus", self.dir, flavor="microdesc", relays=10, flags=FLAGS, **times)
        seed("microdescs", self.dir, relays=10)
        self.lines = seed("dirauthority", self.dir).splitlines()
        self.consensus = read(os.path.join(self.dir, CONSENSUS))
        self.certs = read(os.path.join(self.dir, "cached-certs"))
        self.microdescs = read(os.path.join(self.dir, "cached-microdescs"))

    def responder(self, **extra):
        return DirResponder(consensus={"microdesc": self.consensus}, certs=self.certs,
                            microdescs=self.microdescs, **extra)

    def authority_lines(self, responders):
        """The DirAuthority lines, authority i naming responders[i] (the
        last one for the authorities past the list)."""
        out = []
        for i, line in enumerate(self.lines):
            r = responders[min(i, len(responders) - 1)]
            parts = line.split()
            parts[4] = "%s:%d" % (r.address, r.port)
            out.append(" ".join(parts))
        return out

    def prefixes(self):
        ids = sorted(re.search(r"v3ident=([0-9A-F]{6})", l).group(1) for l in self.lines)
        return "+".join(ids)


def start_relay(tmp, name, served, responders, or_port, seed_docs=None, authorities=None,
                publish=False):
    """A relay whose authorities are the responders (only the first
    `authorities` of them when given), started in a data directory of its
    own (with `seed_docs`' cached documents when given), publishing its
    descriptor with `publish`."""
    data = os.path.join(tmp, name)
    os.makedirs(data, 0o700)
    if seed_docs:
        for doc in (CONSENSUS, "cached-certs", "cached-microdescs"):
            with open(os.path.join(data, doc), "wb") as f:
                f.write(read(os.path.join(seed_docs, doc)))
    rc = os.path.join(tmp, name + ".zubrc")
    with open(rc, "w") as f:
        f.write("\n".join(served.authority_lines(responders)[:authorities]) + "\n")
        f.write("ORPort 127.0.0.1:%d\nAddress 127.0.0.1\nPublishServerDescriptor %d\n"
                "TestingZubNetwork 1\nUseDefaultFallbackDirs 0\nDirCache 0\nAssumeReachable 1\n"
                "TestingDirConnectionMaxStall 5\nLog info stdout\n" % (or_port, int(publish)))
    env = {"HOME": tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    return Daemon(data, "-f", rc, env=env, cwd=tmp)


def make_diff(base, target, target_digest=None):
    """A consensus diff: the two hash lines and `diff -e base target`."""
    with tempfile.TemporaryDirectory() as d:
        a, b = os.path.join(d, "a"), os.path.join(d, "b")
        with open(a, "wb") as f:
            f.write(base)
        with open(b, "wb") as f:
            f.write(target)
        script = subprocess.run(["diff", "-e", a, b], capture_output=True, timeout=30).stdout
    digest = target_digest or hashlib.sha3_256(target).hexdigest().upper()
    head = "network-status-diff-version 1\nhash %s %s\n" % (consensus_digest(base), digest)
    return head.encode() + script


def d_data(daemon):
    """The data directory a Daemon was started with."""
    argv = daemon.proc.args
    return argv[argv.index("DataDirectory") + 1]


class DirectoryFetch(DaemonCase):
    prefix = "zub-dirclient-"

    def test_fetches_what_the_cache_serves(self):
        served = Served(self.tmp)
        r = served.responder()
        self.addCleanup(r.close)
        d = self.daemon = start_relay(self.tmp, "relay", served, [r], free_ports(1)[0])
        self.assertTrue(d.wait_for(ENOUGH, 60), d.output)
        consensus_request = r.wait_for_requests(1)[0]
        self.assertEqual(
            consensus_request.raw,
            ("GET /zub/status-vote/current/consensus-microdesc/%s.z HTTP/1.0\r\n"
             "Host: 127.0.0.1:%d\r\n"
             "Accept-Encoding: deflate, gzip, identity\r\n\r\n"
             % (served.prefixes(), r.port)).encode())
        targets = [q.target for q in r.requests]
        self.assertTrue(any(t.startswith("/zub/keys/fp/") for t in targets), targets)
        self.assertTrue(any(t.startswith("/zub/micro/d/") for t in targets), targets)
        self.assertEqual(read(os.path.join(d_data(d), CONSENSUS)), served.consensus)
        self.assertNotIn("Bug:", d.output)

    def test_publishes_its_descriptor(self):
        served = Served(self.tmp)
        r = served.responder()
        self.addCleanup(r.close)
        d = self.daemon = start_relay(self.tmp, "relay", served, [r], free_ports(1)[0],
                                      publish=True)
        self.assertTrue(d.wait_for("eof (status 200) after uploading server descriptor: "
                                   "finished.", 60), d.output)
        post = [q for q in r.requests if q.method == "POST"][0]
        self.assertEqual(post.target, "/zub/")
        self.assertEqual([n for n, _ in post.headers],
                         ["Host", "Accept-Encoding", "X-Desc-Gen-Reason", "Content-Length"])
        self.assertEqual(int(post.header("Content-Length")), len(post.body))
        self.assertTrue(post.body.startswith(b"router "), post.body[:40])
        # The extra-info document follows the descriptor in the same body.
        self.assertIn(b"\nextra-info ", post.body)
        self.assertNotIn("Bug:", d.output)

    def test_diffs_from_the_consensus_it_holds(self):
        # C1 is past its fresh time and near its end, so the relay asks for
        # the next one at once.
        c1 = Served(self.tmp, "c1", valid_after=-2400, fresh_until=-1200, valid_until=40)
        c2 = Served(self.tmp, "c2", valid_after=-60, fresh_until=1800, valid_until=3600)
        r = c2.responder()
        self.addCleanup(r.close)
        base = c1.consensus
        digest = consensus_digest(base)
        # The first answer names another target: refused, counted, asked again.
        r.diffs[digest] = make_diff(base, c2.consensus, target_digest="AB" * 32)
        d = self.daemon = start_relay(self.tmp, "relay", c1, [r], free_ports(1)[0],
                                      seed_docs=c1.dir)
        first = r.wait_for_requests(1)
        self.assertEqual(len(first), 1, d.output)
        valid_after = re.search(rb"\nvalid-after (\S+ \S+)\n", base).group(1).decode()
        since = email.utils.formatdate(
            time.mktime(time.strptime(valid_after, "%Y-%m-%d %H:%M:%S")) - time.timezone + 180,
            usegmt=True)
        self.assertEqual(
            first[0].raw,
            ("GET /zub/status-vote/current/consensus-microdesc/%s.z HTTP/1.0\r\n"
             "Host: 127.0.0.1:%d\r\n"
             "If-Modified-Since: %s\r\n"
             "Accept-Encoding: deflate, gzip, identity\r\n"
             "X-Or-Diff-From-Consensus: %s\r\n\r\n"
             % (c1.prefixes(), r.port, since, digest)).encode())
        self.assertTrue(d.wait_for("Could not apply consensus diff received from server "
                                   "'127.0.0.1:%d'" % r.port, 30), d.output)
        r.diffs[digest] = make_diff(base, c2.consensus)
        self.assertEqual(len(r.wait_for_requests(2, 30)), 2, d.output)
        self.assertTrue(d.wait_for("Applied consensus diff (size %d) from server '127.0.0.1:%d', "
                                   "resulting in a new consensus document (size %d)."
                                   % (len(r.diffs[digest]), r.port, len(c2.consensus)), 30),
                        d.output)
        # The file is written before the handler reports its success.
        self.assertTrue(d.wait_for("Successfully loaded consensus.", 30), d.output)
        self.assertEqual(read(os.path.join(d_data(d), CONSENSUS)), c2.consensus)
        self.assertNotIn("Bug:", d.output)



# One row per bad answer: the line the relay logs for it (%d: the
# responder's port), and whether the relay still ends up with the consensus
# from that answer alone.
ROWS = [
    ("close", "'fetch' response not all here, but we're at eof. Closing.", False),
    ("truncated", "'fetch' response not all here, but we're at eof. Closing.", False),
    ("bogus-length", "'fetch' response too large (server '127.0.0.1:%d'). Closing.", False),
    ("huge-length", "'fetch' response not all here, but we're at eof. Closing.", False),
    ("big-head", "'fetch' response too large (server '127.0.0.1:%d'). Closing.", False),
    ("flood", "Too much data received from directory connection (127.0.0.1): denial of "
              "service attempt, or you need to upgrade?", False),
    ("http2", "Unparseable headers (server '127.0.0.1:%d'). Closing.", False),
    ("status600", "Unparseable headers (server '127.0.0.1:%d'). Closing.", False),
    ("304", "Received http status code 304 (\"Not modified\") from server '127.0.0.1:%d' "
            "while fetching consensus directory.", False),
    ("bomb", "Possible zlib bomb; abandoning stream.", False),
    ("junk", "was labeled as deflated, but it seems to be confusing binary junk.", False),
    ("mislabelled", "was labeled as uncompressed, but it seems to be deflated.", True),
    ("gzip-labelled", "was labeled as gzipped, but it seems to be deflated.  Trying both.", True),
    ("date+1801", "Received directory with skewed time (DIRSERV:127.0.0.1:%d): It seems that "
                  "our clock is behind by 30 minutes", True),
    ("date-1800", "Successfully loaded consensus.", True),
    ("dribble", "Successfully loaded consensus.", True),
    ("stall", "Expiring wedged directory conn", False),
]


class BadAnswers(DaemonCase):
    prefix = "zub-dirclient-bad-"

    def run_row(self, served, kind, line, loads, or_port):
        r = served.responder()
        try:
            r.misbehave(kind)
            d = start_relay(self.tmp, "relay-" + kind, served, [r], or_port)
            try:
                expected = line % r.port if "%d" in line else line
                self.assertTrue(d.wait_for(expected, 60), d.output)
                if loads:
                    self.assertTrue(d.wait_for(ENOUGH, 60), d.output)
                    self.assertEqual(len(r.wait_for_requests(1)), 1)
                else:
                    # Another attempt follows, which gets the consensus.
                    self.assertEqual(len(r.wait_for_requests(2, 60)), 2, d.output)
                    self.assertTrue(d.wait_for(ENOUGH, 60), d.output)
                if kind == "stall":
                    self.assertTrue(r.hangups, d.output)
                if kind == "date-1800":
                    self.assertNotIn("skewed time", d.output)
                self.assertIsNone(d.proc.poll(), d.output)
                self.assertNotIn("Bug:", d.output)
            finally:
                d.stop()
        finally:
            r.close()

    def test_each_bad_answer_is_survived(self):
        served = Served(self.tmp)
        ports = free_ports(len(ROWS))
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            futures = {kind: pool.submit(self.run_row, served, kind, line, loads, port)
                       for (kind, line, loads), port in zip(ROWS, ports)}
        for kind, future in futures.items():
            with self.subTest(answer=kind):
                future.result()

    def test_a_busy_server_sends_the_next_fetch_elsewhere(self):
        served = Served(self.tmp)
        a, b = served.responder(), served.responder()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        # Whichever of the two authorities is asked first is busy.
        b.bad = a.bad
        a.misbehave("503")
        d = self.daemon = start_relay(self.tmp, "relay", served, [a, b], free_ports(1)[0],
                                      authorities=2)
        self.assertTrue(d.wait_for("Received http status code 503 (\"Directory busy, try again "
                                   "later\") from server '127.0.0.1:", 60), d.output)
        self.assertTrue(d.wait_for(ENOUGH, 60), d.output)
        asked = sorted(((q.when, id(s), s) for s in (a, b) for q in s.wait_for_requests(1, 5)),
                       key=lambda t: t[0])
        self.assertEqual(len(asked), 2, d.output)
        (_, _, busy), (_, _, other) = asked
        self.assertIsNot(busy, other)
        self.assertEqual(busy.served[0], "503")
        self.assertNotIn("Bug:", d.output)


if __name__ == "__main__":
    unittest.main()
