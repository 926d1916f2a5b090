"""Choosing circuits for SOCKS streams in a real client whose cache holds a
seeded consensus of twenty exits accepting ports 80 and 443, none of them
running (their OR ports refuse connections): a request to a port no exit
accepts is refused at once; one to an accepted port waits while circuits
are launched and fail, and is given up after SocksTimeout; destinations
never reach the log; the daemon serves the next client."""

import os
import socket
import struct
import unittest

from zubproc import READY, Daemon, DaemonCase, free_port, free_ports, seed

ENOUGH = "We now have enough directory information to build circuits."


def socks5_connect(port, host, dest_port, timeout=60):
    """The reply to a SOCKS 5 CONNECT to host:dest_port (without the
    negotiation reply), or b"" when the daemon closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            return b""
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + struct.pack("!H", dest_port))
        got = b""
        while len(got) < 10:
            b = s.recv(10 - len(got))
            if not b:
                break
            got += b
        return got


class CircuitChoice(DaemonCase):
    prefix = "zub-choice-"

    def setUp(self):
        super().setUp()
        data = os.path.join(self.tmp, "data")
        os.mkdir(data, 0o700)
        seed("certs", data)
        seed("consensus", data, flavor="microdesc", relays=20,
             or_ports=",".join(str(p) for p in free_ports(20)))
        seed("microdescs", data, relays=20)
        zubrc = os.path.join(self.tmp, "zubrc")
        with open(zubrc, "w") as f:
            f.write(seed("dirauthority", data))
            # The relays share a /16: without this no path could be chosen.
            f.write("Log info stdout\nUseEntryGuards 0\nEnforceDistinctSubnets 0\n"
                    "SocksTimeout 5\nMaxClientCircuitsPending 2\n")
        self.port = free_port()
        self.daemon = Daemon(data, "-f", zubrc, env=self.env, cwd=self.tmp,
                             socks_port="127.0.0.1:%d" % self.port)
        self.assertTrue(self.daemon.wait_for(READY), self.daemon.output)
        self.assertTrue(self.daemon.wait_for(ENOUGH), self.daemon.output)

    def test_refused_at_once_or_given_up_after_socks_timeout(self):
        d = self.daemon
        # No exit accepts port 22.
        reply = socks5_connect(self.port, b"www.example.test", 22)
        self.assertEqual(reply[:2], b"\x05\x01", d.output)
        self.assertTrue(d.wait_for("No Zub server allows exit to [scrubbed]:22. Rejecting."),
                        d.output)
        # Port 80 is accepted: the stream waits for a circuit that never
        # opens, and is given up.
        reply = socks5_connect(self.port, b"www.example.test", 80)
        self.assertEqual(len(reply), 10, d.output)
        self.assertEqual(reply[0], 5)
        self.assertNotEqual(reply[1], 0, d.output)
        self.assertTrue(d.wait_for(" seconds to get a connection to [scrubbed]:80. Giving up."),
                        d.output)
        # The daemon goes on serving.
        self.assertEqual(socks5_connect(self.port, b"www.example.test", 22)[:2], b"\x05\x01")
        self.assertIsNone(d.proc.poll())
        self.assertNotIn("www.example.test", d.output)


if __name__ == "__main__":
    unittest.main()
