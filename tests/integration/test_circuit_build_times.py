"""The circuit build-time history as the real daemon keeps it in its state
file: loaded at start, written back the same at shutdown, and a damaged
section moved aside with the rest of the state while the daemon runs on."""

import os
import signal
import unittest

from zubproc import READY, Daemon, DaemonCase

SECTION = ["TotalBuildTimes 160",
           "CircuitBuildAbandonedCount 12",
           "CircuitBuildTimeBin 1025 40",
           "CircuitBuildTimeBin 1475 60",
           "CircuitBuildTimeBin 2025 30",
           "CircuitBuildTimeBin 3525 15",
           "CircuitBuildTimeBin 9025 3"]
KEYS = ("TotalBuildTimes ", "CircuitBuildAbandonedCount ", "CircuitBuildTimeBin ")


class BuildTimeState(DaemonCase):
    prefix = "zub-cbt-"

    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data, 0o700)
        self.state = os.path.join(self.data, "state")

    def start(self, state_lines):
        with open(self.state, "w") as f:
            f.write("\n".join(state_lines) + "\n")
        d = self.daemon = Daemon(self.data, "DisableNetwork", "1", "Log", "info stdout",
                                 "-f", os.path.join(self.tmp, "missing"),
                                 "--ignore-missing-zubrc", env=self.env, cwd=self.tmp)
        return d

    def stop(self, d):
        self.assertTrue(d.wait_for(READY), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0, d.output)
        with open(self.state) as f:
            return [l for l in f.read().split("\n") if l.startswith(KEYS)]

    def test_history_is_loaded_and_written_back_at_shutdown(self):
        d = self.start(SECTION)
        self.assertTrue(d.wait_for("Loaded 160/160 values from 5 lines in circuit time histogram"),
                        d.output)
        self.assertIn("Adding 12 timeouts.", d.output)
        self.assertEqual(self.stop(d), SECTION, d.output)

    def test_damaged_section_moves_the_state_aside(self):
        damaged = ["TotalBuildTimes 3", "CircuitBuildAbandonedCount 1",
                   "CircuitBuildTimeBin 25"]
        d = self.start(damaged)
        self.assertTrue(d.wait_for("Moving it aside to"), d.output)
        # The line is logged before the rename; start-up is over once READY shows.
        self.assertTrue(d.wait_for(READY), d.output)
        self.assertIn("Unable to parse circuit build times: Too few arguments to "
                      "CircuitBuildTime", d.output)
        with open(self.state + ".0") as f:
            self.assertEqual(f.read(), "\n".join(damaged) + "\n")
        written = self.stop(d)
        self.assertFalse([l for l in written if l.startswith("CircuitBuildTimeBin")], written)


if __name__ == "__main__":
    unittest.main()
