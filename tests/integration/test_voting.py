"""The voting round of a real authority on short testing intervals, from
an empty data directory with keys from zub-gencert: alone of three
configured authorities it votes, asks for the missing votes, keeps its vote
in "v3-status-votes" and finds it has too few votes for a consensus; it
exits 0 on SIGTERM without a bug report. Then a whole network from nothing:
three authorities agree on both flavours, signatures checked with openssl
alone, and keep the network up with one of them stopped."""

import hashlib
import os
import re
import signal
import subprocess
import time
import unittest
import urllib.request

import zubproc
from test_gencert import pem_block, recovered, unarmor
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
PUBLISHED = "Published ns consensus"
# Per flavour: the URL, the digest of the signed stretch, the word before
# the identity on a signature line.
FLAVOURS = {"ns": ("/zub/status-vote/current/consensus", hashlib.sha1, ""),
            "microdesc": ("/zub/status-vote/current/consensus-microdesc", hashlib.sha256,
                          "sha256 ")}
SIGNATURE_RE = (r"^directory-signature %s([0-9A-F]{40}) ([0-9A-F]{40})\n"
                r"(-----BEGIN SIGNATURE-----\n.*?-----END SIGNATURE-----\n)")


def fetch(authority, path):
    url = "http://%s:%d%s" % (authority.address, authority.dir_port, path)
    with urllib.request.urlopen(url, timeout=30) as r:
        return r.read().decode()


def signed_digest(text, digest):
    """The digest of everything through the first line's "directory-signature "."""
    at = text.index("\ndirectory-signature ") + len("\ndirectory-signature ")
    return digest(text[:at].encode()).digest()


def valid_after(text):
    return re.search(r"^valid-after (.*)$", text, re.M).group(1)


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

    def signing_keys(self):
        """v3 identity -> the signing key its certificate names (PEM)."""
        keys = {}
        for a in self.net.authorities:
            with open(os.path.join(a.data, "keys", "authority_certificate")) as f:
                keys[a.v3ident] = pem_block(f.read(), "dir-signing-key", "RSA PUBLIC KEY")
        return keys

    def good_signers(self, text, flavour):
        """The authorities whose signatures on `text` openssl checks against
        their certificates' signing keys."""
        _, digest, word = FLAVOURS[flavour]
        want = signed_digest(text, digest)
        keys = self.signing_keys()
        signers = set()
        for ident, sk_fp, block in re.findall(SIGNATURE_RE % word, text, re.S | re.M):
            key = keys.get(ident)
            if key is None:
                continue
            self.assertEqual(hashlib.sha1(unarmor(key)).hexdigest().upper(), sk_fp)
            if recovered(key, unarmor(block), self.tmp) == want:
                signers.add(ident)
        return signers

    def next_consensus(self, authority, accept, rounds=4):
        """The ns consensus `authority` serves after one of its next
        publications that `accept` takes; fails after `rounds` of them."""
        d = authority.daemon
        for _ in range(rounds):
            seen = d.output.count(PUBLISHED)
            self.assertTrue(d.wait_for_count(PUBLISHED, seen + 1, 60), d.output[-3000:])
            text = fetch(authority, FLAVOURS["ns"][0])
            if accept(text):
                return text
        self.fail("no accepted consensus from %s in %d rounds:\n%s" %
                  (authority.nickname, rounds, text))

    def one_round(self, auths, rounds=4):
        """Per flavour, the consensus each authority serves, all of one
        round: an authority still serving an older one (it publishes a
        moment after the others, or missed a round) is asked again after
        its next publication."""
        for _ in range(rounds):
            counts = [a.daemon.output.count(PUBLISHED) for a in auths]
            texts = {f: [fetch(a, FLAVOURS[f][0]) for a in auths] for f in FLAVOURS}
            starts = [[valid_after(texts[f][i]) for f in FLAVOURS] for i in range(len(auths))]
            newest = max(max(s) for s in starts)
            if all(min(s) == newest for s in starts):
                return texts
            for a, n, s in zip(auths, counts, starts):
                if min(s) < newest:
                    a.daemon.wait_for_count(PUBLISHED, n + 1, 60)
        self.fail("the authorities served no consensus of one round: %s" % starts)

    def fetch_through_exit(self, port, path, body, client):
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
        self.assertEqual(hashlib.sha256(got.stdout).hexdigest(), hashlib.sha256(body).hexdigest(),
                         client.output[-3000:] + self.net.relays[0].daemon.output[-5000:])

    def test_authorities_vote_a_consensus_a_client_builds_circuits_over(self):
        self.net.start(per_relay={0: [], 1: ["ExitRelay", "0"], 2: ["ExitRelay", "0"]})
        auths = self.net.authorities
        for a in auths:
            for line in ("Vote posted.", "Consensus computed; uploading signature(s)",
                         PUBLISHED, "Published microdesc consensus"):
                self.assertTrue(a.daemon.wait_for(line, 120), line + "\n" + a.daemon.output)

        # A consensus that lists every relay: each Running and Valid, the
        # exit also Exit.
        def flags(text):
            return dict(re.findall(r"^r (\S+) .*\ns ([^\n]*)", text, re.M))

        names = [r.nickname for r in self.net.relays]
        ns = self.next_consensus(auths[0], lambda t: all(n in flags(t) for n in names))
        listed = flags(ns)
        for r in self.net.relays:
            got = set(listed[r.nickname].split())
            self.assertLessEqual({"Running", "Valid"}, got, r.nickname)
            self.assertEqual("Exit" in got, r.index == 0, r.nickname)

        # Per flavour, the three authorities serve one signed stretch with at
        # least two good signatures of distinct authorities.
        texts = self.one_round(auths)
        for f in FLAVOURS:
            self.assertEqual(len({signed_digest(t, FLAVOURS[f][1]) for t in texts[f]}), 1, f)
            for a, text in zip(auths, texts[f]):
                self.assertGreaterEqual(len(self.good_signers(text, f)), 2, (f, a.nickname, text))

        port = zubproc.free_port()
        client = self.net.add_client(socks_port="127.0.0.1:%d" % port, timeout=120,
                                     circuit=True)
        for path, body in (("/", PAGE), ("/big", BIG)):
            self.fetch_through_exit(port, path, body, client)

        # One authority stopped: the next consensus comes from the other
        # two's votes, signed by both, and the client still fetches.
        gone = auths[2]
        gone.daemon.signal(signal.SIGTERM)
        self.assertEqual(gone.daemon.wait(30), 0, gone.daemon.output[-3000:])
        ns = self.next_consensus(
            auths[0], lambda t: "\ndir-source %s " % gone.nickname not in t)
        self.assertEqual(self.good_signers(ns, "ns"), {auths[0].v3ident, auths[1].v3ident})
        self.fetch_through_exit(port, "/", PAGE, client)

        self.net.check_clean_shut_down(self)


if __name__ == "__main__":
    unittest.main()
