"""Hostile and clumsy controllers against the real daemon: dribbled,
pipelined and LF-only commands, "+" bodies, lines past the limit, bad
quoting, commands before authentication, HTTP and binary-protocol probes,
unknown and obsolete verbs, and hundreds of connections at once."""

import os
import random
import threading
import time

from controller import ControlCase, Controller

V0_TEXT = (b"The v0 control protocol is not supported by Zub 0.1.2.17 and later; "
           b"upgrade your controller.")


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class ControlInputCase(ControlCase):
    prefix = "zub-ctlinput-"

    def setUp(self):
        super().setUp()
        self.d = self.start_controlled("DisableNetwork", "1", "MaxCircuitDirtiness", "600")
        with open(os.path.join(self.d.data_dir, "control_auth_cookie"), "rb") as f:
            self.auth = b"AUTHENTICATE " + f.read().hex().encode() + b"\r\n"

    def exchange(self, pieces, expect_len=None, dribble=False):
        """Sends the pieces (each byte alone with `dribble`) from a thread,
        so a daemon that stops reading cannot block the test, and returns
        what came back: all of it up to the end of the stream, or once
        `expect_len` bytes are there."""
        c = self.connect(self.d)

        def send():
            try:
                for p in pieces:
                    if dribble:
                        for i in range(len(p)):
                            c.send(p[i:i + 1])
                            time.sleep(0.002)
                    else:
                        c.send(p)
            except OSError:
                pass

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        if expect_len is None:
            got, closed = c.read_until_eof(), True
        else:
            got = c.read_bytes(expect_len)
            closed = c.eof
        sender.join(30)
        return got, closed

    def getconf_dirtiness(self):
        with Controller.from_port_file(self.d.port_file) as c:
            c.authenticate()
            return c.command("GETCONF MaxCircuitDirtiness").raw()

    def test_hostile_input(self):
        auth, ok = self.auth, b"250 OK\r\n"
        dirty = b"250 MaxCircuitDirtiness=600\r\n"
        long_line = b"SETCONF MaxCircuitDirtiness=1234 Nickname=" + b"a" * 2000000 + b"\r\n"
        v0 = bytes([(len(V0_TEXT) + 4) >> 8, (len(V0_TEXT) + 4) & 255, 0, 0, 0, 1]) + V0_TEXT + b"\0\0"
        cases = [
            # name, pieces, expected reply, whether it ends the connection
            ("dribbled", [auth + b"GETCONF MaxCircuitDirtiness\r\n"], ok + dirty, False, True),
            ("pipelined", [auth + b"GETCONF MaxCircuitDirtiness\r\nUSEFEATURE\r\nFOO\r\nQUIT\r\n"],
             ok + dirty + ok + b'510 Unrecognized command "FOO"\r\n250 closing connection\r\n',
             True, False),
            ("line feeds alone", [auth.replace(b"\r\n", b"\n") + b"GETCONF MaxCircuitDirtiness\n"],
             ok + dirty, False, False),
            ("unknown and obsolete verbs",
             [auth + b"FROBNICATE version\r\nSETROUTERPURPOSE a b\r\nADD_ONION x\r\n"],
             ok + b'510 Unrecognized command "FROBNICATE"\r\n511 SETROUTERPURPOSE is obsolete.\r\n'
             b'512 Missing argument to ADD_ONION\r\n', False, False),
            ("a line of two million bytes", [auth, long_line], ok + b"500 Line too long.\r\n", True,
             False),
            ("a flood without line feed", [auth, b"a" * 1200000],
             ok + b"500 Line too long.\r\n", True, False),
            ("an unclosed quote", [b'AUTHENTICATE "secret\r\n'],
             b"551 Invalid quoted string.  You need to put the password in double quotes.\r\n",
             True, False),
            ("an unclosed quote after authentication", [auth + b'SETCONF Nickname="abc\r\n'],
             ok + b"551 Couldn't parse string\r\n", False, False),
            ("GETCONF before authentication", [b"GETCONF MaxCircuitDirtiness\r\n" + auth],
             b"514 Authentication required.\r\n", True, False),
            ("QUIT before authentication", [b"quit\r\nGETCONF x\r\n"],
             b"250 closing connection\r\n", True, False),
            ("the binary protocol", [b"\x00\x00\x00\x01\x00\x00"], v0, True, False),
        ]
        for name, pieces, reply, closes, dribble in cases:
            with self.subTest(name):
                got, closed = self.exchange(pieces, None if closes else len(reply), dribble)
                self.assertEqual(got, reply)
                self.assertEqual(closed, closes)

        for name, first in (("PROTOCOLINFO", b"PROTOCOLINFO 1\r\n"),
                            ("AUTHCHALLENGE", b"AUTHCHALLENGE SAFECOOKIE\r\n")):
            with self.subTest("a second " + name):
                got, closed = self.exchange([first + first])
                self.assertTrue(got.startswith(b"250"), got)
                self.assertTrue(got.endswith(b"\r\n514 Authentication required.\r\n"), got)

        with self.subTest("an HTTP request"):
            got, _ = self.exchange([b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"])
            head, _, body = got.partition(b"\r\n\r\n")
            self.assertEqual(head, b"HTTP/1.0 501 Zub ControlPort is not an HTTP proxy\r\n"
                                   b"Content-Type: text/html; charset=iso-8859-1")
            self.assertIn(b"<title>Zub's ControlPort is not an HTTP proxy</title>", body)
            self.assertGreater(len(body), 512)
            self.assertTrue(self.d.wait_for("Received HTTP request on ControlPort"),
                            self.d.output)

        # Nothing refused took effect.
        self.assertEqual(self.getconf_dirtiness(), dirty.decode())
        self.assertNotIn("Bug:", self.d.output)

    def test_plus_command_bodies(self):
        # The body takes the place of the configuration file; the command
        # line still counts on top of it.
        c = self.login(self.d)
        for terminator, value in ((".\n", "700"), (".\r\n", "800")):
            with self.subTest(terminator):
                c.send("+LOADCONF\r\nMaxCircuitDirtiness 1\r\nNewCircuitPeriod %s\r\n%s"
                       % (value, terminator))
                self.assertEqual(c.read_reply().raw(), "250 OK\r\n")
                self.assertEqual(c.command("GETCONF NewCircuitPeriod MaxCircuitDirtiness").raw(),
                                 "250-NewCircuitPeriod=%s\r\n250 MaxCircuitDirtiness=600\r\n"
                                 % value)

    def test_hundreds_of_connections_at_once(self):
        pid = self.d.proc.pid
        self.assertEqual(self.getconf_dirtiness(), "250 MaxCircuitDirtiness=600\r\n")
        baseline = open_descriptors(pid)
        rng = random.Random(84)
        held = []
        try:
            for i in range(300):
                c = Controller.from_port_file(self.d.port_file)
                held.append(c)
                kind = i % 3
                if kind == 0:
                    c.send(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600))))
                elif kind == 1:
                    c.send(rng.choice([b"PROTOCOLINFO", b"AUTHENTICATE 00", b"+LOADCONF\r\nx"]))
                else:
                    c.send(self.auth + b"USEFEATURE\r\n")
            logged_in = [c for i, c in enumerate(held) if i % 3 == 2]
            for c in logged_in:
                self.assertEqual(c.read_bytes(16), b"250 OK\r\n250 OK\r\n")
            # A well-behaved controller is answered in the middle of it all.
            self.assertEqual(self.getconf_dirtiness(), "250 MaxCircuitDirtiness=600\r\n")
        finally:
            for c in held:
                c.close()
        deadline = time.monotonic() + 30
        while open_descriptors(pid) > baseline and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(open_descriptors(pid), baseline)
        self.assertNotIn("Bug:", self.d.output)
