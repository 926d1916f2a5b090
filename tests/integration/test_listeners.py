"""Listeners of the real daemon: SOCKS ports on TCP and unix sockets, a
port already taken, log files and the data directory's modes, and ports
whose protocol is not spoken yet holding neither descriptors nor memory."""

import os
import re
import shutil
import signal
import socket
import stat
import tempfile
import time
import unittest

from zubproc import READY, Daemon, free_port, free_ports, resident_kib


def eventually(predicate, timeout=10):
    """True once predicate() holds, polled for at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def flood(port, total):
    """Sends up to `total` bytes and never reads; the bytes sent before the
    daemon closed the connection."""
    chunk = b"x" * (1 << 20)
    sent = 0
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        try:
            while sent < total:
                sent += s.send(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
    return sent


class ListenerCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-listen-")
        os.chmod(self.tmp, 0o700)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.data = os.path.join(self.tmp, "data")
        self.started = []

    def tearDown(self):
        for d in self.started:
            d.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, socks, *args, data=None, env=None):
        d = Daemon(data or self.data, "-f", os.path.join(self.tmp, "missing"),
                   "--ignore-missing-zubrc", *args, env=env or self.env, cwd=self.tmp,
                   socks_port=socks)
        self.started.append(d)
        return d

    def stop_cleanly(self, d):
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(), 0, d.output)

    def test_fixed_and_automatic_ports_accept(self):
        port = free_port()
        for socks in (str(port), "auto"):
            with self.subTest(socks=socks):
                d = self.start(socks)
                self.assertTrue(d.wait_for(READY), d.output)
                m = re.search(r"Socks listener listening on port (\d+)\.", d.output)
                got = int(m.group(1)) if m else port
                if socks != "auto":
                    self.assertEqual(got, port)
                    self.assertIsNone(m, "a fixed port is logged at debug only")
                self.assertIn("Opened Socks listener on 127.0.0.1:%d" % got, d.output)
                with socket.create_connection(("127.0.0.1", got), timeout=10):
                    pass
                self.stop_cleanly(d)

    def test_taken_port_fails_the_start(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            d = self.start(str(port))
            self.assertEqual(d.wait(), 1, d.output)
            self.assertIn("Could not bind to 127.0.0.1:%u: Address already in use. "
                          "Is Zub already running?" % port, d.output)
            self.assertIn("Failed to bind one of the listener ports.", d.output)

    def test_unix_socket_modes(self):
        sockdir = os.path.join(self.tmp, "socks")
        os.mkdir(sockdir, 0o700)
        for words, mode in (("", 0o600), (" GroupWritable", 0o660),
                            (" WorldWritable", 0o666)):
            with self.subTest(words=words):
                path = os.path.join(sockdir, "s")
                d = self.start("unix:%s%s" % (path, words))
                self.assertTrue(d.wait_for(READY), d.output)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)
                with socket.socket(socket.AF_UNIX) as c:
                    c.settimeout(10)
                    c.connect(path)
                self.stop_cleanly(d)
                self.assertFalse(os.path.exists(path))

    def test_unix_socket_refusals(self):
        open_dir = os.path.join(self.tmp, "open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        d = self.start("unix:%s/s" % open_dir)
        self.assertEqual(d.wait(), 1, d.output)
        self.assertIn("Before Zub can create a SOCKS socket in \"%s/s\"" % open_dir, d.output)

        private = os.path.join(self.tmp, "private")
        os.mkdir(private, 0o700)
        regular = os.path.join(private, "file")
        with open(regular, "w") as f:
            f.write("keep")
        d = self.start("unix:" + regular)
        self.assertEqual(d.wait(), 1, d.output)
        with open(regular) as f:
            self.assertEqual(f.read(), "keep")

        # 107 bytes fit in the socket address with its NUL; 108 do not.
        base = private + "/"
        for length, fits in ((107, True), (108, False)):
            with self.subTest(length=length):
                path = base + "x" * (length - len(base))
                self.assertEqual(len(path), length)
                d = self.start("unix:" + path)
                if fits:
                    self.assertTrue(d.wait_for(READY), d.output)
                    self.stop_cleanly(d)
                else:
                    self.assertEqual(d.wait(), 1, d.output)
                    self.assertIn("Unix socket path '\"%s\"' is too long to fit." % path,
                                  d.output)

    def test_log_file_and_data_directory(self):
        log = os.path.join(self.tmp, "notice.log")
        both = ("Log", "notice stdout", "Log", "notice file " + log)

        def run(*extra):
            d = self.start("0", *both, *extra)
            self.assertTrue(d.wait_for(READY), d.output)
            self.stop_cleanly(d)
            with open(log) as f:
                return f.read().count(READY)

        self.assertEqual(run(), 1)
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o640)
        self.assertEqual(stat.S_IMODE(os.stat(self.data).st_mode), 0o700)
        self.assertEqual(run(), 2)
        self.assertEqual(run("TruncateLogFile", "1"), 1)

        # Group-readable: 0750, also when the cache directory is the data
        # directory (the default), and back to 0700 without the option.
        d = self.start("0", "DataDirectoryGroupReadable", "1")
        self.assertTrue(d.wait_for(READY), d.output)
        self.assertEqual(stat.S_IMODE(os.stat(self.data).st_mode), 0o750)
        self.stop_cleanly(d)
        run()
        self.assertEqual(stat.S_IMODE(os.stat(self.data).st_mode), 0o700)

        blocker = os.path.join(self.tmp, "blocker")
        with open(blocker, "w"):
            pass
        d = self.start("0", data=os.path.join(blocker, "data"))
        self.assertEqual(d.wait(), 1, d.output)
        self.assertIn("Couldn't create private data directory \"%s/data\"" % blocker, d.output)

    # Connections on these ports are closed with their client, and once they
    # send what no message may be (SOCKS, HTTP tunnel, a directory request
    # head past its limit) or more than one message may hold (the ports whose
    # handlers do not exist yet).
    def test_clients_hold_no_descriptor_and_no_memory(self):
        socks, tunnel, dirport, control = free_ports(4)
        ports = {"SOCKS": socks, "HTTP tunnel": tunnel, "directory": dirport,
                 "control": control}
        # A sanitizer build keeps freed memory aside to catch late uses; with
        # that store kept small, resident memory shows what the daemon holds.
        env = dict(self.env)
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"),
                                                   "quarantine_size_mb=4") if o)
        d = self.start("127.0.0.1:%d" % socks, "HTTPTunnelPort", "127.0.0.1:%d" % tunnel,
                       "DirPort", "127.0.0.1:%d" % dirport, "ControlPort",
                       "127.0.0.1:%d" % control, env=env)
        self.assertTrue(d.wait_for(READY), d.output)
        pid = d.proc.pid
        baseline = open_descriptors(pid)

        for name, port in ports.items():
            with self.subTest(port=name):
                for _ in range(200):
                    socket.create_connection(("127.0.0.1", port), timeout=10).close()
                self.assertTrue(eventually(lambda: open_descriptors(pid) <= baseline),
                                "%d descriptors open, %d before" % (open_descriptors(pid),
                                                                   baseline))

        before = resident_kib(pid)
        for name, port in ports.items():
            with self.subTest(port=name):
                self.assertLess(flood(port, 128 << 20), 128 << 20)
                self.assertTrue(eventually(lambda: open_descriptors(pid) <= baseline))
        # The largest request any of them takes is a directory upload of
        # 16 MiB; everything else is refused long before.
        grown = resident_kib(pid) - before
        self.assertLess(grown, 40 << 10, "resident memory grew by %d KiB" % grown)
        # The directory server refuses a head past its limit; the SOCKS and
        # HTTP tunnel ports refused the flood as a bad request instead.
        self.assertTrue(d.wait_for("Request too large from address '[scrubbed]' to DirPort. "
                                   "Closing."), d.output)

        for port in ports.values():
            socket.create_connection(("127.0.0.1", port), timeout=10).close()
        self.assertNotIn("Bug:", d.output)
        self.stop_cleanly(d)


if __name__ == "__main__":
    unittest.main()
