"""Hibernation in the real daemon: the interrupt's delayed shutdown on a
relay, and accounting on the loopback network: a transfer through a relay
with AccountingMax 1 MB reaches its soft limit (its ORPort refuses new
links), then its quota (its connections go, the transfer is cut), and a
restart in the same period stays hibernating."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import zubproc
from netservices import HttpServer
from testnet import TestNetwork, exit_network
from zubproc import free_port

CURL = shutil.which("curl")
NAME = "www.zub.test"
TIMEOUT = 60


def refuses_connections(address, port, timeout=TIMEOUT):
    """True once a TCP connect to address:port is refused (bounded wait)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((address, port), timeout=5):
                pass
        except ConnectionRefusedError:
            return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


class DelayedShutdown(zubproc.DaemonCase):
    prefix = "zub-shutdown-"

    def setUp(self):
        super().setUp()
        self.net = TestNetwork(self.tmp, self.env, relays=1)

    def tearDown(self):
        self.net.stop()
        super().tearDown()

    def start_relay(self, wait_length):
        self.net.start(per_relay={0: ["ShutdownWaitLength", str(wait_length)]})
        self.relay = self.net.relays[0]
        d = self.relay.daemon
        # Its ORPort opens before the signal handlers are installed.
        self.assertTrue(d.wait_for(zubproc.READY, TIMEOUT), d.output)
        return d

    def test_interrupt_stops_listening_then_exits_cleanly(self):
        d = self.start_relay(2)
        d.signal(signal.SIGINT)
        self.assertTrue(d.wait_for("Interrupt: we have stopped accepting new connections, and "
                                   "will shut down in 2 seconds. Interrupt again to exit now.",
                                   TIMEOUT), d.output)
        self.assertTrue(refuses_connections(self.relay.address, self.relay.or_port), d.output)
        self.assertEqual(d.wait(TIMEOUT), 0, d.output)
        self.assertIn("Clean shutdown finished. Exiting.", d.output)

    def test_second_interrupt_exits_at_once(self):
        # Long enough that on a loaded machine the wait cannot end before
        # the second interrupt is sent; the daemon exits at that one.
        d = self.start_relay(600)
        d.signal(signal.SIGINT)
        self.assertTrue(d.wait_for("Interrupt: we have stopped accepting", TIMEOUT), d.output)
        d.signal(signal.SIGINT)
        self.assertEqual(d.wait(TIMEOUT), 0, d.output)
        self.assertIn("SIGINT received a second time; exiting now.", d.output)
        self.assertNotIn("Clean shutdown finished.", d.output)


@unittest.skipUnless(CURL, "curl is not installed")
class Accounting(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-accounting-")
        env = {"HOME": self.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        # More than the quota, so the transfer meets both limits.
        self.page = os.urandom(3 * 1024 * 1024)
        self.web = HttpServer({"/": self.page})
        self.net, self.dns = exit_network(self.tmp, env, {NAME: "127.0.0.1"},
                                          ports=(self.web.port,))
        self.relay = self.net.relays[1]
        # Every three-hop circuit of a three-relay network goes through the
        # relay that counts, which must see little else: no relay's own
        # circuits (their self-tests' DROP cells alone would take the
        # quota) may pass through it.
        excluded = ["ExcludeNodes", "$" + self.relay.fingerprint]
        # Hibernation is decided once a second: the transfer through the
        # relay takes several, so that it is still going when the quota is
        # used up.
        self.accounting = ["AccountingMax", "1 MB", *excluded, "StrictNodes", "1",
                           "BandwidthRate", "400 KB", "BandwidthBurst", "400 KB"]
        self.net.start(per_relay={0: excluded, 1: self.accounting, 2: excluded})
        self.socks = free_port()

    def tearDown(self):
        self.net.stop()
        self.web.close()
        self.dns.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_soft_limit_then_dormant_and_still_after_a_restart(self):
        relay = self.relay.daemon
        self.net.add_client(socks_port=str(self.socks), circuit=True)
        done = subprocess.run([CURL, "-sS", "--max-time", "120", "--socks5-hostname",
                               "127.0.0.1:%d" % self.socks, "http://%s:%d/" % (NAME, self.web.port)],
                              capture_output=True, timeout=150)
        self.assertTrue(relay.wait_for("Bandwidth soft limit reached; commencing hibernation. No "
                                       "new connections will be accepted", TIMEOUT), relay.output)
        self.assertTrue(refuses_connections(self.relay.address, self.relay.or_port),
                        relay.output)
        self.assertTrue(relay.wait_for("Going dormant. Blowing away remaining connections.",
                                       TIMEOUT), relay.output)
        # The relay's links closed under the transfer.
        self.assertLess(len(done.stdout), len(self.page))

        relay.signal(signal.SIGTERM)
        self.assertEqual(relay.wait(TIMEOUT), 0, relay.output)
        with open(os.path.join(self.relay.data, "state")) as f:
            state = f.read()
        self.assertIn("AccountingBytesReadInInterval ", state)
        self.net.launch_relay(self.relay, self.accounting)
        again = self.relay.daemon
        self.assertTrue(again.wait_for("Going dormant. Blowing away remaining connections.",
                                       TIMEOUT), again.output)
        self.assertTrue(refuses_connections(self.relay.address, self.relay.or_port),
                        again.output)


if __name__ == "__main__":
    unittest.main()
