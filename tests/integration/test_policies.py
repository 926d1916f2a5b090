"""Address-policy options through the real binary: a malformed entry
discards its whole list and fails validation with its option's message,
a public relay that asked for nothing about exiting is told once that
it is no exit, a client's reachable addresses are rebuilt each time
its options are set, and the SOCKS port admits clients by SocksPolicy."""

import os
import signal
import socket
import subprocess
import unittest

from zubproc import READY, Daemon, DaemonCase, free_port

ZUB = os.environ.get("ZUB_BIN", "zub")
TIMEOUT = 60
FAILED = "Failed to parse/validate config: "
REJECT_ALL = ("Zub cannot connect to the Internet if ReachableAddresses, ReachableORAddresses, "
              "or ReachableDirAddresses reject all addresses. Please accept some addresses in "
              "these options.")
REJECT_IPV4 = ("You have set ClientUseIPv4 1, but ReachableAddresses, ReachableORAddresses, or "
               "ReachableDirAddresses reject all IPv4 addresses. Zub will not connect using IPv4.")
NON_EXIT = ("By default, Zub does not run as an exit relay. If you want to be an exit relay, "
            "set ExitRelay to 1. To suppress this message in the future, set ExitRelay to 0.")


class PolicyOptions(DaemonCase):
    prefix = "zub-policies-"

    def zubrc(self, *lines):
        path = os.path.join(self.tmp, "zubrc")
        with open(path, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        return path

    def verify(self, *lines):
        data = os.path.join(self.tmp, "data")
        return subprocess.run([ZUB, "--verify-config", "-f", self.zubrc("SocksPort 0", *lines),
                               "DataDirectory", data],
                              capture_output=True, text=True, env=self.env, cwd=self.tmp,
                              timeout=TIMEOUT)

    def test_a_malformed_entry_discards_its_list_and_names_its_option(self):
        cases = [
            (["ExitPolicy accept *:80,reject bogus:*,accept *:443"], "ExitPolicy",
             "reject bogus:*"),
            (["ExitPolicy accept *:80", "DirPolicy accept 300.1.1.1"], "DirPolicy",
             "accept 300.1.1.1"),
            # The exit policy is checked first.
            (["ExitPolicy frobnicate", "DirPolicy accept 300.1.1.1"], "ExitPolicy",
             "frobnicate"),
            (["SocksPolicy accept 127.0.0.1, nonsense"], "SocksPolicy", "nonsense"),
            (["ReachableAddresses *:80,*:99999"], "ReachableAddresses", "*:99999"),
        ]
        for lines, option, entry in cases:
            with self.subTest(zubrc=lines):
                r = self.verify(*lines)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("Malformed policy '%s'. Discarding entire policy list." % entry,
                              r.stdout)
                self.assertIn(FAILED + "Error in %s entry.\n" % option, r.stdout)
                self.assertNotIn("Configuration was valid", r.stdout)

    def test_good_policies_verify(self):
        r = self.verify("ExitRelay 1", "ExitPolicy accept *:80, accept *:443, reject *:*",
                        "DirPolicy accept 127.0.0.1, reject *", "SocksPolicy accept 127.0.0.0/8",
                        "AuthDirReject 192.0.2.1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.endswith("Configuration was valid\n"), r.stdout)

    def test_public_relay_is_told_once_that_it_is_no_exit(self):
        rc = self.zubrc("SocksPort 0", "ORPort 127.0.0.1:%d" % free_port(),
                        "AssumeReachable 1")
        self.daemon = d = Daemon(os.path.join(self.tmp, "data"), "-f", rc, env=self.env,
                                 cwd=self.tmp, socks_port=None)
        self.assertTrue(d.wait_for(NON_EXIT), d.output)
        self.assertTrue(d.wait_for(READY), d.output)
        # A running relay rereads its options on HUP; the notice stays single.
        # The loop handles the HUP before the TERM sent after it.
        d.signal(signal.SIGHUP)
        self.assertTrue(d.wait_for("Received reload signal (hup)."), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(TIMEOUT), 0, d.output)
        self.assertEqual(d.output.count(NON_EXIT), 1, d.output)

    def test_relay_that_chose_is_not_told(self):
        for choice in ["ExitRelay 0", "ExitRelay 1", "ExitPolicy reject *:*"]:
            with self.subTest(choice=choice):
                r = self.verify("ORPort 127.0.0.1:%d" % free_port(), choice)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotIn(NON_EXIT, r.stdout)

    def test_reachable_addresses_follow_the_options_in_force(self):
        rc = self.zubrc("SocksPort 0", "ReachableAddresses reject *:*")
        self.daemon = d = Daemon(os.path.join(self.tmp, "data"), "-f", rc, env=self.env,
                                 cwd=self.tmp, socks_port=None)
        self.assertTrue(d.wait_for(REJECT_ALL), d.output)
        self.assertTrue(d.wait_for(READY), d.output)
        # The reread options build the policies anew, with their own warning.
        self.zubrc("SocksPort 0", "ReachableORAddresses reject *4:*")
        d.signal(signal.SIGHUP)
        self.assertTrue(d.wait_for("Received reload signal (hup)."), d.output)
        self.assertTrue(d.wait_for(REJECT_IPV4), d.output)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(TIMEOUT), 0, d.output)
        self.assertEqual(d.output.count(REJECT_ALL), 1, d.output)

    def test_socks_policy_admits_clients_by_their_address(self):
        port = free_port()
        rc = self.zubrc("SocksPort 127.0.0.1:%d" % port, "SocksPolicy accept 127.0.0.2, reject *")
        self.daemon = d = Daemon(os.path.join(self.tmp, "data"), "-f", rc, env=self.env,
                                 cwd=self.tmp, socks_port=None)
        self.assertTrue(d.wait_for(READY), d.output)

        def greet(source):
            """What the port answers a SOCKS 5 greeting from `source`."""
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                          source_address=(source, 0)) as s:
                s.sendall(b"\x05\x01\x00")
                got = b""
                try:
                    while len(got) < 2:
                        chunk = s.recv(2 - len(got))
                        if not chunk:
                            break
                        got += chunk
                except ConnectionResetError:
                    pass
                return got

        self.assertEqual(greet("127.0.0.2"), b"\x05\x00")
        self.assertEqual(greet("127.0.0.1"), b"")
        self.assertTrue(d.wait_for("Denying socks connection from untrusted address 127.0.0.1."),
                        d.output)


if __name__ == "__main__":
    unittest.main()
