"""A cache directory seeded with a descriptor store and a journal whose last
append was cut short: the daemon starts, ends with an empty journal and every
whole descriptor in the store, and holds the same set after a restart."""

import os
import re
import signal
import unittest

from zubproc import DaemonCase, READY, Daemon, seed

# One stored entry: its annotation lines, then the descriptor through the
# end of its signature. A torn last entry has no end and is not matched.
ENTRY = re.compile(r"(?m)^(?:@[^\n]*\n)*router [\s\S]*?\n-----END SIGNATURE-----\n")
REBUILD = "Rebuilding router descriptors cache"


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("ascii")


class TornJournal(DaemonCase):
    prefix = "zub-descstore-"

    def run_daemon(self, data, cache, zubrc):
        """Starts the daemon and stops it once it is in its main loop, which
        it enters only after the start-up reload; its output."""
        d = self.daemon = Daemon(data, "CacheDirectory", cache, "DisableNetwork", "1",
                                 "-f", zubrc, env=self.env, cwd=self.tmp)
        self.assertTrue(d.wait_for(READY), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0, d.output)
        self.daemon = None
        return d.output

    def check(self, n_store, n_journal):
        root = os.path.join(self.tmp, "j%d" % n_journal)
        data, cache = os.path.join(root, "data"), os.path.join(root, "cache")
        os.makedirs(data, 0o700)
        os.makedirs(cache, 0o700)
        seed("descriptor-store", cache, store=n_store, journal=n_journal)
        store_path = os.path.join(cache, "cached-descriptors")
        journal_path = os.path.join(cache, "cached-descriptors.new")
        stored, journal = read(store_path), read(journal_path)
        whole = ENTRY.findall(stored) + ENTRY.findall(journal)
        self.assertEqual(len(whole), n_store + n_journal - 1)
        self.assertFalse(journal.endswith("-----END SIGNATURE-----\n"))
        zubrc = os.path.join(root, "zubrc")
        with open(zubrc, "w") as f:
            f.write("Log info stdout\n")

        out = self.run_daemon(data, cache, zubrc)
        self.assertEqual(os.path.getsize(journal_path), 0, out)
        after = read(store_path)
        self.assertEqual(sorted(ENTRY.findall(after)), sorted(whole), out)
        self.assertEqual("".join(ENTRY.findall(after)), after)
        # Only a journal with a whole entry left needs the store rewritten.
        self.assertEqual(REBUILD in out, n_journal > 1, out)
        self.assertEqual(os.stat(store_path).st_mode & 0o777, 0o600)

        out = self.run_daemon(data, cache, zubrc)
        self.assertIn("%d elements to add" % len(whole), out)
        self.assertNotIn(REBUILD, out)
        self.assertEqual(os.path.getsize(journal_path), 0, out)
        self.assertEqual(read(store_path), after)

    def test_whole_entries_move_into_the_store(self):
        self.check(4, 4)

    def test_a_journal_of_one_torn_entry_is_emptied(self):
        self.check(3, 1)


if __name__ == "__main__":
    unittest.main()
