"""Circuits launched ahead of demand on the private loopback network: a
client no application has used yet builds a circuit for the port it
predicts from start-up; its build time and its guard's path-bias counts
reach the state file at exit, and a restart loads the build time back."""

import os
import re
import signal
import unittest

from testnet import CIRCUIT_OPENED as OPENED, NetworkCase
from zubproc import Daemon

PREDICTED = "Have 0 clean circs (0 internal), need another exit circ."


class PredictiveCircuits(NetworkCase):
    prefix = "zub-launch-"

    def test_a_fresh_client_builds_a_circuit_and_keeps_what_it_learned(self):
        self.net.start()
        client = self.net.add_client(circuit=True)
        self.assertIn(PREDICTED, client.output)
        self.assertLess(client.output.index(PREDICTED), client.output.index(OPENED))
        client.signal(signal.SIGTERM)
        self.assertEqual(client.wait(30), 0, client.output)

        state_path = os.path.join(self.tmp, "client0", "state")
        with open(state_path) as f:
            state = f.read()
        total = re.search(r"^TotalBuildTimes (\d+)$", state, re.M)
        self.assertTrue(total, state)
        self.assertGreaterEqual(int(total.group(1)), 1)
        bins = re.findall(r"^CircuitBuildTimeBin (\d+) (\d+)$", state, re.M)
        self.assertEqual(sum(int(n) for _, n in bins), int(total.group(1)), state)
        # The first hop is a guard that path bias saw build the circuit.
        self.assertRegex(state, r"(?m)^Guard .*pb_circ_successes=[1-9]")

        n = int(total.group(1))
        restarted = Daemon(os.path.join(self.tmp, "client0"), "-f",
                           os.path.join(self.tmp, "client0.zubrc"), env=self.env, cwd=self.tmp,
                           preexec_fn=os.setpgrp)
        self.net.clients.append(restarted)
        line = "Loaded %d/%d values from %d lines in circuit time histogram" % (n, n, len(bins))
        self.assertTrue(restarted.wait_for(line), restarted.output)
        # Past start-up, it builds again.
        self.assertTrue(restarted.wait_for(OPENED), restarted.output)
        restarted.signal(signal.SIGTERM)
        self.assertEqual(restarted.wait(30), 0, restarted.output)


if __name__ == "__main__":
    unittest.main()
