"""Options validation through the real binary: a bad value from each group of
checks is refused with its message before anything is opened or written,
and warn-only settings still verify."""

import concurrent.futures
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from zubproc import Daemon, free_port

ZUB = os.environ.get("ZUB_BIN", "zub")
TIMEOUT = 60
FAILED = "Failed to parse/validate config: "


# (zubrc text, message) — the refused value and what the refusal says.
REJECTED = [
    # Sequence, paths, logging and client settings.
    ("Nickname ThisNicknameIsTooLong20\n",
     "Nickname 'ThisNicknameIsTooLong20', nicknames must be between 1 and 19 characters "
     "inclusive, and must contain only the characters [a-zA-Z0-9]."),
    ("PidFile relative.pid\nRunAsDaemon 1\n",
     "You have specified at least one relative path (see above) with the RunAsDaemon option. "
     "RunAsDaemon is not compatible with relative paths."),
    ("TransProxyType ipfw\n", "ipfw is a FreeBSD-specific and OS X/Darwin-specific feature."),
    ("ConnLimit 0\n", "ConnLimit must be greater than 0, but was set to 0"),
    ("SafeLogging maybe\n", "Unrecognized value '\"maybe\"' in SafeLogging"),
    ("KeepalivePeriod 0\n", "KeepalivePeriod option must be positive."),
    ("Socks5Proxy 127.0.0.1:1080\nHTTPSProxy 127.0.0.1:443\n",
     "You have configured more than one proxy type. (Socks4Proxy|Socks5Proxy|HTTPSProxy)"),
    ("HashedControlPassword 16:ABCD\n",
     "Bad HashedControlPassword: wrong length or bad encoding"),
    ("UseBridges 1\n", "If you set UseBridges, you must specify at least one bridge."),
    ("Bridge 300.1.1.1:443\n", "Bridge line did not parse. See logs for details."),
    # Memory, relay, bandwidth, accounting and bridge settings.
    ("BandwidthRate 2147483649\nBandwidthBurst 3 GB\n",
     "BandwidthRate (2147483648) must be at most 2147483647"),
    ("PublishServerDescriptor v3,bridge\n",
     "Bridges are not supposed to publish router descriptors to the directory authorities. "
     "Please correct your PublishServerDescriptor line."),
    ("AccountingRule MAX\n", "AccountingRule must be 'sum', 'max', 'in', or 'out'"),
    ("MyFamily bad!name\n", "Invalid nickname 'bad!name' in MyFamily line"),
    ("NodeFamily 300.1.2.3/40\n", "NodeFamily line did not parse. See logs for details."),
    ("ConstrainedSockets 1\nConstrainedSockSize 8193\n",
     "ConstrainedSockSize is invalid.  Must be a value between 2048 and 262144 in 1024 byte "
     "increments."),
    ("BridgeRelay 1\n", "BridgeRelay is 1, ORPort is not set. This is an invalid combination."),
    # Authority, voting, testing-network, onion-service and scheduler settings.
    ("V3AuthVotingInterval 90000\n", "V3AuthVotingInterval is insanely high."),
    ("TestingDirConnectionMaxStall 3 minutes\n",
     "TestingDirConnectionMaxStall may only be changed in testing Zub networks!"),
    ("HiddenServiceSingleHopMode 1\n",
     "HiddenServiceSingleHopMode does not provide any server anonymity. It must be used with "
     "HiddenServiceNonAnonymousMode set to 1."),
    ("DirAuthority 192.0.2.1:80 ABCD\n",
     "Directory authority/fallback line did not parse. See logs for details."),
    ("FallbackDir 192.0.2.1:80 orport=9001\n",
     "Directory authority/fallback line did not parse. See logs for details."),
    # Two listeners on one address and port: only the first could bind.
    ("HTTPTunnelPort 127.0.0.1:19050\nHTTPTunnelPort 127.0.0.1:19050\n",
     "\"HTTPTunnelPort 127.0.0.1:19050\" and \"HTTPTunnelPort 127.0.0.1:19050\" would both "
     "listen on 127.0.0.1:19050."),
    # The virtual networks must leave room for many automatic mappings.
    ("VirtualAddrNetworkIPv4 10.1.0.0/17\n",
     "VirtualAddressNetwork expects a /16 network or larger"),
    ("VirtualAddrNetworkIPv6 [FE80::]/105\n",
     "VirtualAddressNetworkIPv6 expects a /104 network or larger"),
    ("Schedulers KIST,Fair\n",
     "Unknown type \"Fair\" in option Schedulers. Possible values are KIST, KISTLite and "
     "Vanilla."),
]

AUTHORITY = ("AuthoritativeDirectory 1\nV3AuthoritativeDirectory 1\nContactInfo a@example.com\n"
             "ORPort 127.0.0.1:{port}\nDirPort 127.0.0.1:{port2}\n")

# (zubrc text, a warning or notice it logs) — accepted all the same.
WARNED = [
    ("PathsNeededToBuildCircuits 0.1\n",
     "PathsNeededToBuildCircuits is too low. Increasing to 0.25"),
    ("MaxMemInQueues 100 MB\n",
     "MaxMemInQueues must be at least 256 MB for now. Ideally, have it as large as you can "
     "afford."),
    ("V3AuthVotingInterval 7000\n",
     "V3AuthVotingInterval does not divide evenly into 24 hours."),
    ("HTTPProxy 127.0.0.1:3128\n",
     "HTTPProxy configured, but no SOCKS proxy or HTTPS proxy configured."),
    ("ORPort 127.0.0.1:{port}\nBridgeRelay 1\nBridgeDistribution carrier_pigeon\n",
     "Unrecognized BridgeDistribution value \"carrier_pigeon\". I'll assume you know what you "
     "are doing..."),
    # Nobody may drive an unauthenticated controller: cookies are turned on.
    # An authority reads its bandwidth and guardfraction files once and
    # checks its package lines; none of their problems stops it.
    (AUTHORITY + "RecommendedPackages zub 1.0 https://example.com/zub sha256=\n",
     "Invalid RecommendedPackage line \"zub 1.0 https://example.com/zub sha256=\" will be "
     "ignored"),
    (AUTHORITY + "V3BandwidthsFile {data}/no-such-file\n",
     "Can't open bandwidth file at configured location: {data}/no-such-file"),
    (AUTHORITY + "GuardfractionFile {data}/no-such-file\n",
     "Cannot open guardfraction file '{data}/no-such-file'. Failing."),
    ("ControlPort 127.0.0.1:{port}\n",
     "ControlPort is open, but no authentication method has been configured. Turning on "
     "CookieAuthentication: controllers must read the cookie from "
     "\"{data}/control_auth_cookie\""),
]


class Validation(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-validate-")
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self):
        return {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}

    def verify(self, i, text):
        """Runs --verify-config on `text` in case directory i; the result,
        the data directory and its contents before and after."""
        case = os.path.join(self.tmp, "case%d" % i)
        os.mkdir(case)
        data = os.path.join(case, "data")
        os.mkdir(data, 0o700)
        with open(os.path.join(data, "keep"), "w") as f:
            f.write("untouched\n")
        before = sorted(os.listdir(data))
        rc = os.path.join(case, "zubrc")
        with open(rc, "w") as f:
            f.write("SocksPort 0\n" +
                    text.format(port=free_port(), port2=free_port(), data=data))
        r = subprocess.run([ZUB, "--verify-config", "-f", rc, "DataDirectory", data],
                           capture_output=True, text=True, env=self.env(), cwd=case,
                           timeout=TIMEOUT)
        return r, data, before, sorted(os.listdir(data))

    def run_all(self, cases):
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            futures = [pool.submit(self.verify, i, text) for i, (text, _) in enumerate(cases)]
            return [f.result() for f in futures]

    def test_bad_values_are_refused_before_anything_is_written(self):
        for (text, message), (r, data, before, after) in zip(REJECTED, self.run_all(REJECTED)):
            with self.subTest(zubrc=text):
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(FAILED + message + "\n", r.stdout)
                self.assertNotIn("Configuration was valid", r.stdout)
                self.assertEqual(after, before)

    def test_warnings_do_not_stop_validation(self):
        for (text, warning), (r, data, before, after) in zip(WARNED, self.run_all(WARNED)):
            with self.subTest(zubrc=text):
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertTrue(r.stdout.endswith("Configuration was valid\n"), r.stdout)
                self.assertIn(warning.format(data=data), r.stdout)
                self.assertEqual(after, before)

    def test_daemon_with_a_refused_value_binds_nothing(self):
        data = os.path.join(self.tmp, "data")
        port = free_port()
        rc = os.path.join(self.tmp, "zubrc")
        with open(rc, "w") as f:
            f.write("SocksPort 127.0.0.1:%d\nAccountingRule MAX\n" % port)
        d = Daemon(data, "-f", rc, env=self.env(), cwd=self.tmp, socks_port=None)
        try:
            status = d.wait(TIMEOUT)
        finally:
            d.stop()
            d.proc.stdout.close()
        self.assertEqual(status, 1, d.output)
        self.assertIn(FAILED + "AccountingRule must be 'sum', 'max', 'in', or 'out'", d.output)
        self.assertNotIn("Opening Socks listener", d.output)
        self.assertFalse(os.path.exists(data))
        # Nothing holds the port now, and nothing ever announced holding it.
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))


if __name__ == "__main__":
    unittest.main()
