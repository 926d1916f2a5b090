"""Streams into version-2 onion services on one voted loopback network, one
member hosting three services from its configuration file: a limit of two
streams per rendezvous circuit refusing the third stream and keeping the
circuit, or closing it with HiddenServiceMaxStreamsCloseCircuit; a stream
to an unmapped port closing the circuit, or refused alone with
HiddenServiceAllowUnknownPorts; a SIGHUP that changes only a service's
ports keeping its introduction points, and one that removes a service
closing its circuits."""

import os
import re
import signal
import unittest

import test_rend_v2 as v2
import zubproc
from controller import logged_in
from netservices import http_get
from testnet import CIRCUIT_OPENED

ESTABLISH_INTRO = "Received a legacy ESTABLISH_INTRO request on circuit"
RELOADED = "Received reload signal (hup)."
UNMAPPED = "No virtual port mapping exists for port 81 on service"
WAIT = 60


def introductions(service, address):
    """How many introductions to `address` reached the service: each
    client without a rendezvous circuit to it sends one."""
    return service.output.count('Received INTRODUCE2 cell for service "%s"' % address)


def get_page(stream):
    """The body of "/" asked for on an open SOCKS stream, read until the
    server ends the stream; None when no complete page came."""
    return http_get(stream.sock, "x")


def ended(stream):
    """True once the daemon ends an open stream (its circuit gone) within
    WAIT seconds, without data."""
    stream.sock.settimeout(WAIT)
    try:
        return stream.sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except OSError:
        return False


def circuits(c, address):
    """The member's circuits carrying `address`'s query: id -> purpose and
    onion-service state."""
    r = c.command("GETINFO circuit-status")
    assert r.ok, r
    text = r.lines[0][2].partition("\n")[2]
    return {circ: state for circ, state in re.findall(
        r"^(\d+) \S+ .*(PURPOSE=\S+ HS_STATE=\S+) REND_QUERY=%s\b" % address, text, re.M)}


def established(c, address):
    """The ids of the member's established introduction circuits for
    `address`."""
    return {circ for circ, state in circuits(c, address).items()
            if state == "PURPOSE=HS_SERVICE_INTRO HS_STATE=HSSI_ESTABLISHED"}


class StreamsAndReloads(v2.V2Network):
    prefix = "zub-rend-v2-streams-"

    def write_config(self, index, services):
        """The member's configuration file with `services` (directory name ->
        extra lines) in that order."""
        lines = ["ControlPort auto", "ControlPortWriteToFile " + self.control_file,
                 "RendPostPeriod 20"]
        for name, extra in services.items():
            lines += ["HiddenServiceDir " + os.path.join(self.tmp, "hs-" + name),
                      "HiddenServiceVersion 2",
                      "HiddenServicePort 80 127.0.0.1:%d" % self.web.port, *extra]
        self.net.zubrc("client%d" % index, lines)

    def open(self, client, address, port=80):
        s = v2.SocksStream(client.socks, address + ".onion", port)
        self.addCleanup(s.close)
        return s

    def test_limits_ports_and_reloads(self):
        services = {
            "limit": ["HiddenServiceMaxStreams 2", "HiddenServiceAllowUnknownPorts 1"],
            "close": ["HiddenServiceMaxStreams 2", "HiddenServiceMaxStreamsCloseCircuit 1"],
            "plain": [],
        }
        self.control_file = os.path.join(self.tmp, "service.ports")
        index = self.net.prepare_client()
        self.write_config(index, services)
        service = self.net.launch_client(index)
        # Two clients that reach the services only after the reloads, so
        # that they start from the descriptors at the directories.
        fresh = []
        for _ in range(2):
            port = zubproc.free_port()
            d = self.net.launch_client(self.net.prepare_client(), "SocksTimeout",
                                       str(self.socks_timeout), socks_port="127.0.0.1:%d" % port)
            d.socks = port
            fresh.append(d)
        self.assertTrue(service.wait_for(zubproc.READY, WAIT), service.output[-3000:])
        c = logged_in(self.control_file, service)
        self.addCleanup(c.close)
        self.assertTrue(c.command("SETEVENTS HS_DESC").ok)
        ids = {name: v2.hostname_lines(os.path.join(self.tmp, "hs-" + name))[0][0]
               for name in services}
        for name, address in ids.items():
            c.wait_event(lambda e: e.lines[0][2].startswith("HS_DESC UPLOADED " + address),
                         timeout=self.network_within)
        client = self.start_client()
        limit, close, plain = ids["limit"], ids["close"], ids["plain"]

        with self.subTest("two streams allowed, the unknown port refused alone"):
            self.assert_body(client, limit, "/", service)
            first = self.open(client, limit)
            self.assertEqual(0, first.status)
            self.assertNotEqual(0, self.open(client, limit, 81).status)
            second = self.open(client, limit)
            self.assertEqual(0, second.status)
            self.assertNotEqual(0, self.open(client, limit).status)
            # The circuit carries its two streams still; once one ends,
            # another fits.
            self.assertEqual(v2.PAGE, get_page(first))
            fourth = self.open(client, limit)
            self.assertEqual(0, fourth.status)
            self.assertEqual([v2.PAGE, v2.PAGE], [get_page(fourth), get_page(second)])
            self.assertEqual(1, introductions(service, limit), service.output[-5000:])
            self.assertIn("ignoring open stream request.  Circuit has 2 out of 2 streams.",
                          service.output)
            self.assertIn(UNMAPPED, service.output)

        with self.subTest("a third stream closes the circuit"):
            self.assert_body(client, close, "/", service)
            held = [self.open(client, close) for _ in range(2)]
            self.assertEqual([0, 0], [s.status for s in held])
            self.assertNotEqual(0, self.open(client, close).status)
            self.assertEqual([True, True], [ended(s) for s in held])
            self.assert_body(client, close, "/", service)
            self.assertEqual(2, introductions(service, close), service.output[-5000:])

        with self.subTest("an unmapped port closes the circuit"):
            self.assert_body(client, plain, "/", service)
            held = self.open(client, plain)
            self.assertEqual(0, held.status)
            self.assertNotEqual(0, self.open(client, plain, 81).status)
            self.assertTrue(ended(held))
            self.assertEqual(2, service.output.count(UNMAPPED))

        # The authorities are relays of the network too.
        relays = [m.daemon for m in self.net.authorities + self.net.relays]

        def registrations():
            return sum(d.output.count(ESTABLISH_INTRO) for d in relays)

        with self.subTest("new ports keep the introduction points"):
            before = registrations()
            self.assertGreaterEqual(before, 3 * len(services))
            points = established(c, limit)
            self.assertEqual(3, len(points), points)
            services["limit"].append("HiddenServicePort 81 127.0.0.1:%d" % self.web.port)
            self.write_config(index, services)
            service.signal(signal.SIGHUP)
            self.assertTrue(service.wait_for(RELOADED, WAIT), service.output[-3000:])
            on_81 = self.open(client, limit, 81)
            self.assertEqual((0, v2.PAGE), (on_81.status, get_page(on_81)))
            # A newcomer's descriptor names the same points.
            self.assertTrue(fresh[0].wait_for(CIRCUIT_OPENED, WAIT), fresh[0].output[-3000:])
            status, body = self.curl(fresh[0], limit, ":81/")
            self.assertEqual((0, v2.sha(v2.PAGE)), (status, v2.sha(body)))
            self.assertEqual(points, established(c, limit))
            self.assertEqual(before, registrations())

        with self.subTest("a removed service's circuits close"):
            going = circuits(c, plain)
            self.assertEqual(3, len(established(c, plain)), going)
            c.command("SETEVENTS CIRC")
            del services["plain"]
            self.write_config(index, services)
            service.signal(signal.SIGHUP)
            for circ in going:
                c.wait_event(lambda e: re.match(r"CIRC %s (CLOSED|FAILED) " % circ,
                                                e.lines[0][2]), timeout=WAIT)
            self.assertEqual({}, circuits(c, plain))
            self.assertEqual(points, established(c, limit))
            self.assertTrue(fresh[1].wait_for(CIRCUIT_OPENED, WAIT), fresh[1].output[-3000:])
            self.assert_fails(fresh[1], plain)
        self.net.check_clean_shut_down(self)


if __name__ == "__main__":
    unittest.main()
