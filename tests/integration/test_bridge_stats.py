"""Bridges of the test network. One counts its clients by country: a client
that uses it (a Bridge line naming its ORPort) is seen from its own address,
in the country the bridge's GeoIP table gives it, and the bridge's
controller answers "status/clients-seen" with the summary rounded up to
eights (and "ip-to-country/" with the table's answers). Another stands
behind the fake transport: a client's page comes through it, and the bridge
saw the client with the transport's name."""

import os
import re
import shutil
import subprocess
import time
import unittest

import zubproc
from controller import Controller, wait_for_port_file
from netservices import HttpServer
from testnet import NAME, TestNetwork, bridge_client_options, bridge_options, exit_network

TIMEOUT = 60
# All of 127.0.0.0/8 in one made-up country.
GEOIP = b"2130706432,2147483647,ZZ\n"


class BridgeStats(zubproc.DaemonCase):
    prefix = "zub-bridgestats-"

    def setUp(self):
        super().setUp()
        # Three seeded relays and one unlisted member, the bridge.
        self.net = TestNetwork(self.tmp, self.env, relays=3, new_relays=1)
        self.addCleanup(self.net.stop)

    def test_a_client_is_counted_by_country(self):
        geoip = os.path.join(self.tmp, "geoip")
        with open(geoip, "wb") as f:
            f.write(GEOIP)
        bridge = self.net.relays[3]
        ports = os.path.join(self.tmp, "bridge.ports")
        debug_log = os.path.join(self.tmp, "bridge-debug.log")
        self.net.start(per_relay={3: [
            "BridgeRelay", "1", "PublishServerDescriptor", "0", "GeoIPFile", geoip,
            "ControlPort", "auto", "ControlPortWriteToFile", ports, "CookieAuthentication", "1",
            "SafeLogging", "0", "Log", "notice stdout", "Log", "debug file " + debug_log,
        ]})
        self.assertIsNotNone(wait_for_port_file(ports, bridge.daemon), bridge.daemon.output)
        c = Controller.from_port_file(ports, timeout=TIMEOUT)
        self.addCleanup(c.close)
        c.authenticate()

        def clients_seen(until):
            """The summary once `until` holds for it (or the time ran out)."""
            deadline = time.monotonic() + TIMEOUT
            while True:
                r = c.command("GETINFO status/clients-seen")
                summary = r.lines[0][2] if r.ok else str(r)
                if until(summary) or time.monotonic() > deadline:
                    return summary
                time.sleep(0.2)

        r = c.command("GETINFO ip-to-country/127.0.0.9 ip-to-country/ipv6-available")
        self.assertTrue(r.ok, r)
        self.assertEqual([line[2] for line in r.lines[:2]],
                         ["ip-to-country/127.0.0.9=zz", "ip-to-country/ipv6-available=0"])

        # Recording starts with the bridge's first periodic run: no client
        # yet.
        summary = clients_seen(lambda s: not s.startswith("551"))
        self.assertRegex(summary, r'^status/clients-seen=TimeStarted="\d{4}-\d\d-\d\d '
                                  r'\d\d:\d\d:\d\d" CountrySummary= IPVersions=v4=0,v6=0$')

        self.net.add_client("UseBridges", "1",
                            "Bridge", "%s:%d" % (bridge.address, bridge.or_port))
        summary = clients_seen(lambda s: "zz=" in s)
        self.assertRegex(summary, r'^status/clients-seen=TimeStarted="[^"]+" '
                                  r'CountrySummary=zz=8 IPVersions=v4=8,v6=0$')
        with open(debug_log) as f:
            seen = re.findall(r"Seen client from '([0-9.]+)' with transport '<no transport>'\.",
                              f.read())
        self.assertTrue(seen, "no client noted")
        self.assertTrue(all(a.startswith("127.") for a in seen), seen)


CURL = shutil.which("curl")


@unittest.skipUnless(CURL, "curl is not installed")
class BridgeBehindATransport(zubproc.DaemonCase):
    """A client reaches the network through a bridge behind the fake
    transport: its page comes through, and the bridge saw it with the
    transport's name."""
    prefix = "zub-bridgept-"

    def setUp(self):
        super().setUp()
        self.web = HttpServer({"/": b"through the bridge\n"})
        self.addCleanup(self.web.close)
        self.net, dns = exit_network(self.tmp, self.env, {NAME: "127.0.0.1"},
                                     ports=(self.web.port,), new_relays=1)
        self.addCleanup(dns.close)
        self.addCleanup(self.net.stop)

    def test_a_page_through_the_bridge(self):
        record = os.path.join(self.tmp, "record")
        os.mkdir(record)
        bridge = self.net.relays[3]
        debug_log = os.path.join(self.tmp, "bridge-debug.log")
        transport_port, transport_socks, socks = zubproc.free_ports(3)
        self.net.start(per_relay={3: bridge_options(bridge, transport_port, record) + [
            "SafeLogging", "0", "Log", "notice stdout", "Log", "debug file " + debug_log]})
        self.net.add_client(*bridge_client_options(bridge, transport_port, transport_socks, record),
                            socks_port=str(socks), circuit=True, timeout=TIMEOUT)
        out = subprocess.run(
            [CURL, "-sS", "--fail", "--max-time", "60", "--retry", "5", "--retry-all-errors",
             "--socks5-hostname", "127.0.0.1:%d" % socks,
             "http://%s:%d/" % (NAME, self.web.port)],
            capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr.decode() + self.net.clients[0].output)
        self.assertEqual(out.stdout, b"through the bridge\n")
        with open(debug_log) as f:
            log = f.read()
        seen = re.findall(r"Seen client from '([0-9.]+)' with transport 'trebuchet'\.", log)
        self.assertTrue(seen, "no client seen through the transport")
        self.assertTrue(all(a.startswith("127.") for a in seen), seen)


if __name__ == "__main__":
    unittest.main()
