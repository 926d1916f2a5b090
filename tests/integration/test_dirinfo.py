"""Directory information at start-up: with the network disabled the daemon
says once that it delays directory fetches, and keeps running."""

import os
import shutil
import signal
import tempfile
import unittest

from zubproc import READY, Daemon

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


if __name__ == "__main__":
    unittest.main()
