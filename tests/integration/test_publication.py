"""A relay the network does not list yet tests its own ORPort through the
network before it publishes: a testing circuit through two listed relays
ends at its ORPort and it says so, while a relay that advertises an ORPort
nothing listens on never gets that far."""

import unittest

import zubproc
from testnet import TestNetwork
from zubproc import free_port

TIMEOUT = 60
REACHABLE = "Self-testing indicates your ORPort is reachable from the outside. Excellent."


class SelfTests(zubproc.DaemonCase):
    prefix = "zub-publication-"

    def setUp(self):
        super().setUp()
        # Five listed relays, then two new ones on 127.0.0.6 and 127.0.0.7.
        self.net = TestNetwork(self.tmp, self.env, relays=5, new_relays=2)

    def tearDown(self):
        self.net.stop()
        super().tearDown()

    def test_a_new_relay_finds_its_orport_reachable_and_one_behind_a_wall_does_not(self):
        new, walled = self.net.relays[5], self.net.relays[6]
        # The walled relay listens on its own port but advertises another,
        # where nothing listens.
        advertised = free_port()
        self.net.start(per_relay={
            5: ["AssumeReachable", "0"],
            6: ["AssumeReachable", "0",
                "ORPort", "%s:%d NoListen" % (walled.address, advertised),
                "ORPort", "%s:%d NoAdvertise" % (walled.address, walled.or_port)],
        })
        self.assertTrue(new.daemon.wait_for(REACHABLE, TIMEOUT), new.daemon.output)
        self.assertTrue(walled.daemon.wait_for(
            "Testing reachability of my ORPort: %s:%d." % (walled.address, advertised), TIMEOUT),
            walled.daemon.output)
        # Its testing circuits fail at the last hop.
        self.assertTrue(walled.daemon.wait_for(
            "Our testing circuit (to see if your ORPort is reachable) has failed.", TIMEOUT),
            walled.daemon.output)
        self.assertNotIn(REACHABLE, walled.daemon.output)


if __name__ == "__main__":
    unittest.main()
