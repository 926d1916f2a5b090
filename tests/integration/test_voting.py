"""The voting round of a real authority on short testing intervals, from
an empty data directory with keys from zub-gencert: alone of three
configured authorities it votes, asks for the missing votes, keeps its vote
in "v3-status-votes" and finds it has too few votes for a consensus; it
exits 0 on SIGTERM without a bug report."""

import os
import re
import signal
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


if __name__ == "__main__":
    unittest.main()
