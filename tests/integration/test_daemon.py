"""The daemon's lifetime: start-up, the data-directory lock against a second
instance, the pid file, clean exits on signals, and the exit at start on a
crypto library without an algorithm the protocol needs."""

import os
import shutil
import signal
import tempfile
import unittest

import zubproc
from zubproc import READY, Daemon, lock_is_held

# The safety timer aborts a shutdown that takes longer than this.
SAFETY = 10


class DaemonCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-daemon-")
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.data = os.path.join(self.tmp, "data")
        self.pidfile = os.path.join(self.tmp, "zub.pid")
        self.started = []

    def tearDown(self):
        for d in self.started:
            d.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *args, data=None, env=None):
        d = Daemon(data or self.data, "PidFile", self.pidfile, "-f",
                   os.path.join(self.tmp, "missing"), "--ignore-missing-zubrc",
                   *args, env=env or self.env, cwd=self.tmp)
        self.started.append(d)
        return d

    def start_ready(self, *args):
        d = self.start(*args)
        self.assertTrue(d.wait_for(READY), d.output)
        return d


class StartAndStop(DaemonCase):
    def test_runs_locked_with_pid_file_until_a_signal(self):
        cases = [
            (signal.SIGTERM, "Catching signal TERM, exiting cleanly."),
            (signal.SIGINT, "Interrupt: exiting cleanly."),
        ]
        for sig, message in cases:
            with self.subTest(sig=sig):
                d = self.start_ready()
                self.assertIn("running on", d.output)
                self.assertIn("Zub can't help you if you use it wrong!", d.output)
                self.assertIsNone(d.proc.poll())
                self.assertTrue(lock_is_held(os.path.join(self.data, "lock")))
                with open(self.pidfile) as f:
                    self.assertEqual(f.read().strip(), str(d.proc.pid))
                d.signal(sig)
                self.assertEqual(d.wait(SAFETY), 0, d.output)
                self.assertIn(message, d.output)
                self.assertFalse(os.path.exists(self.pidfile))
                self.assertFalse(lock_is_held(os.path.join(self.data, "lock")))

    def test_data_directory_that_cannot_be_created(self):
        blocker = os.path.join(self.tmp, "file")
        with open(blocker, "w") as f:
            f.write("not a directory\n")
        d = self.start(data=os.path.join(blocker, "data"))
        self.assertEqual(d.wait(SAFETY), 1, d.output)
        self.assertIn("Reading config failed--see warnings above.", d.output)
        self.assertFalse(os.path.exists(self.pidfile))


class MissingAlgorithms(DaemonCase):
    def test_exits_at_start_naming_what_the_library_lacks(self):
        if not zubproc.LACKS_PRELOAD:
            self.skipTest("no library to take algorithms away was given (ZUB_LACKS_PRELOAD)")
        # (what the library lacks, by the name the code fetches it with; as
        # the error names it)
        cases = [("AES-128-CTR", "AES-128-CTR"), ("SHA1", "SHA-1"), ("SHA256", "SHA-256"),
                 ("RSA", "RSA"), ("DH", "DH")]
        for lacking, named in cases:
            with self.subTest(lacking):
                d = self.start(env=zubproc.lacking(self.env, lacking))
                self.assertEqual(d.wait(SAFETY), 1, d.output)
                self.assertIn("The crypto libraries lack %s, which Zub cannot do without. "
                              "Exiting." % named, d.output)
                self.assertEqual(d.output.count("[err]"), 1, d.output)
                self.assertNotIn("Bug:", d.output)
                self.assertFalse(os.path.exists(self.pidfile))
        # Without the DHE suites it starts as usual.
        d = self.start(env=zubproc.without_dhe(self.env))
        self.assertTrue(d.wait_for(READY), d.output)
        self.assertNotIn("lack", d.output)


class SecondInstance(DaemonCase):
    WAITING = ("It looks like another Zub process is running with the same data "
               "directory.  Waiting 5 seconds to see if it goes away.")

    def test_gives_up_while_the_first_runs_on(self):
        first = self.start_ready()
        os.unlink(self.pidfile)
        second = self.start()
        self.assertEqual(second.wait(SAFETY + 5), 1, second.output)
        self.assertIn(self.WAITING, second.output)
        self.assertIn("No, it's still there.  Exiting.", second.output)
        self.assertFalse(os.path.exists(self.pidfile))
        self.assertIsNone(first.proc.poll())
        self.assertTrue(lock_is_held(os.path.join(self.data, "lock")))

    def test_takes_the_lock_when_the_first_stops_in_time(self):
        first = self.start_ready()
        second = self.start()
        self.assertTrue(second.wait_for(self.WAITING), second.output)
        first.signal(signal.SIGTERM)
        self.assertEqual(first.wait(SAFETY), 0, first.output)
        self.assertTrue(second.wait_for(READY), second.output)
        self.assertNotIn("No, it's still there.", second.output)
        with open(self.pidfile) as f:
            self.assertEqual(f.read().strip(), str(second.proc.pid))
        second.signal(signal.SIGTERM)
        self.assertEqual(second.wait(SAFETY), 0, second.output)


if __name__ == "__main__":
    unittest.main()
