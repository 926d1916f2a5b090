"""The cell scheduler as the real daemon chooses it from Schedulers, for a
client and a relay alike."""

import os
import signal
import unittest

from zubproc import READY, Daemon, DaemonCase, free_port

TIMEOUT = 60
UNABLE = ("Zub was unable to select a scheduler type. Please make sure Schedulers is "
          "correctly configured with what Zub does support.")


class SchedulerCase(DaemonCase):
    prefix = "zub-sched-"

    def roles(self):
        """The configurations each case runs under: a client, and a relay on a
        loopback ORPort."""
        return {
            "client": ["SocksPort", "0"],
            "relay": ["SocksPort", "0", "ORPort", "127.0.0.1:%d" % free_port(),
                      "AssumeReachable", "1"],
        }

    def start(self, name, *args):
        d = Daemon(os.path.join(self.tmp, "data-" + name), *args, env=self.env, cwd=self.tmp,
                   socks_port=None)
        self.daemons.append(d)
        return d

    def test_kist_alone_cannot_be_chosen(self):
        for name, role in self.roles().items():
            with self.subTest(role=name):
                d = self.start(name, *role, "Schedulers", "KIST")
                self.assertEqual(d.wait(TIMEOUT), 1, d.output)
                self.assertIn(UNABLE, d.output)

    def test_vanilla_is_enabled(self):
        for name, role in self.roles().items():
            with self.subTest(role=name):
                d = self.start(name, *role, "Schedulers", "Vanilla", "Log", "info stdout")
                self.assertTrue(d.wait_for("[info] ", TIMEOUT), d.output)
                self.assertTrue(d.wait_for("Scheduler type Vanilla has been enabled.", TIMEOUT),
                                d.output)
                # A relay may stop later for want of its keys; the choice was
                # made before.
                if d.wait_for(READY, TIMEOUT):
                    d.signal(signal.SIGTERM)
                    self.assertEqual(d.wait(TIMEOUT), 0, d.output)
                else:
                    self.assertEqual(name, "relay", d.output)
                    self.assertIsNotNone(d.wait(TIMEOUT), d.output)
                self.assertNotIn(UNABLE, d.output)

    def test_default_list_falls_through_to_vanilla(self):
        d = self.start("default", "SocksPort", "0", "Log", "info stdout")
        self.assertTrue(d.wait_for("Scheduler type Vanilla has been enabled.", TIMEOUT),
                        d.output)
        self.assertTrue(d.wait_for(READY, TIMEOUT), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(TIMEOUT), 0, d.output)


if __name__ == "__main__":
    unittest.main()
