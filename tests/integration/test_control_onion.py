"""Onion services a controller adds to the real daemon: generated and given
keys, the service's life with its controller or detached, DEL_ONION from
this and other controllers, the refusals of ADD_ONION in their order, and
the checks of HSFETCH and +HSPOST."""

import base64
import os
import re
import time

from controller import ControlCase

ADDR = re.compile(r"^[a-z2-7]{56}$")


def onions(c, which):
    r = c.command("GETINFO onions/" + which)
    assert r.ok, r
    text = r.lines[0][2].split("=", 1)[1]
    return [l for l in text.replace("\r", "").split("\n") if l]


class ControlOnionCase(ControlCase):
    prefix = "zub-ctlonion-"

    def add(self, c, args):
        """ADD_ONION `args`: (service ID, "type:key" or None) of a 250."""
        r = c.command("ADD_ONION " + args)
        self.assertTrue(r.ok, r)
        found = dict(l[2].split("=", 1) for l in r.lines[:-1])
        self.assertTrue(ADDR.match(found["ServiceID"]), r)
        return found["ServiceID"], found.get("PrivateKey")

    def test_services_live_with_their_controller_or_detached(self):
        d = self.start_controlled("DisableNetwork", "1")
        c = self.login(d)
        sid, key = self.add(c, "NEW:ED25519-V3 Port=80,127.0.0.1:8080")
        kind, blob = key.split(":", 1)
        self.assertEqual(kind, "ED25519-V3")
        self.assertEqual(len(blob), 88)
        self.assertEqual(len(base64.b64decode(blob)), 64)
        # The best keys are the current generation's.
        best, best_key = self.add(c, "NEW:BEST Port=81")
        self.assertTrue(best_key.startswith("ED25519-V3:"), best_key)
        self.assertEqual(onions(c, "current"), [sid, best])

        other = self.login(d)
        self.assertEqual(other.command("DEL_ONION " + sid).raw(),
                         "552 Unknown Onion Service id\r\n")
        self.assertEqual(c.command("DEL_ONION " + sid).raw(), "250 OK\r\n")
        # The returned key gives the same service again, here detached.
        self.assertEqual(self.add(other, "%s Port=80 Flags=Detach,DiscardPK" % key), (sid, None))
        self.assertEqual(onions(other, "detached"), [sid])
        self.assertEqual(onions(other, "current"), [])

        # Closing a controller removes its own services; detached ones stay.
        c.close()
        third = self.login(d)
        self.assertEqual(onions(third, "detached"), [sid])
        # The closed controller's service goes (once its end of file is
        # read): its key is free again.
        deadline = time.monotonic() + 30
        while True:
            r = third.command("ADD_ONION %s Port=81 Flags=DiscardPK" % best_key)
            if r.ok or time.monotonic() > deadline:
                break
            self.assertEqual(r.raw(), "550 Onion address collision\r\n")
            time.sleep(0.1)
        self.assertEqual(r.raw(), "250-ServiceID=%s\r\n250 OK\r\n" % best)
        self.assertEqual(third.command("DEL_ONION " + sid).raw(), "250 OK\r\n")
        self.assertEqual(onions(third, "detached"), [])
        self.assertNotIn("Bug:", d.output)

    def test_refusals(self):
        d = self.start_controlled("DisableNetwork", "1")
        c = self.login(d)
        short_key = base64.b64encode(os.urandom(63)).decode()
        cases = [
            ("garbage Flags=Detach", "512 Missing 'Port' argument"),
            ("NEW:ED25519-V3 Port=80,127.0.0.1:99999", "512 Invalid VIRTPORT/TARGET"),
            ("NEW:ED25519-V3 Port=80 MaxStreams=65536", "512 Invalid MaxStreams"),
            ("NEW:ED25519-V3 Port=80 Flags=", "512 Invalid 'Flags' argument"),
            ("NEW:ED25519-V3 Port=80 Flags=Detach,Nope", "512 Invalid 'Flags' argument: \"Nope\""),
            ("NEW:ED25519-V3 Port=80 ClientAuth=a:b:c", "512 Invalid ClientAuth syntax"),
            ("NEW:ED25519-V3 Port=80 ClientAuth=no/slash", "512 Invalid name in ClientAuth"),
            ("NEW:ED25519-V3 Port=80 ClientAuth=bob:tooshort",
             "512 Authorization cookie has wrong length."),
            ("NEW:ED25519-V3 Port=80 ClientAuth=bob ClientAuth=bob",
             "512 Duplicate name in ClientAuth"),
            ("NEW:ED25519-V3 Port=80 Flags=BasicAuth", "512 No auth clients specified"),
            ("NEW:ED25519-V3 Port=80 Flags=BasicAuth ClientAuth=bob",
             "513 ClientAuth not supported"),
            ("NEW:BEST Port=80 Flags=BasicAuth ClientAuth=bob", "513 ClientAuth not supported"),
            ("NEW:ED25519-V3 Port=80 Flags=NonAnonymous",
             "512 Zub is in anonymous hidden service mode"),
            ("NEW:X448 Port=80", "513 Invalid key type"),
            ("ED25519-V3:%s Port=80" % short_key, "512 Failed to decode ED25519-V3 key"),
        ]
        for args, reply in cases:
            with self.subTest(args):
                self.assertEqual(c.command("ADD_ONION " + args).raw(), reply + "\r\n")
        self.assertEqual(onions(c, "current"), [])
        for command, reply in (
                ("DEL_ONION nosuchservice", "512 Malformed Onion Service id"),
                ("HSFETCH v2-" + "a" * 32, "512 SERVER= option is required"),
                ("HSFETCH abcdefghijklmnop SERVER=" + "C" * 40,
                 '552 Server "%s" not found' % ("C" * 40))):
            with self.subTest(command):
                self.assertEqual(c.command(command).raw(), reply + "\r\n")
        c.send("+HSPOST HSADDRESS=%s\r\nhs-descriptor 3\r\n.\r\n" % ("a" * 56))
        self.assertEqual(c.read_reply().raw(), "512 Malformed onion address\r\n")
        self.assertNotIn("Bug:", d.output)

    def test_non_anonymous_mode_asks_for_the_flag(self):
        d = self.start_controlled("DisableNetwork", "1", "HiddenServiceSingleHopMode", "1",
                                  "HiddenServiceNonAnonymousMode", "1", "SocksPort", "0")
        c = self.login(d)
        self.assertEqual(c.command("ADD_ONION NEW:ED25519-V3 Port=80").raw(),
                         "512 Zub is in non-anonymous hidden service mode\r\n")
        self.add(c, "NEW:ED25519-V3 Port=80 Flags=NonAnonymous,DiscardPK")


if __name__ == "__main__":
    import unittest
    unittest.main()
