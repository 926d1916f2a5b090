"""A directory authority's shared-random state file "sr-state": whatever
unusable file it finds at start-up, it says why, keeps running on a fresh
state and writes a valid file in its place, readable by itself alone."""

import os
import signal
import stat

import zubproc
from testnet import TestNetwork

HEADER = "# Zub shared random state file last generated on "
# Logged once the state is set up and saved for the next round.
PREPARED = "SR: State prepared for upcoming voting period"


class StateFile(zubproc.DaemonCase):
    prefix = "zub-sr-state-"

    def setUp(self):
        super().setUp()
        self.net = TestNetwork(self.tmp, self.env, relays=0, authorities=1)
        self.auth = self.net.authorities[0]
        self.state = os.path.join(self.auth.data, "sr-state")

    def tearDown(self):
        self.net.stop()
        super().tearDown()

    def check_valid_file(self):
        self.assertEqual(stat.S_IMODE(os.lstat(self.state).st_mode), 0o600)
        self.assertTrue(stat.S_ISREG(os.lstat(self.state).st_mode))
        with open(self.state) as f:
            text = f.read()
        self.assertTrue(text.startswith(HEADER), text)
        for line in ("\nVersion 1\n", "\nValidAfter ", "\nValidUntil "):
            self.assertIn(line, text)
        return text

    def test_unusable_files_give_a_fresh_state(self):
        cases = [
            ("expired", b"Version 1\nValidAfter 2001-01-01 00:00:00\n"
                        b"ValidUntil 2001-01-02 00:00:00\n",
             "SR: Disk state has expired. Ignoring it."),
            ("garbage with NUL bytes", b"Version 1\n\x00\x01\xfe garbage \"\n",
             "is not readable as state lines"),
            ("a link to itself", None, "SR: Unable to read SR state file " + self.state),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                if os.path.lexists(self.state):
                    os.unlink(self.state)
                if text is None:
                    os.symlink(self.state, self.state)
                else:
                    with open(self.state, "wb") as f:
                        f.write(text)
                self.net.start_authorities()
                d = self.auth.daemon
                try:
                    self.assertTrue(d.wait_for(message), d.output[-3000:])
                    self.assertTrue(d.wait_for(PREPARED), d.output[-3000:])
                    self.assertIsNone(d.wait(0), "the authority stopped")
                    self.check_valid_file()
                finally:
                    d.signal(signal.SIGTERM)
                self.assertEqual(d.wait(30), 0)
                # Saved again at exit, and read back at the next start.
                self.check_valid_file()

        self.net.start_authorities()
        d = self.auth.daemon
        self.assertTrue(d.wait_for("SR: State loaded successfully from file " + self.state),
                        d.output[-3000:])
