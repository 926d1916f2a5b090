"""Directory information at start-up: with the network disabled the daemon
says once that it delays directory fetches, and keeps running; from a data
directory seeded with a microdesc consensus, its certificates and some of its
microdescriptors, it says whether those are enough to build circuits."""

import os
import signal
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from zubproc import DaemonCase, READY, Daemon, seed

DELAY = "Delaying directory fetches: DisableNetwork is set."


class DisabledNetwork(DaemonCase):
    prefix = "zub-dirinfo-"

    def test_delay_notice_given_once(self):
        d = self.daemon = Daemon(os.path.join(self.tmp, "data"), "DisableNetwork", "1",
                                 "-f", os.path.join(self.tmp, "missing"),
                                 "--ignore-missing-zubrc", env=self.env, cwd=self.tmp)
        self.assertTrue(d.wait_for(DELAY), d.output)
        # A reload applies the options again and asks once more; the notice
        # stays single while the delay lasts.
        self.assertTrue(d.wait_for(READY), d.output)
        d.signal(signal.SIGHUP)
        self.assertTrue(d.wait_for("Received reload signal (hup). Reloading config"), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0, d.output)
        self.assertEqual(d.output.count(DELAY), 1, d.output)


NOT_ENOUGH = ("I learned some more directory information, but not enough to build a circuit: ")
NEED_MD = NOT_ENOUGH + "We need more microdescriptors: "
ENOUGH = "We now have enough directory information to build circuits."
NO_EXITS = ("The current consensus has no exit nodes. Zub can only build internal paths, such "
            "as paths to onion services.")
DAY = 86400


class SeededMicrodescriptors(DaemonCase):
    """Twenty relays, by default all guards and exits accepting 80 and 443;
    the network stays enabled (the directory fetches it starts go nowhere
    yet), since a disabled one answers "DisableNetwork is set."
    before any descriptor is counted."""

    CASES = [
        # name, consensus options, microdescs options, logged, not logged
        # The missing ones are asked for (of the directory-client stand-in).
        ("half of them", {}, dict(fraction=0.5),
         [NEED_MD + "we have 10/20, and can only build 8% of likely paths. (We have 44% of "
          "guards bw, 44% of midpoint bw, and 44% of exit bw = 8% of path bw.)",
          "Launching 1 request for 10 microdescs, 10 at a time"],
         [ENOUGH, NO_EXITS]),
        ("all of them", {}, {}, [ENOUGH], [NOT_ENOUGH, NO_EXITS]),
        # Without exits the path is guard, middle, middle.
        ("no Exit flag", dict(flags="Fast Guard Running Stable Valid"), {},
         [NO_EXITS, ENOUGH], [NOT_ENOUGH]),
        ("exits refusing every port", dict(policy="reject 1-65535"),
         dict(policy="reject 1-65535"), [NO_EXITS, ENOUGH], [NOT_ENOUGH]),
        ("no Guard flag", dict(flags="Exit Fast Running Stable Valid"), {},
         [NEED_MD + "we have 20/20, and can only build 0% of likely paths. (We have 0% of "
          "guards bw"], [ENOUGH]),
        # Kept from the cache (not five days old) but not reasonably live.
        ("expired two days ago",
         dict(valid_after=-(2 * DAY + 7200), fresh_until=-(2 * DAY + 3600),
              valid_until=-2 * DAY), {},
         [NOT_ENOUGH + "We have no recent usable consensus."], [ENOUGH]),
    ]

    prefix = "zub-seeded-md-"

    def seeded(self, consensus, microdescs):
        """A data directory and its zubrc for one case."""
        data = tempfile.mkdtemp(dir=self.tmp)
        seed("certs", data)
        seed("consensus", data, **dict(dict(flavor="microdesc", relays=20), **consensus))
        seed("microdescs", data, **dict(dict(relays=20), **microdescs))
        zubrc = data + ".zubrc"
        with open(zubrc, "w") as f:
            f.write(seed("dirauthority", data))
            f.write("Log info stdout\n")
        return data, zubrc

    def test_what_counts_toward_enough_directory_information(self):
        # The cases are independent: seed them and run their daemons side
        # by side, then look at each.
        with ThreadPoolExecutor(len(self.CASES)) as pool:
            dirs = list(pool.map(lambda c: self.seeded(c[1], c[2]), self.CASES))
        for data, zubrc in dirs:
            self.daemons.append(Daemon(data, "-f", zubrc, env=self.env, cwd=self.tmp))
        for (name, _, _, logged, absent), d in zip(self.CASES, self.daemons):
            with self.subTest(case=name):
                for line in logged + [READY]:
                    self.assertTrue(d.wait_for(line), d.output)
                d.signal(signal.SIGTERM)
                self.assertEqual(d.wait(30), 0, d.output)
                for line in absent:
                    self.assertNotIn(line, d.output)

if __name__ == "__main__":
    unittest.main()
