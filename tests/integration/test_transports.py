"""Managed transport proxies of a real relay: the environment it starts a
server proxy with, the registered transport, reloads that keep or end the
proxy, proxies that fail, and every child gone at exit."""

import os
import re
import select
import signal
import sys
import unittest

from test_relay import RelayCase, TIMEOUT
from zubproc import READY, Daemon, free_port

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_transport.py")


class ManagedProxies(RelayCase):
    prefix = "zub-pt-"

    def setUp(self):
        super().setUp()
        self.record = os.path.join(self.tmp, "record")
        os.mkdir(self.record)

    def plugin(self, mode, names="trebuchet"):
        return "%s exec %s %s %s %s" % (names, sys.executable, FAKE, self.record, mode)

    def pids(self):
        try:
            with open(os.path.join(self.record, "pids")) as f:
                return [int(l) for l in f.read().split()]
        except FileNotFoundError:
            return []

    def env_of(self, pid):
        with open(os.path.join(self.record, "env-%d" % pid)) as f:
            return dict(l.rstrip("\n").split("=", 1) for l in f)

    def assert_gone(self, pid):
        """Waits on the pid's descriptor for the process to end."""
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            return
        try:
            ready, _, _ = select.select([fd], [], [], TIMEOUT)
            self.assertTrue(ready, "process %d still running" % pid)
        finally:
            os.close(fd)

    def write_config(self, *lines):
        path = os.path.join(self.tmp, "zubrc")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def test_server_proxy_environment_registration_reloads_and_exit(self):
        conf = self.write_config("ServerTransportPlugin " + self.plugin("server"),
                                 "ServerTransportOptions trebuchet key=a:b;c")
        or_port = free_port()
        d = self.start("-f", conf, "Log", "info stdout", "Nickname", "relay1",
                       "ORPort", "127.0.0.1:%d" % or_port)
        self.assertTrue(d.wait_for("Registered server transport 'trebuchet' at '127.0.0.1:4430'"),
                        d.output)
        [pid] = self.pids()
        env = self.env_of(pid)
        self.assertEqual(env["ZUB_PT_SERVER_TRANSPORTS"], "trebuchet")
        self.assertEqual(env["ZUB_PT_MANAGED_TRANSPORT_VER"], "1")
        self.assertEqual(env["ZUB_PT_STATE_LOCATION"], os.path.join(self.data, "pt_state") + "/")
        self.assertEqual(env["ZUB_PT_EXTENDED_SERVER_PORT"], "")
        self.assertEqual(env["ZUB_PT_EXIT_ON_STDIN_CLOSE"], "1")
        self.assertEqual(env["ZUB_PT_SERVER_TRANSPORT_OPTIONS"], "trebuchet:key=a\\:b\\;c")
        self.assertEqual(env["ZUB_PT_ORPORT"], "127.0.0.1:%d" % or_port)
        self.assertEqual(env["ZUB_PT_SERVER_BINDADDR"], "trebuchet-0.0.0.0:0")
        self.assertNotIn("ZUB_PT_PROXY", env)

        # Unchanged lines: the same process.
        d.signal(signal.SIGHUP)
        self.assertTrue(d.wait_for("Nothing changed for managed proxy"), d.output)
        self.assertEqual(self.pids(), [pid])

        # A second transport on the same line: started again.
        self.write_config("ServerTransportPlugin " + self.plugin("server", "trebuchet,catapult"))
        d.signal(signal.SIGHUP)
        self.assertTrue(d.wait_for("Registered server transport 'catapult'"), d.output)
        self.assert_gone(pid)
        [_, second] = self.pids()
        self.assertEqual(self.env_of(second)["ZUB_PT_SERVER_TRANSPORTS"], "trebuchet,catapult")

        # The line removed: ended, and the daemon runs on.
        self.write_config()
        d.signal(signal.SIGHUP)
        self.assert_gone(second)
        self.stop(d)
        # Where the transport listened is kept for its next start.
        with open(os.path.join(self.data, "state")) as f:
            self.assertIn("TransportProxy trebuchet 127.0.0.1:4430\n", f.read())

    def test_an_automatic_orport_is_given_as_the_port_it_bound(self):
        conf = self.write_config("ServerTransportPlugin " + self.plugin("server"))
        d = self.start("-f", conf, "Log", "info stdout", "Nickname", "relay1",
                       "ORPort", "127.0.0.1:auto")
        self.assertTrue(d.wait_for("Registered server transport 'trebuchet'"), d.output)
        bound = re.search(r"Opened OR listener on 127\.0\.0\.1:(\d+)", d.output).group(1)
        [pid] = self.pids()
        self.assertEqual(self.env_of(pid)["ZUB_PT_ORPORT"], "127.0.0.1:" + bound)

    def test_client_proxy_for_a_bridge_gets_the_outgoing_proxy(self):
        proxy_port = free_port()
        conf = self.write_config(
            "UseBridges 1", "Bridge trebuchet 127.0.0.1:%d" % free_port(),
            "ClientTransportPlugin " + self.plugin("client"),
            "Socks5Proxy 127.0.0.1:%d" % proxy_port, "Socks5ProxyUsername u",
            "Socks5ProxyPassword p")
        # No client port: the client's transports alone have their proxy
        # driven.
        d = Daemon(self.data, "-f", conf, "Log", "info stdout", env=self.env, cwd=self.tmp)
        self.daemons.append(d)
        self.assertTrue(d.wait_for(READY), d.output)
        self.assertTrue(d.wait_for("Successfully registered transport trebuchet"), d.output)
        [pid] = self.pids()
        env = self.env_of(pid)
        self.assertEqual(env["ZUB_PT_CLIENT_TRANSPORTS"], "trebuchet")
        self.assertEqual(env["ZUB_PT_PROXY"], "socks5://u:p@127.0.0.1:%d" % proxy_port)
        for server_only in ("ZUB_PT_EXIT_ON_STDIN_CLOSE", "ZUB_PT_EXTENDED_SERVER_PORT",
                            "ZUB_PT_ORPORT", "ZUB_PT_SERVER_TRANSPORTS"):
            self.assertNotIn(server_only, env)
        # The proxy's credentials reach the child only.
        self.assertNotIn("u:p@", d.output)
        self.stop(d)
        self.assert_gone(pid)

    def test_failing_proxies_end_alone(self):
        cases = [
            ("missing program", "trebuchet exec /nonexistent/fakept",
             "Could not launch managed proxy executable at '/nonexistent/fakept' "
             "('No such file or directory')."),
            ("early exit", self.plugin("early-exit"),
             "Most probably the managed proxy stopped running."),
            ("bad method", self.plugin("bad-method"),
             "failed the configuration protocol and will be destroyed."),
            ("garbage first", self.plugin("garbage"),
             'Unknown line received by managed proxy ("\\033]0;owned\\007\\001").'),
        ]
        for name, line, text in cases:
            with self.subTest(name):
                conf = self.write_config("ServerTransportPlugin " + line)
                d = self.start("-f", conf, *self.relay_args())
                self.assertTrue(d.wait_for(text), d.output)
                # The daemon runs on; the broken proxy's process is gone.
                self.assertIsNone(d.proc.poll())
                for pid in self.pids()[:-1] if name == "garbage first" else self.pids():
                    self.assert_gone(pid)
                self.stop(d)
                for pid in self.pids():
                    self.assert_gone(pid)
                if os.path.exists(os.path.join(self.record, "pids")):
                    os.remove(os.path.join(self.record, "pids"))


if __name__ == "__main__":
    unittest.main()
