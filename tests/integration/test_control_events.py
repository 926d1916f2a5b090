"""Controller events and GETINFO on a voted loopback network: a
controller logs in to a client held off the network, subscribes and lets it
go; the bootstrap, link, circuit, consensus and liveness events follow the
client's own log, a page fetched through it gives its stream and bandwidth
events, signals, lookups and log messages arrive as events, and GETINFO
answers its main questions on the client and on a relay."""

import base64
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.request

from controller import Controller, ControllerError, wait_for_port_file
from netservices import HttpServer
from testnet import NAME, exit_network, voted_non_exits
from zubproc import free_ports, recv_exact

CURL = shutil.which("curl")
BODY = os.urandom(1536 * 1024)
# A name only the SOCKS RESOLVE asks for: the page's streams map NAME already.
LOOKUP = "lookup.zub.test"
EVENTS = ("CIRC STREAM ORCONN BW STREAM_BW STATUS_CLIENT STATUS_GENERAL NEWCONSENSUS "
          "NETWORK_LIVENESS CONF_CHANGED ADDRMAP SIGNAL NOTICE WARN")


def fetch(authority, path):
    url = "http://%s:%d%s" % (authority.address, authority.dir_port, path)
    with urllib.request.urlopen(url, timeout=30) as r:
        return r.read()


def first_line(event):
    return event.lines[0][2]


@unittest.skipUnless(CURL, "curl is not installed")
class ControlEvents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zub-ctlevents-")
        cls.env = {"HOME": cls.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        cls.web = HttpServer({"/": b"small page\n", "/big": BODY})
        cls.net, cls.dns = exit_network(cls.tmp, cls.env, {NAME: "127.0.0.1", LOOKUP: "127.0.0.9"},
                                        ports=(cls.web.port,), voting=True)
        try:
            cls.relay_ports = os.path.join(cls.tmp, "relay0.ports")
            per_relay = voted_non_exits()
            per_relay[0] = ["ControlPort", "auto", "ControlPortWriteToFile", cls.relay_ports,
                            "CookieAuthentication", "1"]
            cls.net.start(per_relay=per_relay)
            for a in cls.net.authorities:
                if not a.daemon.wait_for("Published microdesc consensus", 150):
                    raise AssertionError(a.daemon.output[-3000:])
            cls.socks = free_ports(1)[0]
            cls.client_ports = os.path.join(cls.tmp, "client.ports")
            # Answers to its lookups are kept, so a SOCKS RESOLVE maps the name.
            cls.client = cls.net.add_client("DisableNetwork", "1", "ControlPort", "auto",
                                            "ControlPortWriteToFile", cls.client_ports,
                                            "CookieAuthentication", "1",
                                            socks_port="%d CacheDNS" % cls.socks)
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

        # The authorities' next rounds bring the relays into the consensus.
        seen = self.events_until(c, lambda e: first_line(e).startswith(
            "STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=100 TAG=done"), timeout=200)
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
        self.check_newconsensus(c, [e for e in seen if first_line(e).startswith("NEWCONSENSUS")])

        self.fetch_through_the_client(c)
        self.signals_and_logs(c)

    def check_newconsensus(self, c, events):
        """Each consensus the client took came as one block closed by "650
        OK"; the entries of the one it holds are what ns/id/ answers."""
        self.assertTrue(events)
        for e in events:
            self.assertEqual(e.lines[-1], (650, " ", "OK"), e)
        latest = events[-1]
        for attempt in range(3):
            entries = []
            for line in latest.lines[0][2].split("\n")[1:]:
                if line.startswith("r "):
                    entries.append([])
                entries[-1].append(line)
            ids = [base64.b64decode(e[0].split()[2] + "=").hex().upper() for e in entries]
            answers = self.getinfo(c, *["ns/id/" + i for i in ids])
            if all(answers["ns/id/" + i] == "\n".join(e) for i, e in zip(ids, entries)):
                members = {x.fingerprint for x in self.net.relays + self.net.authorities}
                self.assertLessEqual(set(ids), members)
                return
            # A newer consensus arrived in between.
            latest = c.wait_event("NEWCONSENSUS", timeout=60)
        self.fail("ns/id/ never matched the last NEWCONSENSUS: %r %r" % (latest, answers))

    def exit_knows_every_relay(self):
        """Waits until the exit's consensus lists every relay (authorities
        too): an exit refuses streams from relays its consensus does not
        list."""
        rc = self.controller(self.relay_ports, self.net.relays[0].daemon)
        self.assertTrue(rc.command("SETEVENTS NEWCONSENSUS").ok)
        for attempt in range(5):
            members = self.net.relays + self.net.authorities
            r = rc.command("GETINFO " + " ".join("ns/id/" + x.fingerprint for x in members))
            if r.ok:
                return
            rc.wait_event("NEWCONSENSUS", timeout=60)
        self.fail("the exit's consensus never listed every relay: %r" % r)

    def fetch_through_the_client(self, c):
        self.exit_knows_every_relay()
        c.events.clear()
        url = "http://%s:%d/big" % (NAME, self.web.port)
        def start_curl():
            return subprocess.Popen(
                [CURL, "-sS", "--fail", "--max-time", "120", "--limit-rate", "512k", "-o",
                 os.devnull, "-w", "%{size_header} %{size_download} %{size_request}",
                 "--proxy-user", "u:p", "--socks5-hostname", "127.0.0.1:%d" % self.socks, url],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        curl = start_curl()
        try:
            # The page's stream (the client's directory streams come and go
            # too). A relay whose consensus is older than the client's may
            # still refuse the circuit's streams: curl then ends early and
            # is started again, for at most four minutes (a loaded sanitizer
            # run takes a few consensus rounds).
            deadline = time.monotonic() + 240
            succeeded = None
            failures = []
            while succeeded is None:
                try:
                    succeeded = c.wait_event(
                        lambda e: re.match(r"STREAM \d+ SUCCEEDED \d+ \S+:%d$" % self.web.port,
                                           first_line(e)), timeout=5)
                except ControllerError:
                    if time.monotonic() > deadline:
                        raise AssertionError("no stream succeeded; curl said %r\n%s" % (
                            failures[-3:], self.client.output[-3000:]))
                    if curl.poll() is not None:
                        failures.append(curl.stderr.read().decode(errors="replace").strip())
                        curl.stdout.close()
                        curl.stderr.close()
                        curl = start_curl()
            # Mid-transfer the lists agree with the events so far.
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

        def next_total():
            totals.append(tuple(map(int, first_line(c.wait_event("BW ", timeout=30)).split()[1:3])))
        while sum(r for r, _ in totals) < len(BODY):
            next_total()
        cache = self.getinfo(c, "bw-event-cache")["bw-event-cache"].split()
        pairs = [tuple(map(int, p.split(","))) for p in cache]
        # The cache may hold the seconds that passed since the last event
        # read (on a loaded machine, several): their events follow.
        for _ in range(10):
            if pairs[-len(totals):] == totals:
                break
            next_total()
        self.assertEqual(pairs[-len(totals):], totals)

    def signals_and_logs(self, c):
        c.events.clear()
        self.assertTrue(c.command("MAPADDRESS 10.9.8.7=mapped.example").ok)
        addrmap = c.wait_event("ADDRMAP 10.9.8.7 mapped.example")
        self.assertEqual(first_line(addrmap), 'ADDRMAP 10.9.8.7 mapped.example NEVER CACHED="NO"')
        mappings = self.getinfo(c, "address-mappings/control")["address-mappings/control"]
        self.assertIn("10.9.8.7 mapped.example NEVER", mappings.splitlines())
        # A SOCKS 5 RESOLVE answered by the exit maps the name until its
        # answer expires.
        with socket.create_connection(("127.0.0.1", self.socks), timeout=120) as s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(s, 2), b"\x05\x00")
            s.sendall(bytes([5, 0xF0, 0, 3, len(LOOKUP)]) + LOOKUP.encode() + struct.pack("!H", 0))
            reply = recv_exact(s, 10)
        self.assertEqual(reply[:4], b"\x05\x00\x00\x01", reply)
        self.assertEqual(socket.inet_ntoa(reply[4:8]), "127.0.0.9")
        resolved = c.wait_event("ADDRMAP %s 127.0.0.9 " % LOOKUP, timeout=60)
        self.assertRegex(first_line(resolved), r'^ADDRMAP \S+ \S+ "\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" '
                                               r'EXPIRES="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" CACHED="NO"$')
        # A deprecated question is answered with a warning, which comes as
        # an event too (after any other warning the client had for it).
        self.getinfo(c, "network-status")
        c.wait_event(lambda e: first_line(e).startswith("WARN ") and
                     "GETINFO network-status is deprecated" in first_line(e), timeout=60)
        # DEBUG near the end: every log of the client turns to debug level
        # until the next RELOAD.
        for name in ("RELOAD", "NEWNYM", "CLEARDNSCACHE", "HEARTBEAT", "DUMP", "DEBUG", "RELOAD"):
            self.assertTrue(c.command("SIGNAL " + name).ok)
            c.wait_event("SIGNAL " + name)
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
                         "downloads/cert/fps", "ip-to-country/ipv4-available")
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
        # No GeoIP table is installed.
        self.assertEqual(a["ip-to-country/ipv4-available"], "0")

        # One relay's microdescriptor as the authorities serve it; no full one.
        fp = self.net.relays[1].fingerprint
        md = self.getinfo(c, "md/id/" + fp)["md/id/" + fp] + "\n"
        self.assertTrue(md.startswith("onion-key"), md)
        auth = self.net.authorities[0]
        served = fetch(auth, "/zub/status-vote/current/consensus-microdesc").decode()
        m = re.search(r"^r %s .*\n(?:a .*\n)?m (\S+)$" % self.net.relays[1].nickname, served, re.M)
        self.assertIsNotNone(m, served)
        self.assertEqual(fetch(auth, "/zub/micro/d/" + m.group(1)).decode(), md)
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
        # What SAVECONF writes is config-text under the generated header.
        text = self.getinfo(rc, "config-text", "config-file")
        self.assertTrue(rc.command("SAVECONF").ok)
        with open(text["config-file"]) as f:
            saved = f.read()
        self.assertTrue(saved.startswith("# This file was generated by Zub"), saved)
        self.assertTrue(saved.endswith("\n\n" + text["config-text"] + "\n"), (saved, text))


if __name__ == "__main__":
    unittest.main()
