"""A controller steering a client of a voted network: circuits built
through relays it names, streams that wait for it attached, redirected and
closed, circuits closed and repurposed, lookups answered as ADDRMAP events,
and a relay's descriptor handed to the client."""

import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from controller import ControllerError, logged_in
from netservices import DnsResponder, HttpServer, http_get
from testnet import TestNetwork
from zubproc import free_port

CURL = shutil.which("curl")
NAME = "www.zub.test"
PAGE = os.urandom(200 * 1024)
OTHER = b"the other port's page\n"
# An address outside the private ranges, whose reverse lookup the exits
# pass on to the responder.
REVERSE_ADDR, REVERSE_NAME = "192.0.2.7", "seven.zub.test"


def first_line(event):
    return event.lines[0][2]


def sha(data):
    return hashlib.sha256(data).hexdigest()


@unittest.skipUnless(CURL, "curl is not installed")
class ControlSteering(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zub-steering-")
        cls.env = {"HOME": cls.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        cls.web = HttpServer({"/": PAGE})
        cls.other = HttpServer({"/": OTHER})
        cls.dns = DnsResponder({NAME: "127.0.0.1",
                                ".".join(reversed(REVERSE_ADDR.split("."))) + ".in-addr.arpa":
                                REVERSE_NAME})
        ports = (cls.web.port, cls.other.port)
        cls.net = TestNetwork(
            cls.tmp, cls.env, relays=3, authorities=3, voting=True,
            exit_policy=", ".join("accept *:%d" % p for p in ports) + ", reject *:*",
            resolv_conf=cls.dns.resolv_conf(os.path.join(cls.tmp, "resolv.conf")),
            relay_options=["ExitPolicyRejectPrivate", "0", "ServerDNSDetectHijacking", "0"],
            authority_options=["TestingDirAuthVoteExit newrelay0",
                               "TestingDirAuthVoteGuard newrelay1,newrelay2"])
        try:
            cls.relay_ports = os.path.join(cls.tmp, "relay0.ports")
            cls.net.start(per_relay={0: ["ControlPort", "auto", "ControlPortWriteToFile",
                                         cls.relay_ports, "CookieAuthentication", "1"],
                                     1: ["ExitRelay", "0"], 2: ["ExitRelay", "0"]})
            for a in cls.net.authorities:
                if not a.daemon.wait_for("Published microdesc consensus", 150):
                    raise AssertionError(a.daemon.output[-3000:])
            cls.socks = free_port()
            cls.client_ports = os.path.join(cls.tmp, "client.ports")
            cls.client = cls.net.add_client(
                "__LeaveStreamsUnattached", "1", "ControlPort", "auto",
                "ControlPortWriteToFile", cls.client_ports, "CookieAuthentication", "1",
                socks_port="127.0.0.1:%d" % cls.socks, timeout=150, circuit=True)
            cls.wait_until_client_knows_relays(300)
        except BaseException:
            cls.shut_everything()
            raise

    @classmethod
    def wait_until_client_knows_relays(cls, within):
        """The paths below name every relay, but a relay whose descriptor
        reached the authorities late misses the first consensus: wait until
        the client lists each with its microdescriptor."""
        c = logged_in(cls.client_ports, cls.client)
        try:
            assert c.command("SETEVENTS NEWCONSENSUS").ok
            deadline = time.monotonic() + within
            missing = cls.net.relays
            while True:
                missing = [r for r in missing
                           if not (c.command("GETINFO ns/id/" + r.fingerprint).ok and
                                   c.command("GETINFO md/id/" + r.fingerprint).ok)]
                if not missing:
                    return
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the client never listed %s:\n%s" % (
                        ", ".join(r.nickname for r in missing), cls.client.output[-3000:]))
                # Microdescriptors follow a new consensus within moments;
                # no event marks their arrival, so look again shortly.
                try:
                    c.wait_event("NEWCONSENSUS", timeout=min(left, 2))
                except ControllerError:
                    pass
        finally:
            c.close()

    @classmethod
    def shut_everything(cls):
        cls.net.stop()
        cls.web.close()
        cls.other.close()
        cls.dns.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.shut_everything()

    def controller(self, port_file, daemon):
        c = logged_in(port_file, daemon)
        self.addCleanup(c.close)
        return c

    def relay(self, i):
        r = self.net.relays[i]
        return r.nickname, r.fingerprint

    def long_name(self, i):
        nick, fp = self.relay(i)
        return "$%s~%s" % (fp, nick)

    def build(self, c, path_arg, hops):
        """EXTENDCIRCUIT 0 through `path_arg`; the circuit's id once built,
        after its LAUNCHED, EXTENDED and BUILT events named exactly `hops`."""
        r = c.command("EXTENDCIRCUIT 0 " + path_arg)
        m = re.match(r"^EXTENDED (\d+)$", r.text)
        self.assertTrue(r.ok and m, r)
        cid = m.group(1)
        mine = lambda e: first_line(e).startswith("CIRC %s " % cid)
        seen = [first_line(c.wait_event(mine))]
        while not re.match(r"CIRC %s (BUILT|FAILED|CLOSED) " % cid, seen[-1]):
            seen.append(first_line(c.wait_event(mine)))
        self.assertEqual(seen[0].split()[2], "LAUNCHED", seen)
        full = ",".join(self.long_name(i) for i in hops)
        self.assertEqual(seen[-1].split()[2:4], ["BUILT", full], seen)
        for l in seen[1:-1]:
            self.assertEqual(l.split()[2], "EXTENDED", seen)
            self.assertTrue(full.startswith(l.split()[3]), seen)
        return cid

    def new_stream(self, c, port=None):
        """A SOCKS 5 connect to NAME on the web server's port (or `port`),
        left waiting: (socket, stream id) once the stream shows as NEW."""
        s = socket.create_connection(("127.0.0.1", self.socks), timeout=60)
        self.addCleanup(s.close)
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(s.recv(2), b"\x05\x00")
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(NAME)]) + NAME.encode() +
                  struct.pack("!H", port or self.web.port))
        e = c.wait_event(lambda e: re.match(r"STREAM \d+ NEW 0 %s:%d " %
                                            (re.escape(NAME), port or self.web.port),
                                            first_line(e)))
        return s, first_line(e).split()[1]

    def socks_reply(self, s):
        head = s.recv(4)
        self.assertEqual(len(head), 4, head)
        rest = {1: 4, 4: 16}.get(head[3], 0) + 2
        while rest:
            got = s.recv(rest)
            self.assertTrue(got)
            rest -= len(got)
        return head[1]

    def fetch_over(self, s):
        """GET / on an opened stream; the body of its whole 200 reply."""
        body = http_get(s, "x")
        self.assertIsNotNone(body, "no whole 200 reply on the stream")
        return body

    def attach_until_open(self, c, s, sid, circ):
        """ATTACHSTREAM of `sid` to `circ` (arguments after the stream id);
        a stream the daemon gives back to the controller (its exit was late
        or refused it) is attached again. True once it succeeded, False
        when it failed or closed."""
        deadline = time.monotonic() + 90
        while True:
            r = c.command("ATTACHSTREAM %s %s" % (sid, circ))
            self.assertTrue(r.ok, r)
            while True:
                e = first_line(c.wait_event(lambda e: first_line(e).startswith(
                    "STREAM %s " % sid), timeout=max(1, deadline - time.monotonic())))
                status = e.split()[2]
                if status == "SUCCEEDED":
                    self.assertEqual(self.socks_reply(s), 0)
                    return True
                if status in ("FAILED", "CLOSED"):
                    return False
                if status == "DETACHED":
                    break

    def attached_fetch(self, c, circ, expect=PAGE, port=None, before_attach=None):
        """A stream attached by the controller to `circ`, its page checked.
        The exit refuses streams from relays its own consensus does not list
        yet, so a failed stream is tried again for at most a minute."""
        deadline = time.monotonic() + 60
        while True:
            s, sid = self.new_stream(c, port)
            if before_attach:
                before_attach(sid)
            if self.attach_until_open(c, s, sid, circ):
                break
            self.assertLess(time.monotonic(), deadline, self.client.output[-3000:])
            time.sleep(2)
        self.assertEqual(sha(self.fetch_over(s)), sha(expect))
        return sid

    def test_circuits_and_streams_steered_by_the_controller(self):
        c = self.controller(self.client_ports, self.client)
        self.assertTrue(c.command("SETEVENTS CIRC CIRC_MINOR STREAM").ok)
        # By nickname and by "$" fingerprint, the exit last.
        cid = self.build(c, "%s,$%s,%s" % (self.relay(1)[0], self.relay(2)[1],
                                          self.relay(0)[0]), (1, 2, 0))
        self.attached_fetch(c, cid)

        # Circuit 0 lets the daemon choose.
        self.attached_fetch(c, "0")

        # One-hop circuits and hops that are refused; the stream waits on.
        onehop = self.build(c, self.relay(1)[0], (1,))
        s, sid = self.new_stream(c)
        for args, reply in (((onehop,), "Can't attach stream to this one-hop circuit."),
                            ((cid, "HOP=1"), "Can't attach stream to this one-hop circuit."),
                            ((cid, "HOP=5"), "Circuit doesn't have 5 hops.")):
            r = c.command("ATTACHSTREAM %s %s" % (sid, " ".join(args)))
            self.assertEqual((r.code, r.text), (551, reply))
        self.assertTrue(self.attach_until_open(c, s, sid, "%s HOP=3" % cid),
                        self.client.output[-3000:])
        # An open stream is no longer the controller's, and keeps its
        # circuit busy.
        r = c.command("ATTACHSTREAM %s %s" % (sid, cid))
        self.assertEqual(r.code, 555, r)
        self.assertTrue(c.command("CLOSECIRCUIT %s IfUnused" % cid).ok)
        self.assertEqual(sha(self.fetch_over(s)), sha(PAGE))
        status = c.command("GETINFO circuit-status")
        self.assertIn("%s BUILT " % cid, status.raw())

        # Extending a built circuit by one relay.
        r = c.command("EXTENDCIRCUIT %s %s" % (onehop, self.relay(2)[0]))
        self.assertEqual(r.raw(), "250 EXTENDED %s\r\n" % onehop)
        mine = lambda e: first_line(e).startswith("CIRC %s " % onehop)
        self.assertEqual(first_line(c.wait_event(mine)).split()[2], "EXTENDED")
        built = first_line(c.wait_event(mine))
        self.assertTrue(built.startswith("CIRC %s BUILT %s,%s " % (
            onehop, self.long_name(1), self.long_name(2))), built)

        # A new purpose, then the close.
        self.assertTrue(c.command("SETCIRCUITPURPOSE %s purpose=controller" % onehop).ok)
        minor = first_line(c.wait_event("CIRC_MINOR %s " % onehop))
        self.assertIn(" PURPOSE_CHANGED ", minor)
        self.assertIn(" PURPOSE=CONTROLLER", minor)
        self.assertIn(" OLD_PURPOSE=GENERAL", minor)
        self.assertTrue(c.command("CLOSECIRCUIT %s" % onehop).ok)
        closed = first_line(c.wait_event(mine))
        self.assertTrue(closed.startswith("CIRC %s CLOSED " % onehop), closed)
        self.assertIn(" REASON=REQUESTED", closed)

        # Redirected before it is attached, a stream fetches the other
        # port's page.
        self.attached_fetch(c, cid, expect=OTHER, before_attach=lambda sid: self.assertTrue(
            c.command("REDIRECTSTREAM %s %s %d" % (sid, NAME, self.other.port)).ok))

        # Closed by the controller, a stream gets the SOCKS error of its
        # reason: connection refused (3) is SOCKS 5's 5.
        got = subprocess.Popen(["curl", "-s", "-S", "--max-time", "60", "--socks5-hostname",
                                "127.0.0.1:%d" % self.socks,
                                "http://%s:%d/" % (NAME, self.web.port)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(got.kill)
        # Its own NEW event: the client's directory fetches are streams too.
        e = c.wait_event(lambda e: re.match(r"STREAM \d+ NEW 0 %s:%d " %
                                            (re.escape(NAME), self.web.port), first_line(e)))
        self.assertTrue(c.command("CLOSESTREAM %s 3" % first_line(e).split()[1]).ok)
        out, err = got.communicate(timeout=60)
        self.assertEqual(got.returncode, 97, err)
        self.assertTrue(err.strip().endswith(b"(5)"), err)

    def test_lookups_answered_as_address_map_events(self):
        c = self.controller(self.client_ports, self.client)
        self.assertTrue(c.command("SETEVENTS ADDRMAP STREAM").ok)
        self.assertTrue(c.command("RESOLVE %s nosuch.zub.test" % NAME).ok)
        self.assertTrue(c.command("RESOLVE mode=reverse %s" % REVERSE_ADDR).ok)
        answers = {}
        # Lookups wait for the controller too (again when their exit was
        # late); a directory fetch's stream given back is not one of them.
        lookups = set()
        while len(answers) < 3:
            e = first_line(c.wait_event(lambda e: first_line(e).startswith("ADDRMAP ") or
                                        re.match(r"STREAM \d+ (NEWRESOLVE|DETACHED) ",
                                                 first_line(e))))
            if e.startswith("STREAM "):
                sid, status = e.split()[1:3]
                if status == "NEWRESOLVE":
                    lookups.add(sid)
                if sid in lookups:
                    self.assertTrue(c.command("ATTACHSTREAM %s 0" % sid).ok)
            else:
                answers[e.split()[1]] = e
        self.assertTrue(answers[NAME].startswith("ADDRMAP %s 127.0.0.1 " % NAME), answers)
        self.assertTrue(answers["nosuch.zub.test"].startswith(
            "ADDRMAP nosuch.zub.test <error> "), answers)
        self.assertTrue(answers[REVERSE_ADDR].startswith(
            "ADDRMAP %s %s " % (REVERSE_ADDR, REVERSE_NAME)), answers)
        # Without ADDRMAP subscribed the command still runs, with a warning.
        self.assertTrue(c.command("SETEVENTS").ok)
        self.assertTrue(c.command("RESOLVE %s" % NAME).ok)
        self.assertTrue(self.client.wait_for("isn't listening for ADDRMAP events.", 30))

    def test_a_relay_descriptor_posted_to_the_client(self):
        relay = self.controller(self.relay_ports, self.net.relays[0].daemon)
        r = relay.command("GETINFO status/fresh-relay-descs")
        self.assertTrue(r.ok, r)
        body = r.lines[0][2].split("\n", 1)[1]
        desc = body[:body.index("extra-info ")] if "\nextra-info " in body else body
        desc = desc[:desc.index("-----END SIGNATURE-----") + len("-----END SIGNATURE-----")] + "\n"
        c = self.controller(self.client_ports, self.client)

        def post(options, text):
            lines = text.rstrip("\n").split("\n")
            data = "".join(("." + l if l.startswith(".") else l) + "\r\n" for l in lines)
            c.send("+POSTDESCRIPTOR %s\r\n%s.\r\n" % (options, data))
            return c.read_reply()

        # A flipped byte in the signature: the parser's message.
        sig_at = desc.index("-----BEGIN SIGNATURE-----") + 40
        bad = desc[:sig_at] + ("A" if desc[sig_at] != "A" else "B") + desc[sig_at + 1:]
        r = post("purpose=general", bad)
        self.assertEqual(r.code, 554, r)
        # Options: a bad cache word; the descriptor's first line read as the
        # options when nothing follows the verb.
        r = post("cache=maybe", desc)
        self.assertEqual(r.raw(), '552 Unknown cache request "cache=maybe"\r\n')
        c.send("+POSTDESCRIPTOR\r\n%s.\r\n" % desc.replace("\n", "\r\n"))
        self.assertEqual(c.read_reply().raw(),
                         '512 Unexpected argument "router" to postdescriptor\r\n')

        r = post("purpose=general cache=yes", desc)
        self.assertEqual(r.raw(), "250 OK\r\n")
        fp = self.net.relays[0].fingerprint
        got = c.command("GETINFO desc/id/" + fp)
        self.assertTrue(got.ok, got)
        self.assertIn(desc.split("\n", 1)[0], got.lines[0][2])
        r = post("purpose=general", desc)
        self.assertEqual(r.code, 251, r)
        self.assertNotEqual(r.text, "Descriptor not added", r)


if __name__ == "__main__":
    unittest.main()
