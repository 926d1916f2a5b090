"""A real directory authority of the test network: its start-up (its own
fingerprint approved, its own descriptor offered to its directory, the
key-pinning journal loaded and opened), the approved-routers list and its
reload, the statistics dump and the stability file it leaves at exit."""

import os
import re
import signal
import stat
import unittest

import zubproc
from testnet import TestNetwork
from zubproc import seed

REJECTED = ("Fingerprint is marked rejected -- if you think this is a mistake please set a "
            "valid email address in ContactInfo and send an email to "
            "bad-relays@authority.example.org mentioning your fingerprint(s)?")
DUMP = "--------------- Dumping history information:"
# Logged once the key-pinning journal is open and the caches are read.
STARTED = "Reloaded microdescriptor cache."
OPENED_AT = re.compile(r"^@opened-at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def read(path):
    with open(path) as f:
        return f.read()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class AuthorityCase(zubproc.DaemonCase):
    prefix = "zub-authority-"

    def setUp(self):
        super().setUp()
        self.net = TestNetwork(self.tmp, self.env, relays=0, authorities=1)
        self.auth = self.net.authorities[0]

    def tearDown(self):
        self.net.stop()
        super().tearDown()

    def path(self, name):
        return os.path.join(self.auth.data, name)

    def start(self, *extra):
        self.net.start_authorities(per_authority={0: list(extra)})
        return self.auth.daemon

    def stop(self):
        """SIGTERM; the exit status."""
        self.auth.daemon.signal(signal.SIGTERM)
        return self.auth.daemon.wait(30)

    def launch_failing(self, *extra):
        """Starts the authority expecting it to give up; its output."""
        self.net.launch_authority(self.auth, list(extra))
        status = self.auth.daemon.wait(60)
        self.assertIsNotNone(status, "the authority kept running")
        self.assertNotEqual(status, 0)
        return self.auth.daemon.output


class StartUp(AuthorityCase):
    def test_own_descriptor_and_journal(self):
        d = self.start()
        self.assertTrue(d.wait_for(STARTED))
        self.assertIn("Added descriptor from '%s' (source: self): Descriptor accepted." %
                      self.auth.nickname, d.output)
        journal = self.path("key-pinning-journal")
        self.assertEqual(mode(journal), 0o600)
        lines = read(journal).split("\n")
        self.assertEqual(lines[0], "")
        self.assertRegex(lines[1], OPENED_AT)
        self.assertEqual(lines[2:], [""])
        self.assertEqual(self.stop(), 0)

        # What it recorded at exit: no relay was tested yet.
        stability = self.path("router-stability")
        self.assertEqual(mode(stability), 0o600)
        text = read(stability)
        self.assertTrue(text.startswith("format 2\nstored-at "), text)
        self.assertTrue(text.endswith("data\n.\n"), text)

        # A second run reads the journal and appends its own opening.
        d = self.start()
        self.assertTrue(d.wait_for(STARTED))
        self.assertIn("Loaded 0 entries from keypin journal. Found 0 corrupt lines (ignored), 0 "
                      "duplicates (harmless), and 0 conflicts (resolved in favor or more recent "
                      "entry).", d.output)
        lines = read(journal).split("\n")
        self.assertEqual(len(lines), 5)
        self.assertEqual(lines[2], "")
        self.assertRegex(lines[3], OPENED_AT)

    def test_refused_own_descriptor_stops_start_up(self):
        out = self.launch_failing("DirAllowPrivateAddresses", "0")
        self.assertIn("Unable to add own descriptor to directory: Rejected: Address is a "
                      "private address.", out)

    def test_empty_journal_is_no_pins_unreadable_one_stops(self):
        journal = self.path("key-pinning-journal")
        open(journal, "w").close()
        d = self.start()
        self.assertTrue(d.wait_for(STARTED))
        self.assertRegex(read(journal).split("\n")[1], OPENED_AT)
        self.assertEqual(self.stop(), 0)

        os.unlink(journal)
        os.mkdir(journal)
        out = self.launch_failing()
        self.assertIn("Error loading key-pinning journal: ", out)
        self.assertIn("Error opening key-pinning journal: ", out)


class ApprovedRouters(AuthorityCase):
    """The authority holds descriptors of four relays from its cache; its
    approved-routers file judges them at start-up and on every reload."""

    def setUp(self):
        super().setUp()
        # Relays 0-3 in the store, relay 4 cut short in the journal.
        seed("descriptor-store", self.auth.data, store=4, journal=1)
        self.fp = [seed("relay-keys", os.path.join(self.tmp, "keys%d" % i),
                        relay=i).split()[1] for i in range(5)]

    def approve(self, text):
        with open(self.path("approved-routers"), "w") as f:
            f.write(text)

    def reload(self, d):
        """SIGHUP, then SIGUSR1: once the statistics dump that follows has
        been read, so has everything the reload logged."""
        dumps = d.output.count(DUMP)
        d.signal(signal.SIGHUP)
        d.signal(signal.SIGUSR1)
        self.assertTrue(d.wait_for_count(DUMP, dumps + 1), d.output[-3000:])
        return d.output

    def test_statuses_and_reload(self):
        self.approve("# judged at start-up\n"
                     "!ReJeCt %s\n"
                     "!badexit %s\n"
                     "somenick %s\n" % (self.fp[0], self.fp[1], self.fp[3]))
        d = self.start()
        self.assertTrue(d.wait_for(STARTED))

        # Relay 1 is now refused and relay 2 invalid; relay 0, refused when
        # read from the cache, is not held to be judged again.
        self.approve("!reject %s\n!invalid %s\n!invalid %s\n" % (self.fp[1], self.fp[2],
                                                                   self.fp[0]))
        out = self.reload(d)
        self.assertIn("~testrelay1 at 127.0.0.1 is now rejected: " + REJECTED, out)
        self.assertIn("~testrelay2 at 127.0.0.1' is now invalid.", out)
        self.assertNotIn("testrelay0 at 127.0.0.1", out)

        # Gone: the same list again finds nothing to refuse.
        out = self.reload(d)
        self.assertEqual(out.count("Reloading approved fingerprints from"), 3)
        self.assertEqual(out.count("is now rejected"), 1)

        # A malformed file, and then a missing one, keep the list in force.
        self.approve('!reject "%s\n' % self.fp[3])
        out = self.reload(d)
        self.assertIn("Error reloading fingerprints. Continuing with old list.", out)
        os.unlink(self.path("approved-routers"))
        out = self.reload(d)
        self.assertIn("Cannot open fingerprint file", out)
        self.assertNotIn("' is now valid.", out)
        self.assertEqual(out.count("is now rejected"), 1)

        # Relay 1 went down in the stability history when its descriptor
        # went, which started the tracking; never having run, it carries no
        # weight, and the authority's cleaning (first thing in each dump)
        # dropped it again.
        self.assertIn("Router %s is now non-Running; it was previously untracked." % self.fp[1],
                      out)
        self.assertNotIn("[%s]: wmtbf" % self.fp[1], out)
        self.assertEqual(self.stop(), 0)
        text = read(self.path("router-stability"))
        self.assertRegex(text, r"^format 2\nstored-at .*\ntracked-since .*\nlast-downrated .*"
                               r"\ndata\n\.\n$")


if __name__ == "__main__":
    unittest.main()
