"""The DNS port of the real daemon, with questions the client answers
without the network: automapped onion names, types it does not serve,
reverse lookups of plain names and senders SocksPolicy refuses, and
datagrams too short to be a query."""

import os
import socket
import unittest

import dnsquery
from zubproc import READY, Daemon, DaemonCase, free_port

A, PTR, MX = 1, 12, 15


class DnsPort(DaemonCase):
    prefix = "zub-dnsport-"

    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.daemon = Daemon(os.path.join(self.tmp, "data"), "-f",
                             os.path.join(self.tmp, "missing"), "--ignore-missing-zubrc",
                             "DNSPort", "127.0.0.1:%d" % self.port,
                             "AutomapHostsOnResolve", "1",
                             "SocksPolicy", "reject 127.0.0.2, accept *",
                             # Without directory information a lookup that
                             # waits for a circuit is given up at once.
                             "SocksTimeout", "0",
                             env=self.env, cwd=self.tmp)
        self.assertTrue(self.daemon.wait_for(READY), self.daemon.output)

    def test_answers_the_client_gives_itself(self):
        qid, flags, rcode, answers = dnsquery.ask(
            self.port, [("AbcdefghijklMnop.onion", A)])
        self.assertEqual((qid, rcode), (0x4242, 0))
        self.assertTrue(flags & 0x80)
        self.assertEqual(len(answers), 1)
        name, rtype, ttl, address = answers[0]
        self.assertEqual((name, rtype), ("AbcdefghijklMnop.onion", A))
        self.assertGreaterEqual(ttl, 60)
        self.assertTrue(address.startswith("127."), address)

        cases = [
            ("MX only", [("mail.example.test", MX)], "127.0.0.1", 4),
            ("PTR for a plain name", [("www.example.test", PTR)], "127.0.0.1", 2),
            ("a sender SocksPolicy refuses", [("www.example.test", A)], "127.0.0.2", 5),
        ]
        for what, questions, source, want in cases:
            with self.subTest(what):
                _, _, rcode, answers = dnsquery.ask(self.port, questions, source)
                self.assertEqual(rcode, want)
                self.assertEqual(answers, [])
        self.assertNotIn("Bug:", self.daemon.output)

    def test_datagrams_too_short_for_a_header_leave_the_port_serving(self):
        query = dnsquery.query(0x4242, [("www.example.test", A)])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for size in (0, 1, 11):
                s.sendto(query[:size], ("127.0.0.1", self.port))
        _, _, rcode, _ = dnsquery.ask(self.port, [("mail.example.test", MX)])
        self.assertEqual(rcode, 4)
        self.assertIsNone(self.daemon.proc.poll())
        self.assertNotIn("Bug:", self.daemon.output)


if __name__ == "__main__":
    unittest.main()
