"""The DNS port of the real daemon, with questions the client answers
without the network: automapped onion names, types it does not serve,
reverse lookups of plain names and senders SocksPolicy refuses."""

import os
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


if __name__ == "__main__":
    unittest.main()
