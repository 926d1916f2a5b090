"""The voting round of a real authority on short testing intervals, from
an empty data directory with keys from zub-gencert: alone of three
configured authorities it votes, asks for the missing votes, keeps its vote
in "v3-status-votes" and finds it has too few votes for a consensus; it
exits 0 on SIGTERM without a bug report."""

import hashlib
import os
import re
import signal
import subprocess
import time
import unittest

import zubproc
from testnet import TestNetwork

class LoneAuthority(zubproc.DaemonCase):
    prefix = "zub-voting-"

    def setUp(self):
        super().setUp()
        self.net = TestNetwork(self.tmp, self.env, relays=0, authorities=3, voting=True)

    def tearDown(self):
        self.net.stop()
        super().tearDown()

    def test_votes_alone_and_finds_too_few_votes(self):
        a = self.net.authorities[0]
        self.net.launch_authority(a)
        self.net.wait_for_authority(a)
        d = a.daemon
        # A round is 20 seconds: the vote comes within one, the computation
        # 4 seconds later.
        for line in ("Time to vote.", "Vote posted.",
                     "Time to fetch any votes that we're missing.",
                     "We're missing votes from 2 authorities",
                     "Time to compute a consensus.",
                     "We don't have enough votes to generate a consensus: 1 of 2"):
            self.assertTrue(d.wait_for(line, 60), line + "\n" + d.output)
        m = re.search(r"Choosing valid-after time in vote as (\S+ \d\d:\d\d:\d\d)", d.output)
        self.assertIsNotNone(m, d.output)
        with open(os.path.join(a.data, "v3-status-votes"), "rb") as f:
            votes = f.read()
        self.assertTrue(votes.startswith(b"network-status-version 3\nvote-status vote\n"))
        self.assertIn(b"\nvalid-after " + m.group(1).encode() + b"\n", votes)
        self.assertIn(("\ndir-source %s %s " % (a.nickname, a.v3ident)).encode(), votes)
        self.assertEqual(votes.count(b"network-status-version"), 1)

        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0, d.output)
        self.assertNotIn("Bug:", d.output)


PAGE = b"<html><body>Through a voted consensus.</body></html>\n"
BIG = bytes(range(256)) * 4096  # 1 MiB


class NetworkFromNothing(zubproc.DaemonCase):
    """Three voting authorities, three relays (the first an exit) and a
    client, all from empty data directories."""
    prefix = "zub-voted-"

    def setUp(self):
        super().setUp()
        from netservices import DnsResponder, HttpServer
        self.web = HttpServer({"/": PAGE, "/big": BIG})
        self.dns = DnsResponder({"www.zub.test": "127.0.0.1"})
        self.net = TestNetwork(
            self.tmp, self.env, relays=3, authorities=3, voting=True,
            exit_policy="accept *:%d, reject *:*" % self.web.port,
            resolv_conf=self.dns.resolv_conf(os.path.join(self.tmp, "resolv.conf")),
            relay_options=["ExitPolicyRejectPrivate", "0", "ServerDNSDetectHijacking", "0"],
            authority_options=["TestingDirAuthVoteExit newrelay0",
                               "TestingDirAuthVoteGuard newrelay1,newrelay2"])

    def tearDown(self):
        self.net.stop()
        self.web.close()
        self.dns.close()
        super().tearDown()

    def test_authorities_vote_a_consensus_a_client_builds_circuits_over(self):
        self.net.start(per_relay={0: [], 1: ["ExitRelay", "0"], 2: ["ExitRelay", "0"]})
        for a in self.net.authorities:
            for line in ("Vote posted.", "Consensus computed; uploading signature(s)",
                         "Published ns consensus", "Published microdesc consensus"):
                self.assertTrue(a.daemon.wait_for(line, 120), line + "\n" + a.daemon.output)
        port = zubproc.free_port()
        client = self.net.add_client(socks_port="127.0.0.1:%d" % port, timeout=120,
                                     circuit=True)
        exit_relay = self.net.relays[0].daemon
        for path, body in (("/", PAGE), ("/big", BIG)):
            # The exit refuses streams from relays its own consensus does not
            # list yet, and nothing it logs says when a newer one arrives:
            # attempts for at most a minute.
            for attempt in range(30):
                got = subprocess.run(
                    ["curl", "-s", "--max-time", "60", "--socks5-hostname",
                     "127.0.0.1:%d" % port, "http://www.zub.test:%d%s" % (self.web.port, path)],
                    capture_output=True, timeout=90)
                if got.returncode == 0:
                    break
                time.sleep(2)
            self.assertEqual(hashlib.sha256(got.stdout).hexdigest(),
                             hashlib.sha256(body).hexdigest(),
                             client.output[-3000:] + exit_relay.output[-5000:])
        statuses = self.net.shut_down()
        self.assertEqual(statuses, [0] * len(statuses))
        for d in self.net.daemons():
            self.assertNotIn("Bug:", d.output)


if __name__ == "__main__":
    unittest.main()
