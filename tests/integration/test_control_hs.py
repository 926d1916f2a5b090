"""A controller's onion service on a voted network: ADD_ONION's service
publishes with HS_DESC CREATED, UPLOAD and UPLOADED events, and the
controller posts the service's own descriptor to a directory of its choice
with +HSPOST, which that directory stores; a copy with one flipped
signature byte is refused and goes nowhere."""

import os
import re
import unittest

import zubproc
from controller import logged_in
from testnet import onion_network

PAGE = b"<html><body>A controller's onion service.</body></html>\n"
STORED = "Publish request for HS descriptor handled successfully."


def first_line(event):
    return event.lines[0][2]


def dot_encoded(text):
    lines = text.rstrip("\n").split("\n")
    return "".join(("." + l if l.startswith(".") else l) + "\r\n" for l in lines) + ".\r\n"


class ControllerService(zubproc.DaemonCase):
    prefix = "zub-ctl-hs-"

    def setUp(self):
        super().setUp()
        from netservices import HttpServer
        self.web = HttpServer({"/": PAGE})
        self.net = onion_network(self.tmp, self.env)

    def tearDown(self):
        self.net.stop()
        self.web.close()
        super().tearDown()

    def stored(self):
        return {r.nickname: r.daemon.output.count(STORED) for r in self.net.relays}

    def test_an_added_service_publishes_and_its_descriptor_is_posted_again(self):
        self.net.start()
        for a in self.net.authorities:
            self.assertTrue(a.daemon.wait_for("Published microdesc consensus", 120),
                            a.daemon.output[-3000:])
        ports = os.path.join(self.tmp, "member.ports")
        member = self.net.add_client("ControlPort", "auto", "ControlPortWriteToFile", ports,
                                     socks_port="127.0.0.1:%d" % zubproc.free_port(),
                                     timeout=120, circuit=True)
        c = logged_in(ports, member)
        self.addCleanup(c.close)
        self.assertTrue(c.command("SETEVENTS HS_DESC").ok)
        r = c.command("ADD_ONION NEW:ED25519-V3 Port=80,127.0.0.1:%d" % self.web.port)
        self.assertTrue(r.ok, r)
        found = dict(l[2].split("=", 1) for l in r.lines[:-1])
        address = found["ServiceID"]
        self.assertRegex(address, r"^[a-z2-7]{56}$")
        self.assertEqual(len(found["PrivateKey"].split(":", 1)[1]), 88)

        mine = lambda kind: (lambda e: first_line(e).startswith(
            "HS_DESC %s %s " % (kind, address)))
        created = first_line(c.wait_event(mine("CREATED"), timeout=180))
        self.assertRegex(created, r"^HS_DESC CREATED %s UNKNOWN UNKNOWN [A-Za-z0-9+/]{43}$" %
                         address)
        upload = first_line(c.wait_event(mine("UPLOAD"), timeout=180))
        m = re.match(r"^HS_DESC UPLOAD %s UNKNOWN \$([0-9A-F]{40})~\w+ [A-Za-z0-9+/]{43} "
                     r"HSDIR_INDEX=[0-9A-F]{64}$" % address, upload)
        self.assertTrue(m, upload)
        uploaded = first_line(c.wait_event(mine("UPLOADED"), timeout=180))
        self.assertRegex(uploaded, r"^HS_DESC UPLOADED %s UNKNOWN \$[0-9A-F]{40}~\w+$" % address)

        r = c.command("GETINFO hs/service/desc/id/" + address)
        self.assertTrue(r.ok, r)
        desc = r.lines[0][2].split("\n", 1)[1] + "\n"
        self.assertTrue(desc.startswith("hs-descriptor 3\n"), desc[:200])
        target = self.net.relays[-1]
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

        self.assertEqual(c.command("DEL_ONION " + address).raw(), "250 OK\r\n")
        statuses = self.net.shut_down()
        self.assertEqual(statuses, [0] * len(statuses))
        for d in self.net.daemons():
            self.assertNotIn("Bug:", d.output)


if __name__ == "__main__":
    unittest.main()
