"""Bad link peers against one real relay: TLS links from here that break
the link handshake in the ways a broken or hostile peer would (silence,
malformed or refused VERSIONS cells, cells out of turn, garbage, cells cut
short). After each the relay is still up, still answers a proper link
with VERSIONS, CERTS, AUTH_CHALLENGE and NETINFO and opens it, and logs no
internal error. Current TLS clients link, and one of the oldest handshake
generation is refused cleanly by a relay whose library lacks its ciphers."""

import base64
import hashlib
import os
import random
import re
import socket
import ssl
import struct
import unittest

import zubproc
from relaycells import (AUTH_CHALLENGE, CERTS, CONTEXT, CREATE2, CREATE_FAST, CREATED_FAST,
                        DESTROY, NETINFO, NTOR, NTOR_LEN, VERSIONS, VPADDING, Link,
                        client_context, fixed_cell, netinfo, var_cell, versions)
from testnet import TestNetwork

TIMEOUT = 30
# A link that is not open by then is closed by the relay's once-a-second
# housekeeping (whole seconds, so after 3 to 4 seconds).
HANDSHAKE_TIMEOUT = "4 seconds"

# Current clients: one that offers TLS 1.3 (the relay's links stay at 1.2),
# and one of TLS 1.2 with nothing but ECDHE suites.
CLIENT_KINDS = [
    ("a TLS 1.3 client", CONTEXT),
    ("a TLS 1.2 ECDHE-only client", client_context(ssl.TLSVersion.TLSv1_2, "ECDHE")),
]
OLDEST_CIPHERS_NOTICE = "none of the ciphers of the oldest link handshake"
# A client of the oldest handshake generation: a TLS 1.2 hello offering
# only DHE-RSA-AES256-SHA and DHE-RSA-AES128-SHA (and the renegotiation
# indicator), written out as no library without those suites could.
OLDEST_HELLO_SUITES = (0x0039, 0x0033, 0x00FF)
ALERT, HANDSHAKE_FAILURE = 21, 40


def oldest_generation_hello():
    suites = b"".join(struct.pack(">H", c) for c in OLDEST_HELLO_SUITES)
    body = (b"\x03\x03" + os.urandom(32) + b"\0" + struct.pack(">H", len(suites)) + suites
            + b"\x01\0")
    handshake = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + struct.pack(">H", len(handshake)) + handshake


def der_element(data, pos):
    """(tag, start of the value, end of the element) of the DER element at pos."""
    length, start = data[pos + 1], pos + 2
    if length & 0x80:
        n = length & 0x7F
        length, start = int.from_bytes(data[start:start + n], "big"), start + n
    return data[pos], start, start + length


def rsa_key_digest(cert):
    """SHA-1 of the PKCS#1 form of the RSA key an X.509 certificate holds, as
    relays' identities are named."""
    _, tbs, _ = der_element(cert, 0)
    _, pos, _ = der_element(cert, tbs)
    if cert[pos] == 0xA0:  # the version
        pos = der_element(cert, pos)[2]
    for _ in range(5):  # serial, signature, issuer, validity, subject
        pos = der_element(cert, pos)[2]
    _, spki, _ = der_element(cert, pos)
    _, key, end = der_element(cert, der_element(cert, spki)[2])
    return hashlib.sha1(cert[key + 1:end]).hexdigest().upper()  # past the unused-bits byte


def certs_of(payload):
    """{type: body} of a CERTS cell's certificates."""
    certs, pos = {}, 1
    for _ in range(payload[0]):
        kind, length = struct.unpack(">BH", payload[pos:pos + 3])
        certs[kind] = payload[pos + 3:pos + 3 + length]
        pos += 3 + length
    return certs


class LinkPeers(zubproc.DaemonCase):
    prefix = "zub-link-peers-"

    def setUp(self):
        super().setUp()
        self.net = TestNetwork(self.tmp, self.env, relays=1)
        self.net.start(per_relay={0: ["KeepalivePeriod", HANDSHAKE_TIMEOUT]})
        self.relay = self.net.relays[0].daemon
        self.port = self.net.relays[0].or_port
        self.links = []

    def tearDown(self):
        for link in self.links:
            link.close()
        self.net.stop()
        super().tearDown()

    def link(self, tls=True, context=CONTEXT):
        link = Link(self.port, tls, context)
        self.links.append(link)
        return link

    def answer_versions(self, link):
        """Reads the responder's answer to our VERSIONS (3, 4, 5): its own
        VERSIONS with the old header, then CERTS, AUTH_CHALLENGE and NETINFO
        with 4-byte circuit IDs; the CERTS cell's certificates."""
        command, payload = link.cell()
        self.assertEqual(command, VERSIONS)
        offered = [v for (v,) in struct.iter_unpack(">H", payload)]
        self.assertEqual(max(offered), 5, offered)
        self.assertIn(3, offered)
        link.wide = True
        cells = [link.cell() for _ in range(3)]
        self.assertEqual([c for c, _ in cells], [CERTS, AUTH_CHALLENGE, NETINFO])
        return certs_of(cells[0][1])

    def finish_as_client(self, link):
        """Sends NETINFO as a client would and proves the link open: a
        CREATE_FAST is answered with the key hash that its secret gives."""
        link.send(netinfo(link.wide))
        x = os.urandom(20)
        circ_id = 0x80000001
        link.send(fixed_cell(CREATE_FAST, x, link.wide, circ_id))
        command, payload = link.circuit_cell()
        self.assertEqual(command, CREATED_FAST, payload[:40].hex())
        y, key_hash = payload[:20], payload[20:40]
        self.assertEqual(key_hash, hashlib.sha1(x + y + b"\0").digest())

    def assert_serves_a_proper_link(self):
        self.assertIsNone(self.relay.proc.poll(), self.relay.output)
        link = self.link()
        link.send(versions(3, 4, 5))
        self.answer_versions(link)
        self.finish_as_client(link)
        link.close()

    def test_current_clients_link_and_the_oldest_are_refused(self):
        for what, context in CLIENT_KINDS:
            with self.subTest(what):
                link = self.link(context=context)
                self.assertEqual(link.sock.version(), "TLSv1.2")
                self.assertTrue(link.sock.cipher()[0].startswith("ECDHE-"), link.sock.cipher())
                link.send(versions(3, 4, 5))
                certs = self.answer_versions(link)
                # The TLS certificate, the RSA identity and the Ed25519
                # signing key, link key and cross-certificate.
                self.assertEqual(sorted(certs), [1, 2, 4, 5, 7])
                self.assertEqual(certs[1], link.sock.getpeercert(binary_form=True))
                self.assertEqual(rsa_key_digest(certs[2]), self.net.relays[0].fingerprint)
                self.finish_as_client(link)
                link.close()

        if OLDEST_CIPHERS_NOTICE not in self.relay.output:
            self.skipTest("the relay's TLS library has the DHE suites, so a client of the "
                          "oldest generation is served")
        # Such a client shares no cipher with the relay: refused in TLS.
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as raw:
            raw.sendall(oldest_generation_hello())
            with raw.makefile("rb") as f:
                answer = f.read(7)  # one alert record
        self.assertEqual((answer[:1], answer[6:]), (bytes([ALERT]), bytes([HANDSHAKE_FAILURE])),
                         answer.hex())
        self.assert_serves_a_proper_link()
        self.assertEqual(self.relay.output.count(OLDEST_CIPHERS_NOTICE), 1, self.relay.output)
        self.assertNotIn("Bug:", self.relay.output)

    def test_bad_peers_leave_the_relay_serving_proper_links(self):
        # Peers that never speak: left to the handshake timeout, which runs
        # while the rest of the table plays.
        silent = [self.link(tls=True), self.link(tls=False)]

        def versioned(link):
            link.send(versions(3, 4, 5))
            self.answer_versions(link)

        def opened(link):
            versioned(link)
            self.finish_as_client(link)

        # ntor requests to this relay's identity and onion key, which its
        # handshake workers answer in full (and, past their limit, its
        # waiting queue holds).
        with open(os.path.join(self.net.docs, "cached-microdescs")) as f:
            key = re.search(r"^ntor-onion-key (\S+)", f.read(), re.M).group(1)
        ntor_to = (bytes.fromhex(self.net.relays[0].fingerprint)
                   + base64.b64decode(key + "=" * (-len(key) % 4)))

        def create2(i):
            return fixed_cell(CREATE2, struct.pack(">HH", NTOR, NTOR_LEN) + ntor_to
                              + os.urandom(32), True, 0x80000100 + i)

        def destroy(i):
            return fixed_cell(DESTROY, b"\1", True, 0x80000100 + i)

        noise = random.Random(7)
        cases = [
            # (what, what the peer does, what the relay does: "closes" the
            # link, or leaves it "open" to a proper handshake, or "gone" when
            # the peer hung up; a line it logs for it, or None)
            ("VERSIONS of odd length", lambda l: l.send(var_cell(VERSIONS, b"\0\3\0\4\0")),
             "closes", "Received a VERSION cell with odd payload length 5; closing connection."),
            ("VERSIONS with no version in common", lambda l: l.send(versions(7, 8)),
             "closes", "Couldn't find a version in common between my version list and the "
             "list in the VERSIONS cell; closing connection."),
            ("VERSIONS offering only link protocol 1", lambda l: l.send(versions(1)),
             "closes", "Used version negotiation protocol to negotiate a v1 connection."),
            ("VERSIONS offering only link protocol 2", lambda l: l.send(versions(2)),
             "closes", "Negotiated link protocol 2 or lower after doing a v3 TLS handshake."),
            ("an empty VERSIONS", lambda l: l.send(versions()),
             "closes", "Couldn't find a version in common"),
            ("a fixed-size cell before VERSIONS", lambda l: l.send(fixed_cell(CREATE_FAST)),
             "closes", "Received unexpected cell command 5 in chan state"),
            ("CERTS before VERSIONS", lambda l: l.send(var_cell(CERTS, b"\1\1\0\4abcd")),
             "closes", "Received a cell with command 129 in unexpected orconn state"),
            ("CERTS of garbage after VERSIONS",
             lambda l: (versioned(l), l.send(var_cell(CERTS, b"\xff" * 40, wide=True))),
             "closes", "It couldn't be parsed."),
            ("CERTS on a circuit", lambda l: (versioned(l), l.send(
                var_cell(CERTS, b"\0", wide=True, circ_id=9))),
             "closes", "It had a nonzero circuit ID"),
            ("random bytes", lambda l: l.send(noise.randbytes(4096)), "closes", None),
            ("random bytes after VERSIONS",
             lambda l: (versioned(l), l.send(noise.randbytes(4096))), "closes", None),
            ("NETINFO before VERSIONS", lambda l: l.send(netinfo(False)),
             "open", "Received a NETINFO cell on non-versioned connection; dropping."),
            ("VPADDING before VERSIONS", lambda l: l.send(var_cell(VPADDING, b"\0" * 300)),
             "open", None),
            ("a variable cell claiming 65535 bytes, then hanging up",
             lambda l: l.send(struct.pack(">HBH", 0, VERSIONS, 65535) + b"\0\3" * 100),
             "gone", None),
            ("half a VERSIONS header, then hanging up", lambda l: l.send(versions(3, 4, 5)[:3]),
             "gone", None),
            ("half a NETINFO after VERSIONS, then hanging up",
             lambda l: (versioned(l), l.send(netinfo(True)[:200])), "gone", None),
            # Circuits that go while their handshakes are with the workers.
            ("CREATE2 cells, then hanging up at once",
             lambda l: (opened(l), l.send(b"".join(map(create2, range(100))))), "gone", None),
            ("CREATE2 cells each followed by its DESTROY",
             lambda l: (opened(l), l.send(b"".join(create2(i) + destroy(i) for i in range(100)))),
             "gone", None),
        ]
        # Links the relay is to close are checked at the end, so that those
        # left to the handshake timeout wait together.
        closing = {}
        for what, play, outcome, logged in cases:
            with self.subTest(what):
                link = self.link()
                play(link)
                if outcome == "closes":
                    closing[what] = link
                elif outcome == "open":
                    link.send(versions(3, 4, 5))
                    self.answer_versions(link)
                    self.finish_as_client(link)
                if outcome != "closes":
                    link.close()
                if logged:
                    self.assertTrue(self.relay.wait_for(logged, TIMEOUT), self.relay.output)
                self.assert_serves_a_proper_link()

        # A second VERSIONS once one was agreed is dropped, and the link
        # goes on.
        link = self.link()
        link.send(versions(3, 4, 5))
        self.answer_versions(link)
        link.send(var_cell(VERSIONS, b"\0\4", wide=True))
        self.finish_as_client(link)
        self.assertTrue(self.relay.wait_for(
            "Received a VERSIONS cell on a connection with its version already set to 5; "
            "dropping", TIMEOUT), self.relay.output)

        closing["silence after the TLS handshake"] = silent[0]
        closing["silence before it"] = silent[1]
        for what, link in closing.items():
            with self.subTest(what):
                self.assertTrue(link.closed_by_relay(), self.relay.output)
        self.assertTrue(self.relay.wait_for("Expiring non-open OR connection", TIMEOUT))
        self.assert_serves_a_proper_link()
        self.assertIsNone(self.relay.proc.poll())
        self.assertNotIn("Bug:", self.relay.output)


if __name__ == "__main__":
    unittest.main()
