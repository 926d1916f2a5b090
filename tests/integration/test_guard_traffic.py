"""Entry guards carrying real traffic on the loopback network: the first
circuit confirms its guard, a restart keeps that guard first, and with the
guard's relay killed the next fetch goes through another one within the
circuit build timeout. The killed-guard run repeats, in rounds that ctest
runs side by side, so that a fault of one run in eight shows."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from netservices import HttpServer
from testnet import exit_network
from zubproc import free_port

CURL = shutil.which("curl")
NAME = "www.zub.test"
PAGE = b"guarded page\n"
# The client's circuit build timeout before it has learned one.
BUILD_TIMEOUT = 60
RUNS_PER_ROUND = 5


@unittest.skipUnless(CURL, "curl is not installed")
class GuardTraffic(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-guards-")
        self.env = {"HOME": self.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.web = HttpServer({"/": PAGE})
        self.net = self.dns = None

    def tearDown(self):
        self.stop_network()
        self.web.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_network(self, run):
        # Four relays, so that a three-hop path remains with one of them gone.
        self.data = os.path.join(self.tmp, "run%d" % run)
        os.mkdir(self.data)
        self.net, self.dns = exit_network(self.data, self.env, {NAME: "127.0.0.1"},
                                          ports=(self.web.port,), relays=4)
        self.net.start()
        self.socks = free_port()

    def stop_network(self):
        if self.net:
            self.net.stop()
            self.dns.close()
        self.net = self.dns = None

    def fetch(self, tries=1, timeout=150):
        for _ in range(tries):
            done = subprocess.run([CURL, "-sS", "--fail", "--max-time", str(timeout),
                                   "--socks5-hostname", "127.0.0.1:%d" % self.socks,
                                   "http://%s:%d/" % (NAME, self.web.port)],
                                  capture_output=True, timeout=timeout + 30)
            if done.returncode == 0:
                break
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, PAGE)

    def confirmed_guard(self):
        with open(os.path.join(self.data, "client0", "state")) as f:
            for line in f:
                if line.startswith("Guard ") and " confirmed_idx=0" in line:
                    return re.search(r"\brsa_id=([0-9A-F]{40})\b", line).group(1)
        return None

    def guard_kept_across_a_restart(self):
        """Fetches, restarts the client and fetches again; the client and
        its confirmed guard."""
        client = self.net.add_client(socks_port=str(self.socks), circuit=True)
        self.fetch()
        client.signal(signal.SIGTERM)
        self.assertEqual(client.wait(30), 0, client.output)
        first = self.confirmed_guard()
        self.assertIsNotNone(first, client.output)

        client = self.net.restart_client(0, socks_port=str(self.socks), circuit=True)
        # A path's guard is never its exit, so the first circuit may well
        # take the second guard; the order of the primary list is the
        # guards' order of preference.
        self.assertRegex(client.output, r"1/\d+: \S+ \(\$%s\) \(confirmed\)" % first)
        self.fetch()
        return client, first

    def kill_guard_and_fetch(self, client, first):
        guard = next(r for r in self.net.relays if r.fingerprint == first)
        guard.daemon.signal(signal.SIGKILL)
        guard.daemon.wait(30)
        # A stream already on its way through the dead relay is refused when
        # its circuit collapses; the one after it must be carried, within
        # the build timeout.
        self.fetch(tries=2, timeout=BUILD_TIMEOUT)
        self.assertTrue(client.wait_for("Recorded failure for primary", 60), client.output)
        failed = re.findall(
            r"Recorded failure for primary (?:confirmed )?guard \S+ \(\$([0-9A-F]{40})\)",
            client.output)
        self.assertIn(first, failed)

    def test_the_confirmed_guard_is_kept_and_replaced_when_it_dies(self):
        self.start_network(0)
        self.kill_guard_and_fetch(*self.guard_kept_across_a_restart())

    def killed_guard_round(self):
        for run in range(RUNS_PER_ROUND):
            with self.subTest(run=run):
                self.start_network(run)
                try:
                    self.kill_guard_and_fetch(*self.guard_kept_across_a_restart())
                finally:
                    self.stop_network()

    def test_killed_guard_round_1(self):
        self.killed_guard_round()

    def test_killed_guard_round_2(self):
        self.killed_guard_round()

    def test_killed_guard_round_3(self):
        self.killed_guard_round()

    def test_killed_guard_round_4(self):
        self.killed_guard_round()


if __name__ == "__main__":
    unittest.main()
