"""The private network `make run` brings up, run headless as it runs it
(three voting authorities, four relays, a client) from an empty scratch
directory: ready, a page fetched through it with curl, stopped by SIGINT
with nothing left running; and a relay killed under it, which ends the run
with that relay named."""

import os
import re
import ipaddress
import signal
import socket
import struct
import subprocess
import sys
import unittest

import testnet
import zubproc

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testnet.py")
READY = re.compile(r"^ready socks=(127\.0\.0\.1):(\d+) page=(http://127\.0\.0\.1:\d+/)$", re.M)
MEMBER = re.compile(r"^(authority|exit|relay|client) +(\S+) +(\S+) +(.*) pid (\d+)$", re.M)


def listening_addresses(pid):
    """The local addresses ("127.0.0.1:9050", "::1:9050", ...) of every TCP
    socket process `pid` listens on."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table, size in (("tcp", 4), ("tcp6", 16)):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for row in list(f)[1:]:
                words = row.split()
                local, state, inode = words[1], words[3], words[9]
                if state != "0A" or inode not in inodes:
                    continue
                raw, port = local.split(":")
                # The kernel prints each 32-bit word of the address in host order.
                packed = b"".join(struct.pack("=I", int(raw[i:i + 8], 16))
                                  for i in range(0, len(raw), 8))
                family = socket.AF_INET if size == 4 else socket.AF_INET6
                found.append("%s:%d" % (socket.inet_ntop(family, packed), int(port, 16)))
    return found


class MakeRun(zubproc.DaemonCase):
    prefix = "zub-make-run-"

    def setUp(self):
        super().setUp()
        self.top = os.path.join(self.tmp, "run-net")
        self.run_env = {"HOME": self.tmp, "PATH": self.env["PATH"], "ZUB_BINARY": zubproc.ZUB,
                        "ZUB_GENCERT": testnet.GENCERT}
        self.argv = [sys.executable, HELPER, "--voting", "--headless", self.top]
        self.helper = None
        self.members = []

    def tearDown(self):
        if self.helper:
            self.helper.stop()
        # Whatever the helper left is this test's to end.
        for _, _, _, _, pid in self.members:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        super().tearDown()

    def wait_ready(self):
        """Starts the helper; the SOCKS address and page URL of its ready
        line, every member as (role, name, address, {port name: port}, pid)
        in `members`."""
        self.helper = zubproc.Process(self.argv, env=self.run_env, cwd=self.tmp)
        self.assertTrue(self.helper.wait_for("ready socks=", 240), self.helper.output)
        out = self.helper.output
        ready = READY.search(out)
        self.assertIsNotNone(ready, out)
        for role, name, address, ports, pid in MEMBER.findall(out):
            named = dict(zip(ports.split()[::2], map(int, ports.split()[1::2])))
            self.members.append((role, name, address, named, int(pid)))
        self.assertEqual([m[0] for m in self.members],
                         ["authority"] * 3 + ["exit"] + ["relay"] * 3 + ["client"], out)
        self.assertEqual(len({m[2] for m in self.members}), 8, out)
        return "%s:%s" % ready.group(1, 2), ready.group(3)

    def assert_nothing_left(self):
        for role, name, address, ports, pid in self.members:
            self.assertFalse(os.path.exists("/proc/%d" % pid), "%s %s still runs" % (role, name))
            for port in ports.values():
                s = socket.socket()
                try:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind((address, port))
                finally:
                    s.close()

    def run_again(self):
        return subprocess.run(self.argv, env=self.run_env, cwd=self.tmp, capture_output=True,
                              text=True, timeout=60)

    def test_page_through_the_network_then_ctrl_c_stops_everything(self):
        socks, page = self.wait_ready()
        for role, name, _, _, pid in self.members:
            listening = listening_addresses(pid)
            self.assertTrue(listening, name)
            for address in listening:
                self.assertTrue(ipaddress.ip_address(address.rsplit(":", 1)[0]).is_loopback,
                                "%s %s listens on %s" % (role, name, address))
        again = self.run_again()
        self.assertEqual(again.returncode, 2, again.stdout + again.stderr)
        self.assertIn("a network is already running in %s" % self.top, again.stderr)
        # Ready means the page comes through: the first try succeeds.
        got = subprocess.run(["curl", "-sS", "--max-time", "60", "--socks5-hostname", socks,
                              page], capture_output=True, timeout=90)
        self.assertEqual(got.stdout, testnet.PAGE, got.stderr)

        self.helper.signal(signal.SIGINT)
        self.assertEqual(self.helper.wait(60), 0, self.helper.output)
        self.assertIn("\nStopped\n", self.helper.output)
        self.assertNotIn("killing it", self.helper.output)
        self.assert_nothing_left()
        logs = [n for n in os.listdir(self.top) if n.endswith(".log")]
        self.assertEqual(len(logs), 8, logs)
        for name in logs:
            with open(os.path.join(self.top, name), errors="replace") as f:
                self.assertNotIn("Bug:", f.read(), name)

    def test_second_ctrl_c_kills_what_has_not_stopped(self):
        self.wait_ready()
        role, name, _, _, pid = self.members[4]
        # A stopped relay cannot act on SIGTERM: only the kill ends it.
        os.kill(pid, signal.SIGSTOP)
        self.helper.signal(signal.SIGINT)
        self.assertTrue(self.helper.wait_for("Stopping 8 daemons", 30), self.helper.output)
        self.helper.signal(signal.SIGINT)
        status = self.helper.wait(30)
        out = self.helper.output
        self.assertEqual(status, 1, out)
        self.assertIn("relay %s (pid %d) is still running; killing it\n" % (name, pid), out)
        self.assertIn("\nStopped\n", out)
        self.assert_nothing_left()

    def test_refuses_a_directory_not_of_an_earlier_run(self):
        os.makedirs(self.top)
        keep = os.path.join(self.top, "keep")
        open(keep, "w").close()
        done = self.run_again()
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("is not empty and is not an earlier run's directory", done.stderr)
        self.assertEqual(os.listdir(self.top), ["keep"])

    def test_killed_relay_ends_the_run(self):
        # An earlier run's directory is emptied.
        os.makedirs(os.path.join(self.top, testnet.DOCUMENTS, "stale"))
        open(os.path.join(self.top, "newrelay9.log"), "w").close()
        self.wait_ready()
        self.assertFalse(os.path.exists(os.path.join(self.top, testnet.DOCUMENTS, "stale")))
        self.assertFalse(os.path.exists(os.path.join(self.top, "newrelay9.log")))
        role, name, _, _, pid = self.members[5]
        os.kill(pid, signal.SIGKILL)
        status = self.helper.wait(60)
        out = self.helper.output
        self.assertIsNotNone(status, out)
        self.assertNotEqual(status, 0, out)
        self.assertIn("Failed: relay %s (pid %d) was killed by SIGKILL\n" % (name, pid), out)
        self.assertIn("Last lines of %s:\n" % os.path.join(self.top, name + ".log"), out)
        self.assertIn("\nStopped\n", out)
        self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()
