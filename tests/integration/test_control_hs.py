"""A controller's onion service on a voted network, and clients of it: the
service publishes with HS_DESC CREATED, UPLOAD and UPLOADED events; a
client's controller follows its descriptor fetch (REQUESTED, RECEIVED and
HS_DESC_CONTENT, the content being what the client caches) while its SOCKS
port gets the page, and the FAILED fetch of an address of no service; the
service's controller posts its own descriptor to a directory of its choice
with +HSPOST, a copy with one flipped signature byte going nowhere;
DEL_ONION closes the service's circuits, so a fresh client no longer gets
in."""

import os
import re
import unittest

import zubproc
from controller import logged_in
from netservices import fetch_through_socks
from test_hs_client import ed25519_public
from test_hs_service import onion_address
from testnet import CIRCUIT_OPENED, OnionNetworkCase

PAGE = b"<html><body>A controller's onion service.</body></html>\n"
STORED = "Publish request for HS descriptor handled successfully."
NACKED = "Received INTRODUCE_ACK nack by "
ACKED = "Received INTRODUCE_ACK ack!"
FETCH_WITHIN = 120


def first_line(event):
    return event.lines[0][2]


def dot_encoded(text):
    lines = text.rstrip("\n").split("\n")
    return "".join(("." + l if l.startswith(".") else l) + "\r\n" for l in lines) + ".\r\n"


def data_of(reply):
    """The data block of a one-key GETINFO answer (or of an event)."""
    return reply.lines[0][2].split("\n", 1)[1]


class ControllerService(OnionNetworkCase):
    prefix = "zub-ctl-hs-"
    bodies = {"/": PAGE}

    def stored(self):
        return {r.nickname: r.daemon.output.count(STORED) for r in self.net.relays}

    def members(self, *controlled):
        """Members started side by side, each with a SOCKS port and, where
        `controlled` says so, a logged-in controller; (daemon, controller or
        None) pairs once each has built a circuit."""
        started = []
        for with_controller in controlled:
            index = self.net.prepare_client()
            options = ["SocksTimeout", str(FETCH_WITHIN)]
            ports = None
            if with_controller:
                ports = os.path.join(self.tmp, "member%d.ports" % index)
                options += ["ControlPort", "auto", "ControlPortWriteToFile", ports]
            socks = zubproc.free_port()
            d = self.net.launch_client(index, *options, socks_port="127.0.0.1:%d" % socks)
            d.socks = ("127.0.0.1", socks)
            started.append((d, ports))
        out = []
        for d, ports in started:
            self.assertTrue(d.wait_for(CIRCUIT_OPENED, 180), d.output[-3000:])
            c = None
            if ports:
                c = logged_in(ports, d)
                self.addCleanup(c.close)
            out.append((d, c))
        return out

    def test_an_added_service_is_fetched_posted_again_and_removed(self):
        self.net.start()
        for a in self.net.authorities:
            self.assertTrue(a.daemon.wait_for("Published microdesc consensus", 120),
                            a.daemon.output[-3000:])
        (member, c), (client, cc), (fresh, _) = self.members(True, True, False)
        self.assertTrue(c.command("SETEVENTS HS_DESC CIRC").ok)
        r = c.command("ADD_ONION NEW:ED25519-V3 Port=80,127.0.0.1:%d" % self.web.port)
        self.assertTrue(r.ok, r)
        found = dict(l[2].split("=", 1) for l in r.lines[:-1])
        address = found["ServiceID"]
        self.assertRegex(address, r"^[a-z2-7]{56}$")
        self.assertEqual(len(found["PrivateKey"].split(":", 1)[1]), 88)

        mine = lambda kind: (lambda e: first_line(e).startswith(
            "HS_DESC %s %s " % (kind, address)))
        created = first_line(c.wait_event(mine("CREATED"), timeout=180))
        m = re.match(r"^HS_DESC CREATED %s UNKNOWN UNKNOWN ([A-Za-z0-9+/]{43})$" % address,
                     created)
        self.assertTrue(m, created)
        first_desc_id = m.group(1)
        upload = first_line(c.wait_event(mine("UPLOAD"), timeout=180))
        m = re.match(r"^HS_DESC UPLOAD %s UNKNOWN \$([0-9A-F]{40})~\w+ [A-Za-z0-9+/]{43} "
                     r"HSDIR_INDEX=[0-9A-F]{64}$" % address, upload)
        self.assertTrue(m, upload)
        uploaded = first_line(c.wait_event(mine("UPLOADED"), timeout=180))
        self.assertRegex(uploaded, r"^HS_DESC UPLOADED %s UNKNOWN \$[0-9A-F]{40}~\w+$" % address)

        # The client's controller follows the fetch behind the page.
        self.assertTrue(cc.command("SETEVENTS HS_DESC HS_DESC_CONTENT").ok)
        self.assertEqual(fetch_through_socks(client.socks, address + ".onion", 80,
                                             timeout=FETCH_WITHIN), PAGE,
                         client.output[-5000:] + member.output[-3000:])
        theirs = lambda kind: (lambda e: first_line(e).startswith("%s %s " % (kind, address)))
        requested = set()
        while True:
            e = first_line(cc.wait_event(lambda e: theirs("HS_DESC REQUESTED")(e) or
                                         theirs("HS_DESC RECEIVED")(e)))
            m = re.match(r"^HS_DESC (REQUESTED|RECEIVED) %s NO_AUTH (\$[0-9A-F]{40}~\w+) "
                         r"([A-Za-z0-9+/]{43})( HSDIR_INDEX=[0-9A-F]{64})?$" % address, e)
            self.assertTrue(m and bool(m.group(4)) == (m.group(1) == "REQUESTED"), e)
            if m.group(1) == "RECEIVED":
                break
            requested.add(m.group(2, 3))
        answered, desc_id = m.group(2, 3)
        self.assertIn((answered, desc_id), requested)
        # The client asked for one of the service's two descriptors.
        if desc_id != first_desc_id:
            c.wait_event(lambda e: first_line(e) == "HS_DESC CREATED %s UNKNOWN UNKNOWN %s" %
                         (address, desc_id))
        content = cc.wait_event(lambda e: first_line(e).startswith(
            "HS_DESC_CONTENT %s %s %s\n" % (address, desc_id, answered)))
        cached = cc.command("GETINFO hs/client/desc/id/" + address)
        self.assertTrue(cached.ok, cached)
        self.assertTrue(data_of(cached).startswith("hs-descriptor 3\n"), cached)
        self.assertEqual(data_of(content), data_of(cached))
        # Fetching by controller is for the previous generation's IDs.
        self.assertEqual(cc.command("HSFETCH " + address).raw(),
                         '513 Invalid argument "%s"\r\n' % address)
        r = c.command("GETINFO hs/service/desc/id/" + address)
        self.assertTrue(r.ok, r)
        desc = data_of(r) + "\n"
        self.assertTrue(desc.startswith("hs-descriptor 3\n"), desc[:200])
        # A directory the service's daemon lists: one whose descriptor
        # reached the authorities late can miss its consensus.
        target = next(r for r in reversed(self.net.relays)
                      if c.command("GETINFO ns/id/" + r.fingerprint).ok)
        before = self.stored()

        # One flipped byte of the signature: refused before anything goes.
        sig = desc.rindex("\nsignature ") + len("\nsignature ") + 5
        bad = desc[:sig] + ("A" if desc[sig] != "A" else "B") + desc[sig + 1:]
        c.send("+HSPOST SERVER=%s HSADDRESS=%s\r\n%s" % (target.fingerprint, address,
                                                          dot_encoded(bad)))
        self.assertEqual(c.read_reply().raw(), "554 Invalid descriptor\r\n")

        c.send("+HSPOST SERVER=%s HSADDRESS=%s\r\n%s" % (target.fingerprint, address,
                                                          dot_encoded(desc)))
        self.assertEqual(c.read_reply().raw(), "250 OK\r\n")
        self.assertTrue(target.daemon.wait_for_count(STORED, before[target.nickname] + 1, 120),
                        target.daemon.output[-5000:])

        # DEL_ONION closes the service's circuits: its introduction circuits
        # and the rendezvous circuit the client came in on.
        r = c.command("GETINFO circuit-status")
        self.assertTrue(r.ok, r)
        circuits = re.findall(r"^(\d+) BUILT \S+ .*PURPOSE=HS_SERVICE_(INTRO|REND) .*"
                              r"REND_QUERY=%s\b" % address, data_of(r), re.M)
        self.assertEqual({"INTRO", "REND"}, {kind for _, kind in circuits}, r)
        self.assertEqual(c.command("DEL_ONION " + address).raw(), "250 OK\r\n")
        for circ, _ in circuits:
            c.wait_event(lambda e: first_line(e).startswith("CIRC %s CLOSED " % circ))
        self.assertEqual(c.command("GETINFO hs/service/desc/id/" + address).raw(),
                         "551 Not found in cache\r\n")
        # A fetch that finds nothing ends in FAILED and an empty content;
        # meanwhile the intro points see the service's circuits go (a client
        # whose introduction raced that would wait out its rendezvous).
        nobody = onion_address(ed25519_public(self.tmp, "nobody"))
        self.assertIsNone(fetch_through_socks(client.socks, nobody + ".onion", 80,
                                              timeout=FETCH_WITHIN))
        failed = first_line(cc.wait_event(
            lambda e: first_line(e).startswith("HS_DESC FAILED %s " % nobody)))
        m = re.match(r"^HS_DESC FAILED %s NO_AUTH (\$[0-9A-F]{40}~\w+) ([A-Za-z0-9+/]{43}) "
                     r"REASON=NOT_FOUND$" % nobody, failed)
        self.assertTrue(m, failed)
        content = cc.wait_event(lambda e: first_line(e).startswith("HS_DESC_CONTENT %s " % nobody))
        self.assertEqual(first_line(content), "HS_DESC_CONTENT %s %s %s\n" %
                         (nobody, m.group(2), m.group(1)))

        # The directories still hold the descriptor, but its introduction
        # points refuse a client that has not been in before; one whose
        # DESTROY is still on its way acknowledges it, and the rendezvous
        # never comes.
        self.assertIsNone(fetch_through_socks(fresh.socks, address + ".onion", 80,
                                              timeout=FETCH_WITHIN))
        self.assertTrue(NACKED in fresh.output or ACKED in fresh.output, fresh.output[-5000:])
        self.assertNotIn(PAGE.decode(), fresh.output)

        statuses = self.net.shut_down()
        self.assertEqual(statuses, [0] * len(statuses))
        for d in self.net.daemons():
            self.assertNotIn("Bug:", d.output)


if __name__ == "__main__":
    unittest.main()
