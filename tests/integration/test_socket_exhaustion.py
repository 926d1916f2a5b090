"""Socket exhaustion in the real daemon: with a low descriptor limit a
flood of loopback clients makes accept fail; the daemon warns once, stops
accepting for a while instead of spinning on the readable listener, and
keeps running."""

import os
import re
import resource
import shutil
import signal
import socket
import tempfile
import time
import unittest

from zubproc import READY, Daemon


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def low_descriptor_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))


class SocketExhaustion(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-oos-")
        os.chmod(self.tmp, 0o700)
        self.clients = []
        self.daemon = None

    def tearDown(self):
        for s in self.clients:
            s.close()
        if self.daemon:
            self.daemon.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_flood_fails_accept_with_one_warning(self):
        self.daemon = Daemon(os.path.join(self.tmp, "data"), "-f",
                             os.path.join(self.tmp, "missing"), "--ignore-missing-zubrc",
                             "ConnLimit", "40", socks_port="127.0.0.1:auto",
                             env={"HOME": self.tmp, "PATH": os.environ.get("PATH", "")},
                             cwd=self.tmp, preexec_fn=low_descriptor_limit)
        d = self.daemon
        self.assertTrue(d.wait_for(READY), d.output)
        m = re.search(r"Socks listener listening on port (\d+)\.", d.output)
        self.assertTrue(m, d.output)
        port = int(m.group(1))
        # More clients than the daemon has descriptors: the kernel completes
        # the handshakes, the daemon's accepts run out.
        for _ in range(80):
            self.clients.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        self.assertTrue(d.wait_for("Failing because we have"), d.output)
        cpu_before, wall_before = cpu_seconds(d.proc.pid), time.monotonic()
        # Rate-limited: further failures stay quiet.
        for _ in range(20):
            self.clients.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        # A window to measure in: clients keep waiting the whole time.
        time.sleep(0.5)
        cpu = cpu_seconds(d.proc.pid) - cpu_before
        wall = time.monotonic() - wall_before
        # Retrying accept at once would take a whole core.
        self.assertLess(cpu, 0.2 * wall, "%.2f s of CPU in %.2f s" % (cpu, wall))
        self.assertEqual(d.output.count("Failing because we have"), 1, d.output)
        self.assertRegex(d.output, r"Failing because we have \d+ connections already\. "
                                   r"Please read doc/TUNING for guidance\.")
        self.assertIsNone(d.proc.poll(), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.output)


if __name__ == "__main__":
    unittest.main()
