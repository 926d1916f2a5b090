"""Entry guards in the real daemon, with the network disabled, from a data
directory seeded with a live consensus and its microdescriptors: the sample
chosen at start, what the state file keeps of it across restarts, the
context EntryNodes calls for, and hand-edited Guard lines."""

import base64
import os
import re
import signal
import stat
import tempfile
import unittest

from zubproc import DaemonCase, READY, Daemon, seed

RELAYS = 40
FLAGS = "Exit Fast Guard Running Stable V2Dir Valid"
STARTED = 'Starting with guard context "%s"'


class Guards(DaemonCase):
    prefix = "zub-guards-"

    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data, 0o700)
        seed("certs", self.data)
        consensus = os.path.join(self.data, "cached-microdesc-consensus")
        seed("consensus", self.data, flavor="microdesc", relays=RELAYS, flags=FLAGS)
        seed("microdescs", self.data, relays=RELAYS)
        with open(consensus) as f:
            text = f.read()
        self.ids = {}
        for m in re.finditer(r"^r (\S+) (\S+) ", text, re.M):
            raw = base64.b64decode(m.group(2) + "=")
            self.ids[raw.hex().upper()] = m.group(1)
        self.assertEqual(len(self.ids), RELAYS)
        self.authorities = seed("dirauthority", self.data)
        self.state = os.path.join(self.data, "state")

    def run_daemon(self, extra="", wait_for=None, hup_with=None):
        """Runs the daemon until it has started (and, with `hup_with`, has
        reloaded that configuration), stops it with SIGTERM and returns its
        output and the Guard lines of its state file."""
        zubrc = os.path.join(self.tmp, "zubrc")
        with open(zubrc, "w") as f:
            f.write(self.authorities + "DisableNetwork 1\nLog info stdout\n" + extra)
        d = self.daemon = Daemon(self.data, "-f", zubrc, env=self.env, cwd=self.tmp)
        self.assertTrue(d.wait_for(READY), d.output)
        if wait_for:
            self.assertTrue(d.wait_for(wait_for), d.output)
        if hup_with is not None:
            with open(zubrc, "w") as f:
                f.write(self.authorities + "DisableNetwork 1\nLog info stdout\n" + hup_with)
            d.signal(signal.SIGHUP)
            self.assertTrue(d.wait_for("Received reload signal (hup). Reloading config"),
                            d.output)
            self.assertTrue(d.wait_for("Read configuration file"), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0, d.output)
        return d.output, self.guard_lines()

    def guard_lines(self):
        with open(self.state) as f:
            return [l[len("Guard "):].rstrip("\n") for l in f if l.startswith("Guard ")]

    def fields(self, line):
        return [w.split("=", 1) for w in line.split(" ")]

    def test_sample_survives_restarts(self):
        out, lines = self.run_daemon(wait_for=STARTED % "default")
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o600)
        self.assertEqual(len(lines), 20, out)
        order = ["in", "rsa_id", "nickname", "sampled_on", "sampled_by", "listed"]
        ids = set()
        for line in lines:
            keys = [k for k, _ in self.fields(line)]
            self.assertEqual(keys, order, line)
            values = dict(self.fields(line))
            self.assertEqual(values["in"], "default")
            self.assertEqual(self.ids.get(values["rsa_id"]), values["nickname"], line)
            self.assertEqual(values["listed"], "1")
            ids.add(values["rsa_id"])
        self.assertEqual(len(ids), 20)
        # Nothing is sampled again: the same lines in the same order.
        out, again = self.run_daemon(wait_for=STARTED % "default")
        self.assertEqual(again, lines, out)
        self.assertNotIn("to the entry guard sample set.", out)

    def test_entry_nodes_restrict_then_switch_back(self):
        names = sorted(self.ids.values())[:5]
        out, lines = self.run_daemon("EntryNodes %s\n" % ",".join(names),
                                     wait_for=STARTED % "restricted")
        restricted = [dict(self.fields(l)) for l in lines if l.startswith("in=restricted ")]
        self.assertEqual(sorted(g["nickname"] for g in restricted), names, out)
        out, lines = self.run_daemon("EntryNodes %s\n" % ",".join(names),
                                     wait_for=STARTED % "restricted", hup_with="")
        self.assertIn('Switching to guard context "default" (was using "restricted")', out)
        contexts = [dict(self.fields(l))["in"] for l in lines]
        self.assertEqual(contexts.count("restricted"), 5, lines)
        self.assertGreaterEqual(contexts.count("default"), 20, lines)

    def state_with(self, *guards):
        with open(self.state, "w") as f:
            f.write("# Zub state file\n")
            for g in guards:
                f.write("Guard " + g + "\n")
            f.write("LastWritten 2026-01-01 00:00:00\n")

    def test_hand_edited_lines_are_written_back_in_order(self):
        rid = sorted(self.ids)[0]
        self.state_with("nickname=%s  listed=1 rsa_id=%s in=default frobs=7 bare listed=0 "
                        "sampled_on=2026-12-01T00:00:00 unlisted_since=soon pb_timeouts=x\x01"
                        % (self.ids[rid], rid))
        out, lines = self.run_daemon(wait_for=STARTED % "default")
        self.assertEqual(lines[0], "in=default rsa_id=%s nickname=%s sampled_on=2026-12-01T00:00:00"
                         " listed=1 frobs=7 bare listed=0" % (rid, self.ids[rid]), out)
        self.assertIn("Unable to parse unlisted_since \"soon\" from guard", out)
        self.assertIn("Guard has invalid pb_timeouts \"x\\001\"", out)

    def test_bad_lines_set_the_file_aside(self):
        for bad in ["in=default nickname=x", "in=legacy rsa_id=%s" % sorted(self.ids)[0]]:
            with self.subTest(line=bad):
                for name in os.listdir(self.data):
                    if name.startswith("state"):
                        os.unlink(os.path.join(self.data, name))
                self.state_with(bad)
                out, lines = self.run_daemon(wait_for=STARTED % "default")
                self.assertIn("Moving it aside to", out)
                aside = [n for n in os.listdir(self.data) if n.startswith("state.")]
                self.assertEqual(len(aside), 1, out)
                with open(os.path.join(self.data, aside[0])) as f:
                    self.assertIn("Guard " + bad + "\n", f.read())
                self.assertEqual(len(lines), 20, out)


if __name__ == "__main__":
    unittest.main()
