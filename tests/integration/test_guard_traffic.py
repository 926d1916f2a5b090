"""Entry guards carrying real traffic on the loopback network: the first
circuit confirms its guard and a restart keeps that guard first."""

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


@unittest.skipUnless(CURL, "curl is not installed")
class GuardTraffic(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-guards-")
        env = {"HOME": self.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.web = HttpServer({"/": PAGE})
        self.net, self.dns = exit_network(self.tmp, env, {NAME: "127.0.0.1"},
                                          ports=(self.web.port,))
        self.net.start()
        self.socks = free_port()

    def tearDown(self):
        self.net.stop()
        self.web.close()
        self.dns.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def fetch(self):
        done = subprocess.run([CURL, "-sS", "--fail", "--max-time", "150", "--socks5-hostname",
                               "127.0.0.1:%d" % self.socks,
                               "http://%s:%d/" % (NAME, self.web.port)],
                              capture_output=True, timeout=180)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, PAGE)

    def confirmed_guard(self):
        with open(os.path.join(self.tmp, "client0", "state")) as f:
            for line in f:
                if line.startswith("Guard ") and " confirmed_idx=0" in line:
                    return re.search(r"\brsa_id=([0-9A-F]{40})\b", line).group(1)
        return None

    def test_the_confirmed_guard_is_kept_across_a_restart(self):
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


if __name__ == "__main__":
    unittest.main()
