"""Cached consensuses at start-up: one that does not parse is warned about,
kept in the unparseable-document dump, and the daemon runs on; one that
requires a client protocol this build lacks ends the process with status 1
while it is valid and signed, and is only discarded when it expired long ago."""

import os
import signal
import tempfile
import unittest

from zubproc import DaemonCase, READY, Daemon, seed

GARBAGE = "network-status-version 3\nvote-status consensus\nthis is not a consensus\n"


class GarbageCachedConsensus(DaemonCase):
    prefix = "zub-cached-ns-"

    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data, 0o700)
        with open(os.path.join(self.data, "cached-consensus"), "w") as f:
            f.write(GARBAGE)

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


DAY = 86400
MISSING = "Link=99"
REQUIRED = ("At least one protocol listed as required in the consensus is not supported by "
            "this version of Zub. You should upgrade. This version of Zub will not work as a "
            "client on the Zub network. The missing protocols are: " + MISSING)
# The flavour a client uses, and the option that makes it use that flavour.
FLAVORS = [("microdesc", []), ("ns", ["UseMicrodescriptors", "0"])]


class RequiredProtocolInCache(DaemonCase):
    """A consensus signed by the configured test authorities, whose
    certificates are cached, requiring the client protocol MISSING."""

    prefix = "zub-required-proto-"

    def start(self, flavor, options, **consensus):
        data = tempfile.mkdtemp(prefix=flavor + "-", dir=self.tmp)
        seed("certs", data)
        seed("consensus", data, **dict(dict(flavor=flavor, required_client_protocols=MISSING),
                                       **consensus))
        zubrc = os.path.join(data + ".zubrc")
        with open(zubrc, "w") as f:
            f.write(seed("dirauthority", data))
            f.write("DisableNetwork 1\nLog info stdout\n")
            f.write("PidFile %s\n" % os.path.join(data, "pid"))
        self.daemon = Daemon(data, "-f", zubrc, *options, env=self.env, cwd=self.tmp)
        return self.daemon, data

    def test_valid_consensus_stops_the_process(self):
        for flavor, options in FLAVORS:
            with self.subTest(flavor=flavor):
                d, data = self.start(flavor, options)
                self.assertEqual(d.wait(30), 1, d.output)
                self.assertIn(REQUIRED, d.output)
                # An orderly stop: cleanup ran, removed the pid file and
                # released the data directory.
                self.assertIn("Unlocking", d.output)
                self.assertFalse(os.path.exists(os.path.join(data, "pid")), d.output)

    def test_consensus_that_would_not_be_installed_lets_the_daemon_run_on(self):
        # The protocol check comes after the expiry test and the signature
        # count: a copy that is not used must not stop every start.
        expired = dict(valid_after=-(5 * DAY + 7200), fresh_until=-(5 * DAY + 3600),
                       valid_until=-(5 * DAY + 60))
        cases = [
            ("expired over five days ago", expired, "Loaded an expired consensus. Discarding."),
            ("signed by one of three", dict(signers=1),
             "Not enough good signatures on networkstatus consensus"),
        ]
        for name, times, expected in cases:
            for flavor, options in FLAVORS:
                with self.subTest(case=name, flavor=flavor):
                    self.runs_on(flavor, options, expected, **times)

    def test_missing_recommended_protocol_is_warned_about(self):
        for flavor, options in FLAVORS:
            with self.subTest(flavor=flavor):
                d = self.runs_on(flavor, options,
                                 "At least one protocol listed as recommended in the consensus "
                                 "is not supported by this version of Zub.",
                                 required_client_protocols="",
                                 recommended_client_protocols=MISSING)
                self.assertIn("The missing protocols are: " + MISSING, d.output)

    def runs_on(self, flavor, options, expected, **consensus):
        d, data = self.start(flavor, options, **consensus)
        self.assertTrue(d.wait_for(expected), d.output)
        self.assertTrue(d.wait_for(READY), d.output)
        self.assertTrue(os.path.exists(os.path.join(data, "pid")), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0, d.output)
        self.assertNotIn("protocol listed as required", d.output)
        self.daemon = None
        return d

if __name__ == "__main__":
    unittest.main()
