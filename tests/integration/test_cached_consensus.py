"""A cached consensus that does not parse: the daemon warns, keeps the text
in the unparseable-document dump, and runs on."""

import os
import shutil
import signal
import tempfile
import unittest

from zubproc import Daemon

GARBAGE = "network-status-version 3\nvote-status consensus\nthis is not a consensus\n"


class GarbageCachedConsensus(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-cached-ns-")
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data, 0o700)
        with open(os.path.join(self.data, "cached-consensus"), "w") as f:
            f.write(GARBAGE)
        self.env = {"HOME": self.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_warned_dumped_and_running(self):
        d = self.daemon = Daemon(self.data, "DisableNetwork", "1",
                                 "-f", os.path.join(self.tmp, "missing"),
                                 "--ignore-missing-zubrc", env=self.env, cwd=self.tmp)
        self.assertTrue(d.wait_for("Couldn't load consensus ns networkstatus from cache"),
                        d.output)
        self.assertIn("Unable to parse networkstatus consensus", d.output)
        dumped = os.listdir(os.path.join(self.data, "unparseable-descs"))
        self.assertEqual(len(dumped), 1, dumped)
        with open(os.path.join(self.data, "unparseable-descs", dumped[0])) as f:
            self.assertEqual(f.read(), GARBAGE)
        # Still running: it answers a signal and exits cleanly.
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0, d.output)


if __name__ == "__main__":
    unittest.main()
