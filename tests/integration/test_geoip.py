"""The GeoIP tables of a relay: read from the files its options name (bad
lines warned about and skipped), published as the digests of its uploaded
extra-info document; a missing table it does not need is mentioned only at
info."""

import hashlib
import os
import time
import unittest

import zubproc
from netservices import DirResponder, microdesc_digests
from testnet import TestNetwork

TIMEOUT = 60
IPV4 = b"# test table\n16777216,16777471,AU\n\"16777472\",\"16777727\",\"US\",\"United States\"\nbad\n"
IPV6 = b"2001:db8::,2001:db8::ffff,NL\n2001:dba::,2001:dba::ff,BE\r\n"


class Geoip(zubproc.DaemonCase):
    prefix = "zub-geoip-"

    def setUp(self):
        super().setUp()
        self.responder = DirResponder()
        self.addCleanup(self.responder.close)
        self.net = TestNetwork(self.tmp, self.env, relays=2,
                               dir_authority=(self.responder.address, self.responder.port))
        self.responder.consensus = {"microdesc": self.net.document("cached-microdesc-consensus")}
        self.responder.certs = self.net.document("cached-certs")
        self.responder.microdescs = microdesc_digests(
            self.net.document("cached-microdescs").decode())

    def tearDown(self):
        self.net.stop()
        super().tearDown()

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def extra_info_of(self, nickname):
        mine = b"router %s " % nickname.encode()
        r = self.responder
        deadline = time.monotonic() + TIMEOUT
        with r.cond:
            while True:
                got = [q for q in r.requests if q.method == "POST" and q.body.startswith(mine)]
                left = deadline - time.monotonic()
                if got or left <= 0:
                    break
                r.cond.wait(min(left, 0.5))
        self.assertTrue(got, "no descriptor posted")
        body = got[0].body
        return body[body.index(b"\nextra-info ") + 1:]

    def test_tables_and_their_digests(self):
        ipv4, ipv6 = self.write("geoip", IPV4), self.write("geoip6", IPV6)
        relay, plain = self.net.relays
        self.net.start(per_relay={
            0: ["PublishServerDescriptor", "1", "GeoIPFile", ipv4, "GeoIPv6File", ipv6],
        })
        extra = self.extra_info_of(relay.nickname)
        self.assertIn(b"\ngeoip-db-digest %s\n" % hashlib.sha1(IPV4).hexdigest().upper().encode(),
                      extra)
        self.assertIn(b"\ngeoip6-db-digest %s\n" %
                      hashlib.sha1(IPV6).hexdigest().upper().encode(), extra)
        out = relay.daemon.output
        self.assertIn("[notice] Parsing GEOIP IPv4 file %s." % ipv4, out)
        self.assertIn("[notice] Parsing GEOIP IPv6 file %s." % ipv6, out)
        self.assertIn('[warn] Unable to parse line from GEOIP IPv4 file: "bad\\n"', out)
        self.assertIn('[warn] Unable to parse line from GEOIP IPv6 file: '
                      '"2001:dba::,2001:dba::ff,BE\\r\\n"', out)

        # The relay without tables looked for the built-in ones quietly.
        out = plain.daemon.output
        self.assertIn("[info] geoip_load_file(): Failed to open GEOIP file ", out)
        self.assertNotIn("[warn] Failed to open GEOIP file ", out)


if __name__ == "__main__":
    unittest.main()
