"""Controller events and GETINFO on the private loopback network: a
controller logs in to a client held off the network, subscribes and lets it
go; the bootstrap, link, circuit and liveness events follow the client's
own log, a page fetched through it gives its stream and bandwidth events,
signals and log messages arrive as events, and GETINFO answers its main
questions on the client and on a relay."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from controller import Controller, wait_for_port_file
from netservices import HttpServer
from testnet import NAME, exit_network
from zubproc import free_ports

CURL = shutil.which("curl")
BODY = os.urandom(1536 * 1024)
EVENTS = ("CIRC STREAM ORCONN BW STREAM_BW STATUS_CLIENT STATUS_GENERAL NEWCONSENSUS "
          "NETWORK_LIVENESS CONF_CHANGED ADDRMAP SIGNAL NOTICE WARN")


def first_line(event):
    return event.lines[0][2]


@unittest.skipUnless(CURL, "curl is not installed")
class ControlEvents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zub-ctlevents-")
        cls.env = {"HOME": cls.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        cls.web = HttpServer({"/": b"small page\n", "/big": BODY})
        cls.net, cls.dns = exit_network(cls.tmp, cls.env, {NAME: "127.0.0.1"},
                                        ports=(cls.web.port,))
        try:
            cls.relay_ports = os.path.join(cls.tmp, "relay0.ports")
            cls.net.start(per_relay={0: ["ControlPort", "auto", "ControlPortWriteToFile",
                                         cls.relay_ports, "CookieAuthentication", "1"]})
            cls.socks = free_ports(1)[0]
            cls.client_ports = os.path.join(cls.tmp, "client.ports")
            cls.client = cls.net.add_client("DisableNetwork", "1", "ControlPort", "auto",
                                            "ControlPortWriteToFile", cls.client_ports,
                                            "CookieAuthentication", "1",
                                            socks_port=str(cls.socks))
        except BaseException:
            cls.shut_everything()
            raise

    @classmethod
    def shut_everything(cls):
        cls.net.stop()
        cls.web.close()
        cls.dns.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.shut_everything()

    def controller(self, port_file, daemon):
        self.assertIsNotNone(wait_for_port_file(port_file, daemon), daemon.output)
        c = Controller.from_port_file(port_file, timeout=120)
        self.addCleanup(c.close)
        c.authenticate()
        return c

    def getinfo(self, c, *keys):
        r = c.command("GETINFO " + " ".join(keys))
        self.assertTrue(r.ok, r)
        answers = {}
        for _, _, text in r.lines[:-1]:
            key, _, value = text.partition("=")
            answers[key] = value[1:] if value.startswith("\n") else value
        return answers

    def events_until(self, c, done, timeout=120):
        """Every event up to and including the first for which `done` holds."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            e = c.wait_event(lambda e: True, timeout=max(1, deadline - time.monotonic()))
            seen.append(e)
            if done(e):
                return seen

    def test_a_client_seen_from_off_the_network_to_a_fetched_page(self):
        c = self.controller(self.client_ports, self.client)
        self.assertTrue(c.command("SETEVENTS " + EVENTS).ok)
        self.assertTrue(c.command("SETCONF DisableNetwork=0").ok)
        changed = c.wait_event("CONF_CHANGED")
        self.assertEqual([l[2] for l in changed.lines], ["CONF_CHANGED", "DisableNetwork=0", "OK"])

        seen = self.events_until(c, lambda e: first_line(e).startswith(
            "STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=100 TAG=done"))
        lines = [first_line(e) for e in seen]
        boot = [re.match(r'STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=(\d+) TAG=\w+ SUMMARY="(.*)"$', l)
                for l in lines]
        boot = [(int(m.group(1)), m.group(2)) for m in boot if m]
        self.assertGreater(len(boot), 1, lines)
        self.assertEqual([p for p, _ in boot], sorted(set(p for p, _ in boot)), lines)
        for progress, summary in boot:
            line = "Bootstrapped %d%%: %s" % (progress, summary)
            self.assertTrue(self.client.wait_for(line, 30), line)
        self.assertEqual(self.getinfo(c, "status/bootstrap-phase")["status/bootstrap-phase"],
                         "NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"")
        launched = [l for l in lines if re.match(r"ORCONN \S+ LAUNCHED ID=\d+$", l)]
        connected = [l for l in lines if re.match(r"ORCONN \S+ CONNECTED ID=\d+$", l)]
        self.assertTrue(launched and connected, lines)
        self.assertLess(lines.index(launched[0]), lines.index(connected[0]))

        # A circuit is launched, grows a hop at a time and is built.
        if not any(re.match(r"CIRC \d+ BUILT ", l) for l in lines):
            seen += self.events_until(c, lambda e: re.match(r"CIRC \d+ BUILT ", first_line(e)))
            lines = [first_line(e) for e in seen]
        built = next(l for l in lines if re.match(r"CIRC \d+ BUILT ", l))
        circ = built.split()[1]
        mine = [l for l in lines if l.startswith("CIRC %s " % circ)]
        self.assertTrue(mine[0].startswith("CIRC %s LAUNCHED" % circ), mine)
        paths = [l.split()[3].count(",") for l in mine if " EXTENDED " in l]
        self.assertEqual(paths, sorted(paths), mine)
        self.assertIn(" PURPOSE=GENERAL", built)
        self.assertEqual(sum(1 for l in lines if l == "NETWORK_LIVENESS UP"), 1, lines)
        for e in seen:
            if first_line(e).startswith("NEWCONSENSUS"):
                self.check_newconsensus(c, e)

        self.fetch_through_the_client(c)
        self.signals_and_logs(c)

    def check_newconsensus(self, c, event):
        entries = event.lines[0][2].split("\n")[1:]
        ids = [l.split()[2] for l in entries if l.startswith("r ")]
        self.assertTrue(ids, event)

    def fetch_through_the_client(self, c):
        c.events.clear()
        url = "http://%s:%d/big" % (NAME, self.web.port)
        curl = subprocess.Popen(
            [CURL, "-sS", "--fail", "--max-time", "120", "--limit-rate", "512k", "-o", os.devnull,
             "-w", "%{size_header} %{size_download} %{size_request}", "--proxy-user", "u:p",
             "--socks5-hostname", "127.0.0.1:%d" % self.socks, url],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Mid-transfer the lists agree with the events so far.
            succeeded = c.wait_event(lambda e: re.match(r"STREAM \d+ SUCCEEDED ", first_line(e)),
                                     timeout=120)
            _, stream, _, circ, target = first_line(succeeded).split()[:5]
            now = self.getinfo(c, "circuit-status", "stream-status", "orconn-status")
            self.assertIn("%s SUCCEEDED %s %s" % (stream, circ, target),
                          now["stream-status"].splitlines())
            circ_line = next(l for l in now["circuit-status"].splitlines()
                             if l.startswith(circ + " "))
            self.assertTrue(circ_line.startswith(circ + " BUILT "), now)
            self.assertIn('SOCKS_USERNAME="u"', circ_line)
            self.assertTrue(any(l.endswith(" CONNECTED") for l in now["orconn-status"].splitlines()),
                            now)
            out, err = curl.communicate(timeout=150)
        finally:
            if curl.poll() is None:
                curl.kill()
                curl.wait()
        self.assertEqual(curl.returncode, 0, err)
        header, body, request = map(int, out.split())
        self.assertEqual(body, len(BODY))
        seen = self.events_until(c, lambda e: first_line(e).startswith("STREAM %s CLOSED " % stream))
        lines = [first_line(e) for e in c.events + seen if not first_line(e).startswith(("NOTICE", "WARN"))]
        new = next(l for l in lines if l.startswith("STREAM %s NEW " % stream))
        self.assertRegex(new, r" SOURCE_ADDR=127\.0\.0\.1:\d+ PURPOSE=USER$")
        self.assertTrue(any(l.startswith("STREAM %s SENTCONNECT %s %s:%d" % (stream, circ, NAME, self.web.port))
                            for l in lines), lines)
        self.assertIn("STREAM %s CLOSED %s %s REASON=DONE" % (stream, circ, target), lines)
        # The circuit's description names the SOCKS user, never the password.
        circ_lines = [l for l in lines if l.startswith("CIRC %s " % circ)]
        for l in circ_lines + [circ_line]:
            self.assertNotIn("SOCKS_PASSWORD", l)
        # What the stream moved, in its bandwidth events.
        bw = [l.split() for l in lines if l.startswith("STREAM_BW %s " % stream)]
        # Written: the SOCKS 5 replies (method, login, connect: 2 + 2 + 10
        # bytes) and the response; read: the SOCKS requests and curl's.
        self.assertEqual(sum(int(w[3]) for w in bw), 14 + header + body, bw)
        socks_read = (2 + 2) + (3 + 2) + (5 + len(NAME) + 2)
        self.assertIn(sum(int(w[2]) for w in bw) - request, (socks_read, socks_read + 1), bw)
        # The per-second totals cover the body (the last second's after the
        # close) and the cache repeats them.
        totals = [tuple(map(int, l.split()[1:3])) for l in lines if l.startswith("BW ")]
        while sum(r for r, _ in totals) < len(BODY):
            bw = c.wait_event("BW ", timeout=30)
            totals.append(tuple(map(int, first_line(bw).split()[1:3])))
        cache = self.getinfo(c, "bw-event-cache")["bw-event-cache"].split()
        pairs = [tuple(map(int, p.split(","))) for p in cache]
        self.assertEqual(pairs[-len(totals):][:len(totals) - 1], totals[:-1])

    def signals_and_logs(self, c):
        c.events.clear()
        for name in ("RELOAD", "NEWNYM", "CLEARDNSCACHE", "HEARTBEAT", "DUMP"):
            self.assertTrue(c.command("SIGNAL " + name).ok)
            c.wait_event("SIGNAL " + name)
        self.assertTrue(c.command("MAPADDRESS 10.9.8.7=mapped.example").ok)
        addrmap = c.wait_event("ADDRMAP 10.9.8.7 mapped.example")
        self.assertEqual(first_line(addrmap), 'ADDRMAP 10.9.8.7 mapped.example NEVER CACHED="NO"')
        mappings = self.getinfo(c, "address-mappings/control")["address-mappings/control"]
        self.assertIn("10.9.8.7 mapped.example NEVER", mappings.splitlines())
        notice = c.wait_event(lambda e: first_line(e).startswith("NOTICE "), timeout=60)
        self.assertNotIn("\n", first_line(notice))

    def test_getinfo_table_on_a_client_and_a_relay(self):
        c = self.controller(self.client_ports, self.client)
        # On the network (a RELOAD of the other test brings back the command
        # line's DisableNetwork).
        self.assertTrue(c.command("SETCONF DisableNetwork=0").ok)
        a = self.getinfo(c, "version", "config-file", "info/names", "events/names", "signal/names",
                         "net/listeners/socks", "net/listeners/control", "traffic/read",
                         "process/pid", "current-time/utc", "downloads/networkstatus/microdesc",
                         "downloads/cert/fps")
        self.assertRegex(a["version"], r"^\d+\.\d+\.\d+")
        self.assertTrue(a["config-file"].endswith("client0.zubrc"), a["config-file"])
        names = a["info/names"].splitlines()
        self.assertEqual(names, sorted(names))
        self.assertIn("desc/id/* -- Server descriptor by hex ID.", names)
        self.assertIn("version -- The current version of Zub.", names)
        self.assertTrue(a["events/names"].startswith("CIRC CIRC_MINOR STREAM ORCONN BW DEBUG"))
        self.assertTrue(a["signal/names"].startswith("RELOAD HUP SHUTDOWN"))
        self.assertEqual(a["net/listeners/socks"], '"127.0.0.1:%d"' % self.socks)
        control = Controller.port_file_entries(self.client_ports)
        self.assertIn('"%s"' % dict(control)["PORT"], a["net/listeners/control"].split())
        self.assertEqual(int(a["process/pid"]), self.client.proc.pid)
        self.assertRegex(a["current-time/utc"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$")
        self.assertEqual([l.split()[0] for l in a["downloads/networkstatus/microdesc"].splitlines()],
                         ["next-attempt-at", "n-download-failures", "n-download-attempts",
                          "schedule", "want-authority", "increment-on", "backoff",
                          "last-backoff-position", "last-delay-used"])
        self.assertEqual(len(a["downloads/cert/fps"].split()), 3)

        # One relay's microdescriptor as the documents give it; no full one.
        fp = self.net.relays[1].fingerprint
        md = self.getinfo(c, "md/id/" + fp)["md/id/" + fp]
        self.assertTrue(md.startswith("onion-key"), md)
        r = c.command("GETINFO desc/id/" + fp)
        self.assertEqual(r.raw(), "552 We fetch microdescriptors, not router descriptors. You'll "
                                  "need to use md/id/* instead of desc/id/*.\r\n")
        # Error shapes: an unknown key spoils the whole answer.
        self.assertEqual(c.command("GETINFO version nosuchkey").raw(),
                         '552 Unrecognized key "nosuchkey"\r\n')
        self.assertEqual(c.command("GETINFO VERSION").raw(), '552 Unrecognized key "VERSION"\r\n')
        self.assertEqual(c.command("GETINFO version fingerprint").raw(),
                         "551 Not running in server mode\r\n")
        self.assertEqual(c.command("GETINFO extra-info/digest/" + "A" * 39).raw(),
                         '552 Unrecognized key "extra-info/digest/%s"\r\n' % ("A" * 39))
        read = int(a["traffic/read"])
        self.getinfo(c, "md/all")
        self.assertGreaterEqual(int(self.getinfo(c, "traffic/read")["traffic/read"]), read)

        relay = self.net.relays[0]
        rc = self.controller(self.relay_ports, relay.daemon)
        b = self.getinfo(rc, "fingerprint", "address", "accounting/enabled",
                         "status/fresh-relay-descs")
        with open(os.path.join(relay.data, "fingerprint")) as f:
            self.assertEqual(b["fingerprint"], f.read().split()[1])
        self.assertEqual(b["address"], relay.address)
        self.assertEqual(b["accounting/enabled"], "0")
        fresh = b["status/fresh-relay-descs"]
        self.assertTrue(fresh.startswith("router %s %s " % (relay.nickname, relay.address)), fresh)
        self.assertIn("\nextra-info %s %s\n" % (relay.nickname, relay.fingerprint), fresh)


if __name__ == "__main__":
    unittest.main()
