"""A real directory authority of the test network: its start-up (its own
fingerprint approved, its own descriptor offered to its directory, the
key-pinning journal loaded and opened), the approved-routers list and its
reload, the statistics dump and the stability file it leaves at exit; and
descriptors uploaded to it over HTTP: what it answers, the pins it keeps
across a SIGKILL, and the reachability tests of relays that publish to it."""

import base64
import http.client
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
ACCEPTED = "Descriptor accepted"
KEYPAIR = ("Looks like your keypair has changed? This authority previously recorded a different "
           "RSA identity for this Ed25519 identity (or vice versa.) Did you replace or copy some "
           "of your key files, but not the others? You should either restore the expected "
           "keypair, or delete your keys and restart Zub to start your relay with a new "
           "identity.")
TOO_FAR_AHEAD = ("Rejected: Your clock is set too far in the future, or your timezone is not "
                 "correct.")
EXPIRED = ("Rejected: Server is expired, or your clock is too far in the past, or your timezone "
           "is not correct.")
KNOWN_BUG = "Zub version contains a known bug. Please upgrade!"
# What an upload the authority already has, or an empty one, is answered.
NOT_NEW = (200, None)
NO_SERVER = "the authority's DirPort does not answer uploads (no directory server)"


def read(path):
    with open(path) as f:
        return f.read()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def post(address, port, body, timeout=10):
    """POSTs `body` to "/zub/" at address:port; (status, reason, whether
    the answer says "X-Descriptor-Not-New: Yes"), or None when no answer
    came."""
    conn = http.client.HTTPConnection(address, port, timeout=timeout)
    try:
        conn.request("POST", "/zub/", body=body)
        r = conn.getresponse()
        r.read()
        return r.status, r.reason, r.getheader("X-Descriptor-Not-New") == "Yes"
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


def pins_of(journal):
    """The (fingerprint, Ed25519 identity) pairs of a journal's pin lines,
    each checked to be one whole line of two unpadded Base64 halves."""
    pins = []
    for line in read(journal).split("\n")[:-1]:
        if not line or line.startswith("@"):
            continue
        rsa, ed = line.split(" ")
        assert len(line) == 71 and len(rsa) == 27 and len(ed) == 43, line
        pins.append((base64.b64decode(rsa + "=").hex().upper(),
                     base64.b64encode(base64.b64decode(ed + "=")).decode().rstrip("=")))
    return pins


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


class Uploads(AuthorityCase):
    """Descriptors posted to the authority's DirPort, built by the seed
    tool and signed now."""

    def setUp(self):
        super().setUp()
        self.start()
        self.assertTrue(self.auth.daemon.wait_for(STARTED))
        self.uploads = 0
        # The empty upload: nothing to admit, nothing new.
        answer = post(self.auth.address, self.auth.dir_port, b"", timeout=5)
        if answer is None:
            self.skipTest(NO_SERVER)
        self.assertEqual((answer[0], answer[2]), (200, True))

    def upload(self, *documents):
        """Builds one upload of the documents (each the seed tool's options:
        a relay's descriptor, changed as they say) and posts it: (status,
        reason, or None when not new) and the (fingerprint, Ed25519
        identity) of each document."""
        self.uploads += 1
        name = "upload%d" % self.uploads
        pins = []
        for i, options in enumerate(documents):
            fp, ed, _ = seed("upload", self.tmp, file=name, append=int(i > 0), **options).split()
            pins.append((fp, ed))
        with open(os.path.join(self.tmp, name), "rb") as f:
            body = f.read()
        answer = post(self.auth.address, self.auth.dir_port, body)
        self.assertIsNotNone(answer, "no answer to an upload")
        status, reason, not_new = answer
        return (status, None if not_new else reason), pins

    def test_answers_and_pins_survive_a_kill(self):
        # Each row on a relay of its own; `before` is posted first and must
        # be admitted. The authority's clock is read once a second and may
        # lag the seed tool's, so every time limit is approached to within
        # a minute (the unit tests take each one exactly).
        cases = [
            ("a good descriptor", None, dict(relay=0), (200, ACCEPTED)),
            ("20000 bytes", None, dict(relay=1, size=20000), (200, ACCEPTED)),
            ("20001 bytes", None, dict(relay=2, size=20001),
             (400, "Router descriptor was too large.")),
            ("published a minute less than 12 hours ahead", None,
             dict(relay=3, published=43140), (200, ACCEPTED)),
            ("published a minute too far ahead", None, dict(relay=4, published=43260),
             (400, TOO_FAR_AHEAD)),
            ("published a minute less than a day ago", None, dict(relay=5, published=-86340),
             (200, ACCEPTED)),
            ("published a minute more than a day ago", None, dict(relay=6, published=-86460),
             (400, EXPIRED)),
            ("platform 0.2.9.4-alpha", None, dict(relay=7, platform="0.2.9.4-alpha"),
             (400, KNOWN_BUG)),
            ("platform 0.2.9.5-alpha", None, dict(relay=8, platform="0.2.9.5-alpha"),
             (200, ACCEPTED)),
            ("no ntor key", None, dict(relay=9, ntor=0),
             (400, "Missing ntor curve25519 onion key. Please upgrade!")),
            ("a cosmetic change", dict(relay=10), dict(relay=10, published=-540, uptime=3660),
             NOT_NEW),
            ("the same RSA identity with another Ed25519 key",
             dict(relay=11, published=-10800), dict(relay=11, ed_relay=12, uptime=0),
             (400, KEYPAIR)),
            ("the Ed25519 key dropped", dict(relay=13, published=-10800),
             dict(relay=13, ed25519=0, uptime=0), (400, KEYPAIR)),
            ("an extra-info without its descriptor", None, dict(relay=14, extra_info="only"),
             (400, "No corresponding router descriptor for extra-info descriptor")),
            ("a descriptor with its extra-info", None, dict(relay=15, extra_info=1),
             (200, ACCEPTED)),
        ]
        # Keys are pinned once the size, the cosmetic and the key checks
        # pass: a descriptor then refused for its time or version is pinned.
        pinned_anyway = {TOO_FAR_AHEAD, EXPIRED, KNOWN_BUG}
        pinned = []
        for name, before, options, expected in cases:
            with self.subTest(name):
                if before is not None:
                    answer, pins = self.upload(before)
                    self.assertEqual(answer, (200, ACCEPTED))
                    pinned += pins
                answer, pins = self.upload(options)
                self.assertEqual(answer, expected)
                if answer == (200, ACCEPTED) or answer[1] in pinned_anyway:
                    pinned += pins
        # One good and one oversized: the worse answer, the good one kept.
        answer, pins = self.upload(dict(relay=16), dict(relay=17, size=20001))
        self.assertEqual(answer, (400, "Router descriptor was too large."))
        pinned.append(pins[0])

        # One whole line per new pin, behind the journal's opening, 0600.
        journal = self.path("key-pinning-journal")
        self.assertEqual(mode(journal), 0o600)
        lines = read(journal).split("\n")
        self.assertEqual(lines[0], "")
        self.assertRegex(lines[1], OPENED_AT)
        self.assertEqual(sorted(pins_of(journal)), sorted(pinned))

        # Killed at once, it still knows every pin: the changed key is
        # refused after the restart.
        self.auth.daemon.proc.kill()
        self.auth.daemon.wait(30)
        d = self.start()
        self.assertTrue(d.wait_for(STARTED))
        self.assertIn("Loaded %d entries from keypin journal. Found 0 corrupt lines" %
                      len(pinned), d.output)
        changed = dict(relay=11, ed_relay=12, uptime=0)
        self.assertEqual(self.upload(changed)[0], (400, KEYPAIR))
        self.assertEqual(self.stop(), 0)

        # Without key pinning the changed key is admitted and pinned.
        self.start("AuthDirPinKeys", "0")
        answer, pins = self.upload(changed)
        self.assertEqual(answer[0], 200)
        self.assertEqual(pins_of(journal)[-1], pins[0])


class Reachability(zubproc.DaemonCase):
    """Relays that publish to the authority are tested at once, and the
    stability file it leaves holds their runs."""

    def setUp(self):
        super().setUp()
        self.net = TestNetwork(self.tmp, self.env, relays=2, authorities=1)

    def tearDown(self):
        self.net.stop()
        super().tearDown()

    def test_published_relays_are_found_reachable(self):
        auth = self.net.authorities[0]
        self.net.start_authorities()
        if post(auth.address, auth.dir_port, b"", timeout=5) is None:
            self.skipTest(NO_SERVER)
        self.net.start()
        d = auth.daemon
        for r in self.net.relays:
            added = "Added descriptor from '%s' (source: " % r.nickname
            yay = "~%s at %s to be reachable at %s:%d. Yay." % (r.nickname, r.address,
                                                                 r.address, r.or_port)
            self.assertTrue(d.wait_for(yay, 60), d.output[-3000:])
            self.assertLess(d.output.index(added), d.output.index(yay))
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0)
        path = os.path.join(auth.data, "router-stability")
        self.assertEqual(mode(path), 0o600)
        text = read(path)
        self.assertTrue(text.startswith("format 2\n"), text)
        for r in self.net.relays:
            self.assertRegex(text, r"R %s\n\+MTBF \d+ [0-9.]+ S=\d{4}-\d\d-\d\d "
                                   r"\d\d:\d\d:\d\d\n" % r.fingerprint)


if __name__ == "__main__":
    unittest.main()
