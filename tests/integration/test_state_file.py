"""The state file as the real daemon keeps it: written at start on an empty
data directory, kept lines, broken copies moved aside, and the failures that
stop the start."""

import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from zubproc import free_port

ZUB = os.environ.get("ZUB_BIN", "zub")
TIMEOUT = 60


class StateFileRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-state-")
        self.data = os.path.join(self.tmp, "data")
        os.mkdir(self.data, 0o700)
        self.rc = os.path.join(self.tmp, "zubrc")
        with open(self.rc, "w") as f:
            f.write("SocksPort 0\nLog notice stdout\n")
        self.state = os.path.join(self.data, "state")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *extra):
        env = {"HOME": self.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        argv = [ZUB, "-f", self.rc, "DataDirectory", self.data] + list(extra)
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, env=env, cwd=self.tmp)

    def run_until_state_written(self, *extra):
        """Starts the daemon, waits (bounded) until it has written its state
        file, then stops it; returns the state text."""
        p = self.start(*extra)
        deadline = time.monotonic() + TIMEOUT
        text = ""
        try:
            while time.monotonic() < deadline:
                if os.path.exists(self.state):
                    with open(self.state) as f:
                        text = f.read()
                    if text.startswith("# Zub state file") and "LastWritten " in text:
                        break
                if p.poll() is not None:
                    break
                time.sleep(0.05)
        finally:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
            try:
                out, _ = p.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                p.kill()
                out, _ = p.communicate()
        self.output = out
        return text

    def run_to_end(self, *extra):
        p = self.start(*extra)
        try:
            out, _ = p.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
            self.fail("the start did not end")
        return p.returncode, out

    def test_empty_data_directory_gets_a_private_state(self):
        text = self.run_until_state_written()
        lines = text.split("\n")
        self.assertRegex(lines[0], r"^# Zub state file last generated on "
                                   r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d local time$", self.output)
        self.assertEqual(lines[1:4], ["# Other times below are in UTC",
                                      "# You *do not* need to edit this file.", ""])
        self.assertTrue(lines[4].startswith("ZubVersion Zub "), text)
        self.assertRegex(lines[5], r"^LastWritten \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o600)

    def test_broken_state_is_moved_aside(self):
        for i, broken in enumerate(["LastWritten yesterday\n", 'ZubVersion "torn\n']):
            with self.subTest(broken=broken):
                with open(self.state, "w") as f:
                    f.write(broken)
                text = self.run_until_state_written()
                with open(self.state + "." + str(i)) as f:
                    self.assertEqual(f.read(), broken)
                self.assertIn("Moving it aside to", self.output)
                self.assertIn("LastWritten ", text)

    def test_kept_lines_come_back_at_shutdown(self):
        kept = ("EntryGuard alpha 0123456789ABCDEF0123456789ABCDEF01234567 DirCache\n"
                "EntryGuardDownSince 2020-01-02 03:04:05 2020-01-02 03:04:05\n"
                "Guard in=default rsa_id=0123456789ABCDEF0123456789ABCDEF01234567"
                " sampled_on=2020-01-01T00:00:00 listed=0\n")
        with open(self.state, "w") as f:
            f.write(kept + "SomeLaterKey kept as read\nLastWritten 2020-01-01 00:00:00\n")
        p = self.start()
        lines = []
        ready = threading.Event()

        def reader():
            for line in p.stdout:
                lines.append(line)
                # Printed once the loop runs and signals stop it cleanly.
                if "Bootstrapped 0%" in line:
                    ready.set()
            ready.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        ready.wait(TIMEOUT)
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        t.join(TIMEOUT)
        out = "".join(lines)
        self.assertEqual(p.returncode, 0, out)
        with open(self.state) as f:
            text = f.read()
        self.assertTrue(text.startswith("# Zub state file last generated on "), out + text)
        self.assertIn(kept, text)
        self.assertTrue(text.endswith("SomeLaterKey kept as read\n"), text)
        self.assertNotIn("LastWritten 2020-01-01", text)

    def test_state_that_is_a_directory_stops_the_start(self):
        os.mkdir(self.state)
        code, out = self.run_to_end()
        self.assertEqual(code, 1, out)
        self.assertIn('State file "%s" is not a file? Failing.' % self.state, out)

    def test_unwritable_pid_file_stops_the_start(self):
        pid = os.path.join(self.tmp, "no", "such", "dir", "zub.pid")
        code, out = self.run_to_end("PidFile", pid)
        self.assertEqual(code, 1, out)
        self.assertIn("Unable to write PIDFile", out)

    def test_taken_port_closes_the_listeners_already_opened(self):
        taken = socket.socket()
        try:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            open_port = free_port()  # for the listener that opens
            code, out = self.run_to_end(
                "SocksPort", "127.0.0.1:%d" % open_port,
                "+SocksPort", "127.0.0.1:%d" % taken.getsockname()[1])
        finally:
            taken.close()
        self.assertEqual(code, 1, out)
        self.assertIn("Failed to bind one of the listener ports.", out)
        self.assertIn("Closing partially-constructed Socks listener on 127.0.0.1:%d" % open_port,
                      out)


if __name__ == "__main__":
    unittest.main()
