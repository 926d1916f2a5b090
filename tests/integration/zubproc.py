"""Starting the real daemon for a test: a private data directory, output
read on a thread so waits are bounded, and the process always stopped."""

import fcntl
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

ZUB = os.environ.get("ZUB_BIN", "zub")
# Writes generated directory documents into a data directory.
SEED = os.environ.get("ZUB_SEED", "zub_test_seed")
# A library that, preloaded, makes a daemon's OpenSSL lack what a test names
# (tests/support/library_lacks_preload.cc).
LACKS_PRELOAD = os.environ.get("ZUB_LACKS_PRELOAD")
# Logged once the main loop has its signal handlers installed.
READY = "Bootstrapped 0%: Starting"



def resident_kib(pid):
    """A process's resident memory, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)

class Process:
    """A process of a test, its output (stdout and stderr) read on a thread."""

    def __init__(self, argv, env=None, cwd=None, preexec_fn=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True,
                                     env=env, cwd=cwd, preexec_fn=preexec_fn)
        self.lines = []
        self.keep = True
        # Called with each line as it is read (under `cond`), kept or not.
        self.watch = None
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                if self.keep:
                    self.lines.append(line)
                if self.watch:
                    self.watch(line)
                self.cond.notify_all()
        # The reader owns the pipe: closed at end of file, whoever ends the daemon.
        self.proc.stdout.close()
        with self.cond:
            self.cond.notify_all()

    @property
    def output(self):
        with self.cond:
            return "".join(self.lines)

    def wait_for(self, text, timeout=30, count=1, after=None):
        """True once `text` has been logged (in `count` lines, and only after
        the first line holding `after` when given); False if the process
        ended or the time ran out first."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                lines = self.lines
                if after is not None:
                    start = next((i for i, l in enumerate(lines) if after in l), len(lines))
                    lines = lines[start + 1:]
                if sum(text in l for l in lines) >= count:
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    return False
                self.cond.wait(min(left, 0.5))

    def wait_for_count(self, text, count, timeout=30):
        """wait_for with `count` lines."""
        return self.wait_for(text, timeout, count)

    def forget(self):
        """Drops what was printed so far and keeps nothing from now on (the
        output is still read, so the daemon never blocks writing it)."""
        with self.cond:
            self.keep = False
            self.lines = []

    def follow(self, watch):
        """Hands every line printed so far, then each new one, to `watch`
        (on the reader's thread), keeping none."""
        with self.cond:
            for line in self.lines:
                watch(line)
            self.watch = watch
            self.keep = False
            self.lines = []

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=30):
        """The exit status, or None if the process is still running."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self.reader.join(5)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(30)
        self.reader.join(5)


class Daemon(Process):
    """The daemon on data directory `data_dir` with `args`."""

    def __init__(self, data_dir, *args, env=None, cwd=None, socks_port="0", preexec_fn=None):
        # socks_port None leaves the SOCKS ports to the configuration file.
        argv = [ZUB, "DataDirectory", data_dir, *args]
        if socks_port is not None:
            argv[3:3] = ["SocksPort", socks_port]
        super().__init__(argv, env=env, cwd=cwd, preexec_fn=preexec_fn)


class DaemonCase(unittest.TestCase):
    """A fresh temporary directory `tmp` (also HOME), an environment `env`
    holding only HOME and PATH, and whatever daemon is left in `daemon` or
    `daemons` stopped before the directory goes."""
    prefix = "zub-"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self.prefix)
        self.env = {"HOME": self.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.daemon = None
        self.daemons = []

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        for d in self.daemons:
            d.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def lacking(env, *names):
    """A copy of `env` for a daemon whose OpenSSL lacks `names` ("DHE" for
    the finite-field DHE suites, else algorithms by the names they are
    fetched with), as builds and system policies without them do; `env` as
    it is when no preload library was given (a run by hand)."""
    if not LACKS_PRELOAD:
        return env
    env = dict(env)
    env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD"), LACKS_PRELOAD) if p)
    env["ZUB_TEST_LIBRARY_LACKS"] = ",".join(names)
    # A sanitizer build's runtime wants to be the first library loaded.
    env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"),
                                               "verify_asan_link_order=0") if o)
    return env


def without_dhe(env):
    """`env` for a daemon whose TLS library has no DHE suites."""
    return lacking(env, "DHE")


def free_ports(n):
    """`n` distinct loopback TCP ports nobody holds now. They are drawn from
    below the kernel's ephemeral range, which connect() never hands out, so
    on a busy machine no outgoing connection takes one before the daemon
    binds it; each is held until all are found, so none repeats. A port is
    tried on the wildcard address (bound, never listening), which fails while
    anything holds it on any address: test networks beside this one listen
    on 127.0.0.2 and up, which a bind on 127.0.0.1 alone does not see."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    low = max(1024, ephemeral_low - 16384)
    with _PortReservations() as taken:
        held = []
        misses = 0
        try:
            while len(held) < n:
                port = 0
                if ephemeral_low - low >= 1024:
                    port = random.randrange(low, ephemeral_low)
                    # A range nearly all handed out falls back to bind()
                    # alone rather than searching forever.
                    if port in taken and misses < 4096:
                        misses += 1
                        continue
                s = socket.socket()
                try:
                    s.bind(("0.0.0.0", port))
                except OSError:
                    s.close()
                    continue
                held.append(s)
            ports = [s.getsockname()[1] for s in held]
            taken.update(ports)
            return ports
        finally:
            for s in held:
                s.close()


class _PortReservations(set):
    """The ports any test process drew in the last few minutes, kept in a
    file shared by all of them under an exclusive lock. A port is free by
    bind() only until its daemon binds it; without this, two tests running
    in parallel could draw the same one in that window. Any trouble with the
    file leaves the check to bind() alone."""

    PATH = os.path.join(tempfile.gettempdir(), "zub-test-ports")
    KEEP = 300  # seconds: longer than any daemon takes to bind

    def __enter__(self):
        self.file = None
        self.now = time.time()
        try:
            self.file = open(self.PATH, "a+")
            fcntl.flock(self.file, fcntl.LOCK_EX)
            self.file.seek(0)
            for line in self.file:
                try:
                    port, when = line.split()
                    if self.now - float(when) < self.KEEP:
                        self.add(int(port))
                except ValueError:
                    continue
        except OSError:
            self._release()
        self.before = set(self)
        return self

    def __exit__(self, *exc):
        if self.file:
            try:
                kept = []
                self.file.seek(0)
                for line in self.file:
                    try:
                        port, when = line.split()
                        if self.now - float(when) < self.KEEP:
                            kept.append(line if line.endswith("\n") else line + "\n")
                    except ValueError:
                        continue
                kept += ["%d %.0f\n" % (p, self.now) for p in self - self.before]
                self.file.seek(0)
                self.file.truncate()
                self.file.write("".join(kept))
                self.file.flush()
            except OSError:
                pass
        self._release()
        return False

    def _release(self):
        if self.file:
            self.file.close()  # also drops the lock
            self.file = None


def recv_exact(sock, n):
    """Up to `n` bytes: fewer only when the peer closed first."""
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            break
        data += more
    return data


def free_port():
    return free_ports(1)[0]


def lock_is_held(path):
    """True when another process holds the exclusive lock on `path`."""
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    else:
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    finally:
        os.close(fd)


def seed(command, directory, **options):
    """Runs `zub_test_seed command directory --name value...` (underscores in
    option names become dashes) and returns what it printed."""
    argv = [SEED, command, directory]
    for name, value in options.items():
        argv += ["--" + name.replace("_", "-"), str(value)]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), done.returncode, done.stderr))
    return done.stdout
