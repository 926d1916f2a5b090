"""The private loopback network: every relay comes up as the relay the
seeded documents list (its identity, nickname and address), and a client
given the same documents counts them as enough to build circuits; all of
them find their version recommended."""

import os
import signal
import unittest

from testnet import NetworkCase

ENOUGH = "We now have enough directory information to build circuits."


class PrivateNetwork(NetworkCase):
    prefix = "zub-network-"

    def test_relays_are_the_listed_relays_and_a_client_can_use_them(self):
        self.net.start()
        for r in self.net.relays:
            with open(os.path.join(r.data, "fingerprint")) as f:
                self.assertEqual(f.read().split(), [r.nickname, r.fingerprint])
        client = self.net.add_client()
        self.assertTrue(client.wait_for(ENOUGH), client.output)
        for d in self.net.daemons():
            d.signal(signal.SIGTERM)
        for d in self.net.daemons():
            self.assertEqual(d.wait(30), 0, d.output)
            # The documents recommend the version built here.
            self.assertIn("The directory authorities say my version is ok.", d.output)
            self.assertNotIn("Please upgrade!", d.output)

    def test_relays_that_carried_circuits_leave_no_policy_behind_at_shutdown(self):
        # A relay's own exit policy goes with its router data, before the
        # policy map is emptied; the map is then empty, whatever circuits
        # the relay carried.
        self.net.start()
        self.net.add_client(circuit=True)
        self.assertEqual(self.net.shut_down(), [0] * 4)
        for d in self.net.daemons():
            self.assertNotIn("address policies cached at shutdown", d.output)


if __name__ == "__main__":
    unittest.main()
