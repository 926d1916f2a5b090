"""A relay the network does not list yet tests its own ORPort through the
network before it publishes: a testing circuit through listed relays ends
at its ORPort, it says so, and only then posts its descriptor followed by
its extra-info document to the authorities (a directory responder of the
test, under the seeded identities), where both documents check with the
daemon's parsers and with OpenSSL and libsodium alone (zub_test_checkdesc).
A relay that advertises an ORPort nothing listens on never posts; one that
assumes it is reachable posts at once."""

import base64
import hashlib
import os
import subprocess
import time
import unittest

import zubproc
from netservices import DirResponder, microdesc_digests
from testnet import TestNetwork
from zubproc import free_port

TIMEOUT = 60
REACHABLE = "Self-testing indicates your ORPort is reachable from the outside. Excellent."
CHECKDESC = os.environ.get("ZUB_CHECKDESC", "zub_test_checkdesc")


class Publication(zubproc.DaemonCase):
    prefix = "zub-publication-"

    def setUp(self):
        super().setUp()
        self.responder = DirResponder()
        self.addCleanup(self.responder.close)
        # Five listed relays, then two new ones on 127.0.0.6 and 127.0.0.7.
        self.net = TestNetwork(self.tmp, self.env, relays=5, new_relays=2,
                               dir_authority=(self.responder.address, self.responder.port))
        self.responder.consensus = {"microdesc": self.net.document("cached-microdesc-consensus")}
        self.responder.certs = self.net.document("cached-certs")
        self.responder.microdescs = microdesc_digests(
            self.net.document("cached-microdescs").decode())

    def tearDown(self):
        self.net.stop()
        super().tearDown()

    def posts_of(self, nickname, timeout=TIMEOUT):
        """The descriptor posts of relay `nickname`, once there is one (none
        when the time ran out)."""
        mine = b"router %s " % nickname.encode()
        r = self.responder
        deadline = time.monotonic() + timeout
        with r.cond:
            while True:
                got = [q for q in r.requests if q.method == "POST" and q.body.startswith(mine)]
                left = deadline - time.monotonic()
                if got or left <= 0:
                    return got
                r.cond.wait(min(left, 0.5))

    def check_documents(self, body):
        """zub_test_checkdesc's fields of a posted body, after its "ok"."""
        path = os.path.join(self.tmp, "posted")
        with open(path, "wb") as f:
            f.write(body)
        done = subprocess.run([CHECKDESC, path], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[-1], "ok", done.stdout)
        return dict(l.split("=", 1) for l in lines[:-1])

    def test_a_new_relay_publishes_once_its_orport_is_reachable(self):
        new, walled = self.net.relays[5], self.net.relays[6]
        publish = ["PublishServerDescriptor", "1"]
        # The walled relay listens on its own port but advertises another,
        # where nothing listens.
        advertised = free_port()
        self.net.start(per_relay={
            0: publish,
            5: ["AssumeReachable", "0", *publish],
            6: ["AssumeReachable", "0", *publish,
                "ORPort", "%s:%d NoListen" % (walled.address, advertised),
                "ORPort", "%s:%d NoAdvertise" % (walled.address, walled.or_port)],
        })
        self.assertTrue(new.daemon.wait_for(REACHABLE + " Publishing server descriptor.",
                                            TIMEOUT), new.daemon.output)
        posts = self.posts_of(new.nickname)
        self.assertTrue(posts, new.daemon.output)
        post = posts[0]
        # Its first post is the descriptor built once the ORPort was found
        # reachable: none went before.
        self.assertEqual(post.target, "/zub/")
        self.assertEqual(post.header("X-Desc-Gen-Reason"), "ORPort found reachable")
        # The descriptor immediately followed by the extra-info document.
        split = post.body.index(b"-----END SIGNATURE-----\n\nextra-info ") + 25
        descriptor, extra = post.body[:split], post.body[split:]
        self.assertTrue(extra.endswith(b"-----END SIGNATURE-----\n"), extra[-60:])
        fields = self.check_documents(post.body)
        self.assertEqual(fields["nickname"], new.nickname)
        self.assertEqual(fields["address"], new.address)
        self.assertEqual(int(fields["or_port"]), new.or_port)
        self.assertEqual(fields["contact"], "network test <test@example.org>")
        self.assertTrue(fields["platform"].startswith("Zub "), fields)
        self.assertEqual(fields["extra_info_nickname"], new.nickname)
        self.assertEqual(fields["ed25519"], "1")
        # Both digests of the extra-info document, as the descriptor names it.
        signed = extra[:extra.index(b"\nrouter-signature\n") + len(b"\nrouter-signature\n")]
        sha1 = hashlib.sha1(signed).hexdigest().upper()
        sha256 = base64.b64encode(hashlib.sha256(extra).digest()).decode().rstrip("=")
        self.assertIn(b"\nextra-info-digest %s %s\n" % (sha1.encode(), sha256.encode()),
                      descriptor)

        # The relay that assumes it is reachable posted from the start.
        first = self.posts_of(self.net.relays[0].nickname)
        self.assertTrue(first)
        self.assertEqual(self.check_documents(first[0].body)["nickname"],
                         self.net.relays[0].nickname)
        # The walled relay's testing circuits fail at the last hop, and it
        # posts nothing.
        self.assertTrue(walled.daemon.wait_for(
            "Testing reachability of my ORPort: %s:%d." % (walled.address, advertised), TIMEOUT),
            walled.daemon.output)
        self.assertTrue(walled.daemon.wait_for(
            "Our testing circuit (to see if your ORPort is reachable) has failed.", TIMEOUT),
            walled.daemon.output)
        self.assertNotIn(REACHABLE, walled.daemon.output)
        self.assertEqual(self.posts_of(walled.nickname, timeout=0), [])


if __name__ == "__main__":
    unittest.main()
