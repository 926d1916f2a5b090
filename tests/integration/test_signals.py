"""Signals sent to the real daemon: reload after editing the configuration
file, a reload that cannot go on, and the switch to debug logging."""

import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

from zubproc import READY, Daemon, free_port, free_ports


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            return True
    except ConnectionRefusedError:
        return False


def closes(port, timeout=10):
    """True once `port` refuses: the listener is closed on a later turn of
    the loop than the one that logs it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not accepts(port):
            return True
        time.sleep(0.05)
    return False


class SignalCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-signals-")
        os.chmod(self.tmp, 0o700)
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        self.env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.rc = os.path.join(self.tmp, "zubrc")
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write_rc(self, *lines):
        with open(self.rc, "w") as f:
            f.write("".join(l + "\n" for l in lines))

    def start(self, *args):
        self.daemon = Daemon(os.path.join(self.tmp, "data"), "-f", self.rc, *args,
                             env=self.env, cwd=self.tmp, socks_port=None)
        self.assertTrue(self.daemon.wait_for(READY), self.daemon.output)
        return self.daemon

    def reload(self, d, count):
        """Sends HUP and waits for the count-th reload notice."""
        d.signal(signal.SIGHUP)
        text = "Received reload signal (hup)."
        with d.cond:
            ok = d.cond.wait_for(
                lambda: sum(text in l for l in d.lines) >= count or d.proc.poll() is not None,
                timeout=30)
        self.assertTrue(ok, d.output)

    def test_hup_opens_an_added_port_and_closes_a_removed_one(self):
        first, second = free_ports(2)
        self.write_rc("SocksPort %d" % first)
        d = self.start()
        self.assertTrue(accepts(first), d.output)
        self.assertFalse(accepts(second))

        self.write_rc("SocksPort %d" % first, "SocksPort %d" % second)
        self.reload(d, 1)
        self.assertTrue(d.wait_for("Opened Socks listener on 127.0.0.1:%d" % second), d.output)
        self.assertTrue(accepts(first) and accepts(second), d.output)

        self.write_rc("SocksPort %d" % second)
        self.reload(d, 2)
        self.assertTrue(d.wait_for("Closing no-longer-configured Socks listener"), d.output)
        self.assertTrue(closes(first), d.output)
        self.assertTrue(accepts(second), d.output)

        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.output)

    def test_hup_that_cannot_go_on_exits_1(self):
        pid = os.path.join(self.tmp, "zub.pid")
        cases = [
            ("broken file", ["NoSuchOption 1"]),
            ("changed PidFile", ["SocksPort 0", "PidFile %s.other" % pid]),
        ]
        for name, edit in cases:
            with self.subTest(name):
                self.write_rc("SocksPort 0", "PidFile %s" % pid)
                d = self.start()
                self.write_rc(*edit)
                d.signal(signal.SIGHUP)
                self.assertEqual(d.wait(), 1, d.output)
                self.assertIn("Restart failed (config error?). Exiting.", d.output)
                d.stop()

    def test_hup_without_the_named_file_exits_1(self):
        # Its settings must not quietly give way to the built-in defaults.
        port = free_port()
        self.write_rc("SocksPort %d" % port, "StrictNodes 1")
        d = self.start()
        os.rename(self.rc, self.rc + ".moved")
        d.signal(signal.SIGHUP)
        self.assertEqual(d.wait(), 1, d.output)
        self.assertIn('Unable to open configuration file "%s".' % self.rc, d.output)
        self.assertIn("Restart failed (config error?). Exiting.", d.output)
        self.assertNotIn("using reasonable defaults", d.output)
        self.assertNotIn("127.0.0.1:9050", d.output)

    def test_nul_byte_is_refused_at_start_and_on_reload(self):
        refused = 'Configuration file "%s" holds a NUL byte on line 2.' % self.rc
        nul = "SocksPort 0\n\0\nSocksPrt typo\nNumCPUs -5\n"
        with open(self.rc, "w") as f:
            f.write(nul)
        d = self.daemon = Daemon(os.path.join(self.tmp, "data"), "-f", self.rc, env=self.env,
                                 cwd=self.tmp, socks_port=None)
        self.assertEqual(d.wait(), 1, d.output)
        self.assertIn(refused, d.output)

        self.write_rc("SocksPort 0")
        d = self.start()
        with open(self.rc, "w") as f:
            f.write(nul)
        d.signal(signal.SIGHUP)
        self.assertEqual(d.wait(), 1, d.output)
        self.assertIn(refused, d.output)
        self.assertIn("Restart failed (config error?). Exiting.", d.output)

    def test_hup_after_usr2_restores_the_configured_severities(self):
        log = os.path.join(self.tmp, "notice.log")
        self.write_rc("SocksPort 0", "Log notice stdout", "Log notice file %s" % log)
        d = self.start()
        d.signal(signal.SIGUSR2)
        self.assertTrue(d.wait_for("Caught USR2, going to loglevel debug."), d.output)
        self.reload(d, 1)
        # The statistics come at the most verbose severity a log takes.
        d.signal(signal.SIGUSR1)
        self.assertTrue(d.wait_for("[notice] Dumping stats:"), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.output)
        with open(log) as f:
            lines = f.read().splitlines()
        since = next(i for i, l in enumerate(lines) if "Dumping stats:" in l)
        self.assertTrue(any("[debug]" in l for l in lines[:since]), lines)
        late = [l for l in lines[since:] if "[debug]" in l or "[info]" in l]
        self.assertEqual(late, [])

    def test_usr1_dumps_a_line_per_connection(self):
        port = free_port()
        self.write_rc("SocksPort %d" % port)
        d = self.start()
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            # The accept may come on a later turn than the signal: ask again.
            for _ in range(10):
                d.signal(signal.SIGUSR1)
                self.assertTrue(d.wait_for("Dumping stats:"), d.output)
                if d.wait_for("Conn 1 (socket", timeout=2):
                    break
            self.assertTrue(d.wait_for("Conn 1 is to "), d.output)
            self.assertTrue(d.wait_for("Conn 1: 0 bytes waiting on outbuf"), d.output)
            self.assertTrue(d.wait_for("No channels to dump"), d.output)
        self.assertRegex(d.output, r"Conn 0 \(socket \d+\) type \d+ \(Socks listener\)")
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.output)

    def test_usr1_on_a_relay_dumps_its_listener_and_no_channels(self):
        self.write_rc("SocksPort 0", "Nickname sigrelay", "ORPort 127.0.0.1:auto")
        d = self.start()
        d.signal(signal.SIGUSR1)
        self.assertTrue(d.wait_for("Dumping stats:"), d.output)
        self.assertTrue(d.wait_for("No channels to dump"), d.output)
        self.assertRegex(d.output, r"Conn \d+ \(socket \d+\) type \d+ \(OR listener\)")
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.output)

    def test_usr1_reports_no_cells_on_a_fresh_daemon(self):
        self.write_rc("SocksPort 0")
        d = self.start()
        d.signal(signal.SIGUSR1)
        self.assertTrue(d.wait_for("0 cells allocated on 0 circuits. 0 cells leaked."), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.output)

    def test_usr2_starts_debug_lines(self):
        self.write_rc("SocksPort 0", "Log notice stdout")
        d = self.start()
        d.signal(signal.SIGUSR2)
        self.assertTrue(d.wait_for("Caught USR2, going to loglevel debug."), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.output)

    def test_sigpipe_is_ignored(self):
        self.write_rc("SocksPort 0")
        d = self.start()
        d.signal(signal.SIGPIPE)
        # A later signal is handled: the first one did not end the process.
        d.signal(signal.SIGUSR2)
        self.assertTrue(d.wait_for("Caught USR2, going to loglevel debug."), d.output)
        self.assertIsNone(d.proc.poll(), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.output)

    def test_disabled_signal_handlers_leave_the_default_action(self):
        self.write_rc("SocksPort 0", "__DisableSignalHandlers 1")
        d = self.start()
        d.signal(signal.SIGHUP)
        self.assertEqual(d.wait(), -signal.SIGHUP, d.output)
        self.assertNotIn("Received reload signal", d.output)

    def test_hup_without_rereading_keeps_the_running_options(self):
        first, second = free_ports(2)
        self.write_rc("SocksPort %d" % first, "__ReloadZubrcOnSIGHUP 0")
        d = self.start()
        self.write_rc("SocksPort %d" % first, "SocksPort %d" % second,
                      "__ReloadZubrcOnSIGHUP 0")
        self.reload(d, 1)
        d.signal(signal.SIGUSR2)
        self.assertTrue(d.wait_for("Caught USR2, going to loglevel debug."), d.output)
        self.assertTrue(accepts(first), d.output)
        self.assertFalse(accepts(second), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.output)


if __name__ == "__main__":
    unittest.main()
