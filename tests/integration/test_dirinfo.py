"""Directory information at start-up: with the network disabled the daemon
says once that it delays directory fetches, and keeps running; from a data
directory seeded with a microdesc consensus, its certificates and some of its
microdescriptors, it says whether those are enough to build circuits."""

import os
import shutil
import signal
import tempfile
import unittest

from zubproc import READY, Daemon, seed

DELAY = "Delaying directory fetches: DisableNetwork is set."


class DisabledNetwork(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-dirinfo-")
        self.env = {"HOME": self.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_delay_notice_given_once(self):
        d = self.daemon = Daemon(os.path.join(self.tmp, "data"), "DisableNetwork", "1",
                                 "-f", os.path.join(self.tmp, "missing"),
                                 "--ignore-missing-zubrc", env=self.env, cwd=self.tmp)
        self.assertTrue(d.wait_for(DELAY), d.output)
        # A reload applies the options again and asks once more; the notice
        # stays single while the delay lasts.
        self.assertTrue(d.wait_for(READY), d.output)
        d.signal(signal.SIGHUP)
        self.assertTrue(d.wait_for("Received reload signal (hup). Reloading config"), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0, d.output)
        self.assertEqual(d.output.count(DELAY), 1, d.output)


NOT_ENOUGH = ("I learned some more directory information, but not enough to build a circuit: "
              "We need more microdescriptors: ")
ENOUGH = "We now have enough directory information to build circuits."


class SeededMicrodescriptors(unittest.TestCase):
    """Twenty relays, all guards and exits; the network stays enabled (the
    directory fetches it would start go nowhere yet), since a disabled one
    answers "DisableNetwork is set." before any descriptor is counted."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-seeded-md-")
        self.env = {"HOME": self.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_with(self, fraction, expected):
        data = os.path.join(self.tmp, "data")
        os.mkdir(data, 0o700)
        seed("certs", data)
        seed("consensus", data, flavor="microdesc", relays=20)
        seed("microdescs", data, relays=20, fraction=fraction)
        zubrc = os.path.join(self.tmp, "zubrc")
        with open(zubrc, "w") as f:
            f.write(seed("dirauthority", data))
            f.write("Log info stdout\n")
        d = self.daemon = Daemon(data, "-f", zubrc, env=self.env, cwd=self.tmp)
        self.assertTrue(d.wait_for(expected), d.output)
        self.assertTrue(d.wait_for(READY), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0, d.output)
        return d.output

    def test_half_the_microdescriptors_are_not_enough(self):
        out = self.run_with(0.5, NOT_ENOUGH)
        self.assertIn(NOT_ENOUGH + "we have 10/20, and can only build ", out)
        self.assertNotIn(ENOUGH, out)

    def test_all_the_microdescriptors_are_enough(self):
        out = self.run_with(1, ENOUGH)
        self.assertNotIn(NOT_ENOUGH, out)


if __name__ == "__main__":
    unittest.main()
