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

    def test_each_list_enables_its_first_usable_entry(self):
        # With no consensus the KIST run interval is its default, so KIST
        # (kernel-informed on this system) leads the default list.
        cases = [(["Schedulers", "Vanilla"], "Vanilla"), (["Schedulers", "KIST"], "KIST"),
                 (["Schedulers", "KISTLite,Vanilla"], "KISTLite"), ([], "KIST")]
        for name, role in self.roles().items():
            for args, enabled in cases:
                with self.subTest(role=name, enabled=enabled):
                    d = self.start("%s-%s-%d" % (name, enabled, len(args)), *role, *args,
                                   "Log", "info stdout")
                    self.assertTrue(d.wait_for("Scheduler type %s has been enabled." % enabled,
                                               TIMEOUT), d.output)
                    # A relay may stop later for want of its keys; the choice
                    # was made before.
                    if d.wait_for(READY, TIMEOUT):
                        d.signal(signal.SIGTERM)
                        self.assertEqual(d.wait(TIMEOUT), 0, d.output)
                    else:
                        self.assertEqual(name, "relay", d.output)
                        self.assertIsNotNone(d.wait(TIMEOUT), d.output)
                    self.assertNotIn(UNABLE, d.output)


if __name__ == "__main__":
    unittest.main()
