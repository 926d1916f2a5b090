"""A relay of the test network as introduction and rendezvous point for
circuits built here (relaycells.py): a service's circuit established by
ESTABLISH_INTRO and introduced to by a client's INTRODUCE1, the refusals of
bad and repeated cells, a client's circuit waiting under a cookie and
joined to a service's by RENDEZVOUS1, with relay cells of an end-to-end
layer crossing the join both ways, and a relay refusing single-hop
clients' rendezvous. The relays run on and log no internal error."""

import hashlib
import os
import struct
import unittest

import zubproc
from controller import Controller, wait_for_port_file
from relaycells import (RELAY_COMMAND_DATA, RELAY_COMMAND_ESTABLISH_INTRO,
                        RELAY_COMMAND_ESTABLISH_RENDEZVOUS, RELAY_COMMAND_INTRO_ESTABLISHED,
                        RELAY_COMMAND_INTRODUCE1, RELAY_COMMAND_INTRODUCE2,
                        RELAY_COMMAND_INTRODUCE_ACK, RELAY_COMMAND_RENDEZVOUS1,
                        RELAY_COMMAND_RENDEZVOUS2, RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, Circuit,
                        Ed25519Key, Hop, Link, RelayKeys)
from testnet import TestNetwork

TIMEOUT = 30
SIG_PREFIX = b"Zub establish-intro cell v1"
# Reasons of the DESTROY cells that close refused circuits.
PROTOCOL, INTERNAL, FINISHED = 1, 2, 9


def mac_sha3(key, msg):
    return hashlib.sha3_256(struct.pack(">Q", len(key)) + key + msg).digest()


def establish_intro(key, nonce, mac_key=None, break_sig=False):
    """ESTABLISH_INTRO for `key` bound to the circuit `nonce` (or, for a
    wrong MAC, to `mac_key`), signed by the key (or with a signature broken
    after signing)."""
    head = bytes([2]) + struct.pack(">H", 32) + key.public + b"\0"
    through_mac = head + mac_sha3(mac_key or nonce, head)
    sig = bytearray(key.sign(SIG_PREFIX + through_mac))
    if break_sig:
        sig[7] ^= 1
    return through_mac + struct.pack(">H", 64) + bytes(sig)


def introduce1(auth_key, encrypted=None):
    return (bytes(20) + bytes([2]) + struct.pack(">H", 32) + auth_key + b"\0"
            + (encrypted if encrypted is not None else os.urandom(200)))


class OnionServiceRelays(unittest.TestCase):
    """Relay 0 serves introductions and rendezvous; relay 1, which refuses
    single-hop clients' rendezvous and has a control port, carries the
    services' two-hop circuits."""

    @classmethod
    def setUpClass(cls):
        cls.case = zubproc.DaemonCase()
        cls.case.prefix = "zub-hs-relay-"
        cls.case.setUp()
        tmp = cls.case.tmp
        cls.port_file = os.path.join(tmp, "relay1.ports")
        cls.net = TestNetwork(tmp, cls.case.env, relays=2)
        try:
            cls.net.start(per_relay={1: ["DoSRefuseSingleHopClientRendezvous", "1",
                                         "ControlPort", "auto",
                                         "ControlPortWriteToFile", cls.port_file]})
        except BaseException:
            cls.tearDownClass()
            raise
        cls.keys = [RelayKeys(r, cls.net.docs) for r in cls.net.relays]
        cls.point = cls.net.relays[0].daemon

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()
        cls.case.tearDown()

    def setUp(self):
        self.links = []

    def tearDown(self):
        for link in self.links:
            link.close()
        for r in self.net.relays:
            self.assertIsNone(r.daemon.proc.poll(), r.daemon.output)
            self.assertNotIn("Bug:", r.daemon.output)

    def link(self, relay=0):
        link = Link.opened(self.net.relays[relay].or_port, self.net.relays[relay].address)
        self.links.append(link)
        return link

    def one_hop(self, relay=0):
        return Circuit.create_fast(self.link(relay))

    def two_hops(self, last=0):
        """A circuit through the other relay to relay `last`, as a service
        (or a careful client) builds one."""
        first = 1 - last
        circ = Circuit.ntor(self.link(first), self.keys[first])
        circ.extend(self.keys[last])
        return circ

    def expect_cell(self, circ, command, body=None):
        _, hop, got, _, got_body = circ.receive()
        self.assertEqual((hop, got), (len(circ.hops) - 1, command))
        if body is not None:
            self.assertEqual(got_body, body)
        return got_body

    def expect_logged(self, text):
        self.assertTrue(self.point.wait_for(text, TIMEOUT), self.point.output)

    def established(self, key):
        """A service's circuit that relay 0 made an introduction point."""
        service = self.one_hop()
        service.send(RELAY_COMMAND_ESTABLISH_INTRO, establish_intro(key, service.nonce))
        self.expect_cell(service, RELAY_COMMAND_INTRO_ESTABLISHED, b"\0")
        return service

    def test_introduction_point(self):
        key = Ed25519Key()
        service = self.established(key)

        # An introduction reaches the service unchanged; the client hears 0.
        client = self.one_hop()
        request = introduce1(key.public)
        client.send(RELAY_COMMAND_INTRODUCE1, request)
        self.expect_cell(client, RELAY_COMMAND_INTRODUCE_ACK, b"\0\0\0")
        self.expect_cell(service, RELAY_COMMAND_INTRODUCE2, request)
        # One introduction per circuit: a second closes it unanswered.
        client.send(RELAY_COMMAND_INTRODUCE1, introduce1(key.public))
        self.assertEqual(client.destroyed(), PROTOCOL)
        self.expect_logged("Blocking multiple introductions on the same circuit.")

        # A key nobody registered: status 1, then the circuit closes.
        stranger = self.one_hop()
        stranger.send(RELAY_COMMAND_INTRODUCE1, introduce1(Ed25519Key().public))
        self.expect_cell(stranger, RELAY_COMMAND_INTRODUCE_ACK, b"\0\1\0")
        self.assertEqual(stranger.destroyed(), INTERNAL)
        self.expect_logged("No intro circuit found for INTRODUCE1 cell with auth key")

        # Bad ESTABLISH_INTRO cells are refused with their warning.
        for what, make, warning in [
            ("a broken signature", lambda c: establish_intro(key, c.nonce, break_sig=True),
             "ESTABLISH_INTRO signature not as expected"),
            ("a MAC of another circuit", lambda c: establish_intro(key, c.nonce,
                                                                   mac_key=os.urandom(20)),
             "ESTABLISH_INTRO handshake_auth not as expected"),
            ("no body", lambda c: b"", "Empty ESTABLISH_INTRO cell."),
            ("an unknown key type", lambda c: b"\x03" + establish_intro(key, c.nonce)[1:],
             "Unrecognized AUTH_KEY_TYPE 3."),
            ("a previous-generation key longer than the cell",
             lambda c: b"\x00\xff" + os.urandom(60),
             "Rejecting truncated ESTABLISH_INTRO cell."),
        ]:
            with self.subTest(what):
                bad = self.one_hop()
                bad.send(RELAY_COMMAND_ESTABLISH_INTRO, make(bad))
                self.assertEqual(bad.destroyed(), PROTOCOL)
                self.expect_logged(warning)
        # A previous-generation INTRODUCE1 (a key digest in front) too
        # short to carry an introduction hears the older NACK.
        legacy = self.one_hop()
        legacy.send(RELAY_COMMAND_INTRODUCE1, b"\1" * 20 + os.urandom(100))
        self.expect_cell(legacy, RELAY_COMMAND_INTRODUCE_ACK, b"\1")
        self.expect_logged("Impossibly short INTRODUCE1 cell")

        # The same key from another circuit takes the point over; the first
        # circuit is closed as finished, and introductions go to the second.
        successor = self.established(key)
        self.assertEqual(service.destroyed(), FINISHED)
        client = self.one_hop()
        request = introduce1(key.public, os.urandom(300))
        client.send(RELAY_COMMAND_INTRODUCE1, request)
        self.expect_cell(client, RELAY_COMMAND_INTRODUCE_ACK, b"\0\0\0")
        self.expect_cell(successor, RELAY_COMMAND_INTRODUCE2, request)

    def test_rendezvous_point(self):
        for length in (19, 21):
            with self.subTest(cookie_length=length):
                bad = self.one_hop()
                bad.send(RELAY_COMMAND_ESTABLISH_RENDEZVOUS, os.urandom(length))
                self.assertEqual(bad.destroyed(), PROTOCOL)
        self.expect_logged("Invalid length on ESTABLISH_RENDEZVOUS.")

        cookie = os.urandom(20)
        client = self.one_hop()
        client.send(RELAY_COMMAND_ESTABLISH_RENDEZVOUS, cookie)
        self.expect_cell(client, RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, b"")
        # The cookie is taken while the client's circuit waits.
        rival = self.one_hop()
        rival.send(RELAY_COMMAND_ESTABLISH_RENDEZVOUS, cookie)
        self.assertEqual(rival.destroyed(), PROTOCOL)
        self.expect_logged("Duplicate rendezvous cookie in ESTABLISH_RENDEZVOUS.")

        # The service's circuit comes through the other relay. The client
        # gets every byte after the cookie: handshake and padding.
        service = self.two_hops(last=0)
        handshake = os.urandom(64) + os.urandom(84)
        service.send(RELAY_COMMAND_RENDEZVOUS1, cookie + handshake)
        self.expect_cell(client, RELAY_COMMAND_RENDEZVOUS2, handshake)
        self.expect_logged("Completing rendezvous: circuit")

        # Both ends add the layer only they share: cells cross the join.
        material = os.urandom(128)
        client.add_layer(Hop.onion_service(material))
        service.add_layer(Hop.onion_service(material, reverse=True))
        for i in range(3):
            client.send(RELAY_COMMAND_DATA, b"from the client %d" % i, stream_id=1)
            self.expect_cell(service, RELAY_COMMAND_DATA, b"from the client %d" % i)
            service.send(RELAY_COMMAND_DATA, b"from the service %d" % i, stream_id=1)
            self.expect_cell(client, RELAY_COMMAND_DATA, b"from the service %d" % i)

        # After the join the cookie names nothing: a second RENDEZVOUS1 is
        # refused, and a new client may wait under it, the pair undisturbed.
        late = self.one_hop()
        late.send(RELAY_COMMAND_RENDEZVOUS1, cookie + os.urandom(64))
        self.assertEqual(late.destroyed(), PROTOCOL)
        self.expect_logged("Rejecting RENDEZVOUS1 cell with unrecognized rendezvous cookie")
        again = self.one_hop()
        again.send(RELAY_COMMAND_ESTABLISH_RENDEZVOUS, cookie)
        self.expect_cell(again, RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, b"")
        client.send(RELAY_COMMAND_DATA, b"still joined", stream_id=1)
        self.expect_cell(service, RELAY_COMMAND_DATA, b"still joined")

        # A RENDEZVOUS1 of the cookie alone gives an empty RENDEZVOUS2.
        service2 = self.two_hops(last=0)
        service2.send(RELAY_COMMAND_RENDEZVOUS1, cookie)
        self.expect_cell(again, RELAY_COMMAND_RENDEZVOUS2, b"")

    def test_single_hop_clients_wait_in_vain_where_refused(self):
        refusing = self.net.relays[1].daemon
        # The refused request gets no answer and leaves the circuit open:
        # the cell after it is the first the relay acts on, closing it.
        client = self.one_hop(relay=1)
        client.send(RELAY_COMMAND_ESTABLISH_RENDEZVOUS, os.urandom(20))
        client.send(RELAY_COMMAND_ESTABLISH_INTRO, b"")
        self.assertEqual(client.destroyed(), PROTOCOL)
        self.assertTrue(refusing.wait_for("Empty ESTABLISH_INTRO cell.", TIMEOUT))
        # A client coming through another relay is served.
        careful = self.two_hops(last=1)
        careful.send(RELAY_COMMAND_ESTABLISH_RENDEZVOUS, os.urandom(20))
        self.expect_cell(careful, RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, b"")
        # The heartbeat counts the refusal.
        self.assertIsNotNone(wait_for_port_file(self.port_file, refusing, TIMEOUT))
        with Controller.from_port_file(self.port_file) as control:
            control.authenticate()
            self.assertTrue(control.command("SIGNAL HEARTBEAT").ok)
        self.assertTrue(refusing.wait_for(" 1 single hop clients refused.", TIMEOUT),
                        refusing.output)


if __name__ == "__main__":
    unittest.main()
