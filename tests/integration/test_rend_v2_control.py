"""Version-2 onion services and their controllers on one voted loopback
network: a basic and a stealth service keep their clients' cookies and
keys through SIGHUP, and a client with the right HidServAuth still gets in
after fetching their descriptors again; the cookie a controller's
ADD_ONION gives for BasicAuth lets a client in, and without it the
client's SOCKS request fails; HSFETCH of a live service gives its
descriptor, with events naming the ID the answering directory was asked
for, and +HSPOST without HSADDRESS stores that text again at the
directories responsible for it, or at one named."""

import base64
import hashlib
import os
import re
import shutil
import signal
import tempfile
import time
import unittest

import zubproc
from controller import ControllerError, logged_in
from netservices import HttpServer, fetch_through_socks
from test_control_hs import data_of, dot_encoded, first_line
from test_rend_v2 import SocksStream, hostname_lines, key_service_id, read
from test_rend_v2_client import descriptor_ids, onion_directories, responsible_directories
from testnet import onion_network

PAGE = b"<html><body>A version-2 service behind a controller.</body></html>\n"
SOCKS_TIMEOUT = 120
NETWORK_WITHIN = 300
EVENTS_WITHIN = 180
FETCHED = "Successfully fetched v2 rendezvous descriptor."
RELOADED = "Received reload signal (hup)."
DIR_STORED = "Handled v2 rendezvous descriptor post: accepted"
FILES = ("private_key", "hostname", "client_keys")


def descriptor_service_id(text):
    """The ID of a descriptor's "permanent-key": the first 10 bytes of the
    SHA-1 of the DER key, in base32."""
    m = re.search(r"\npermanent-key\n-----BEGIN RSA PUBLIC KEY-----\n([A-Za-z0-9+/=\n]+)"
                  r"-----END RSA PUBLIC KEY-----\n", text)
    assert m, text[:400]
    der = base64.b64decode(m.group(1).replace("\n", ""))
    return base64.b32encode(hashlib.sha1(der).digest()[:10]).decode().lower()


class V2Controlled(unittest.TestCase):
    """One network for every case: a member hosting a service without client
    authorization, a basic and a stealth one, with a controller that has
    heard every upload; a client holding both cookies, with a controller of
    its own."""

    @classmethod
    def setUpClass(cls):
        # Class clean-ups run last to first, after a failed set-up too.
        cls.tmp = tempfile.mkdtemp(prefix="zub-rend-v2-ctl-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.env = {"HOME": cls.tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        cls.web = HttpServer({"/": PAGE})
        cls.addClassCleanup(cls.web.close)
        cls.net = onion_network(cls.tmp, cls.env)
        cls.addClassCleanup(cls.net.stop)
        cls.net.start()
        cls.start_service()
        cls.start_client()

    @classmethod
    def start_service(cls):
        index = cls.net.prepare_client()
        home = os.path.join(cls.tmp, "client%d" % index)
        cls.plain_dir, cls.basic_dir, cls.stealth_dir = (
            os.path.join(home, n) for n in ("plain", "basic", "stealth"))
        ports = os.path.join(cls.tmp, "service.ports")
        options = ("ControlPort", "auto", "ControlPortWriteToFile", ports)
        for hs_dir, auth in ((cls.plain_dir, ()),
                             (cls.basic_dir, ("HiddenServiceAuthorizeClient", "basic alice")),
                             (cls.stealth_dir, ("HiddenServiceAuthorizeClient", "stealth carol"))):
            options += ("HiddenServiceDir", hs_dir, "HiddenServicePort",
                        "80 127.0.0.1:%d" % cls.web.port, "HiddenServiceVersion", "2", *auth)
        cls.service = cls.net.launch_client(index, *options)
        cls.sc = cls.controller(ports, cls.service)
        # The controller comes long before the first upload, which waits for
        # a consensus and introduction circuits; were it late, the waits
        # below would miss events.
        events = cls.sc.command("SETEVENTS HS_DESC")
        if not events.ok or "Launching upload for" in cls.service.output:
            raise AssertionError("no events from the start:\n" + cls.service.output[-3000:])
        cls.plain_id, cls.basic_id, cls.stealth_id = (
            key_service_id(os.path.join(d, "private_key"))
            for d in (cls.plain_dir, cls.basic_dir, cls.stealth_dir))
        cls.wait_uploaded(cls.sc, cls.plain_id, cls.basic_id, cls.stealth_id)

    @classmethod
    def start_client(cls):
        (address, cls.alice_cookie, _), = hostname_lines(cls.basic_dir)
        (stealth_address, stealth_cookie, _), = hostname_lines(cls.stealth_dir)
        cls.basic_address, cls.stealth_address = address, stealth_address
        cls.auth_lines = ["%s.onion %s" % (address, cls.alice_cookie),
                          "%s.onion %s" % (stealth_address, stealth_cookie)]
        ports = os.path.join(cls.tmp, "client.ports")
        socks = zubproc.free_port()
        options = ["SocksTimeout", str(SOCKS_TIMEOUT), "ControlPort", "auto",
                   "ControlPortWriteToFile", ports]
        for line in cls.auth_lines:
            options += ["HidServAuth", line]
        cls.client = cls.net.add_client(*options, socks_port="127.0.0.1:%d" % socks,
                                        timeout=NETWORK_WITHIN, circuit=True)
        cls.client.socks = ("127.0.0.1", socks)
        cls.cc = cls.controller(ports, cls.client)
        r = cls.cc.command("SETEVENTS HS_DESC HS_DESC_CONTENT SIGNAL")
        if not r.ok:
            raise AssertionError(r)

    @classmethod
    def controller(cls, ports, daemon):
        c = logged_in(ports, daemon)
        cls.addClassCleanup(c.close)
        return c

    @classmethod
    def wait_uploaded(cls, c, *addresses):
        """Waits on `c`'s HS_DESC events until some directory has stored
        each descriptor ID (both replicas at least) of each service."""
        upload = re.compile(r"^HS_DESC UPLOAD (\S+) UNKNOWN \$([0-9A-F]{40})~\w+ ([a-z2-7]{32})$")
        uploaded = re.compile(r"^HS_DESC UPLOADED (\S+) UNKNOWN \$([0-9A-F]{40})~\w+$")
        launched = {a: {} for a in addresses}
        stored = {a: set() for a in addresses}
        deadline = time.monotonic() + NETWORK_WITHIN

        def done():
            return all(len(launched[a]) >= 1 and
                       set().union(*launched[a].values()) <= stored[a] and len(stored[a]) >= 2
                       for a in addresses)
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("not uploaded: %r %r\n%s" % (launched, stored,
                                                                  cls.service.output[-6000:]))
            line = first_line(c.wait_event("HS_DESC UPLOAD", timeout=left))
            m = upload.match(line)
            if m and m.group(1) in launched:
                launched[m.group(1)].setdefault(m.group(2), set()).add(m.group(3))
            m = uploaded.match(line)
            if m and m.group(1) in stored:
                stored[m.group(1)] |= launched[m.group(1)].get(m.group(2), set())

    @classmethod
    def tearDownClass(cls):
        cls.net.assert_shut_down_cleanly()

    def fetch(self, address):
        return fetch_through_socks(self.client.socks, address + ".onion", 80,
                                   timeout=SOCKS_TIMEOUT)

    def assert_reached(self, *addresses):
        for address in addresses:
            self.assertEqual(PAGE, self.fetch(address),
                             self.client.output[-5000:] + self.service.output[-3000:])

    def event(self, c, match):
        """The event `match` names, awaited on `c`; a failure shows what
        came instead."""
        try:
            return c.wait_event(match, timeout=EVENTS_WITHIN)
        except ControllerError:
            self.fail("no %r among %r\n%s" % (match, [first_line(e) for e in c.events],
                                                 self.client.output[-8000:]))

    def forget_descriptors(self):
        """NEWNYM on the client: its descriptor cache goes, so the next
        request fetches again."""
        self.cc.events.clear()
        self.assertEqual("250 OK\r\n", self.cc.command("SIGNAL NEWNYM").raw())
        self.event(self.cc, "SIGNAL NEWNYM")

    def test_authorization_survives_a_reload(self):
        before = {d: {n: read(os.path.join(d, n)) for n in FILES}
                  for d in (self.basic_dir, self.stealth_dir)}
        self.assertIn(b"client-key\n-----BEGIN RSA PRIVATE KEY-----",
                      before[self.stealth_dir]["client_keys"])
        self.assert_reached(self.basic_address, self.stealth_address)

        reloads = self.service.output.count(RELOADED)
        self.service.signal(signal.SIGHUP)
        self.assertTrue(self.service.wait_for_count(RELOADED, reloads + 1, 60),
                        self.service.output[-3000:])
        # A reply after the signal's line comes once the reload is over.
        self.assertTrue(self.sc.command("GETINFO version").ok)
        self.assertEqual(before, {d: {n: read(os.path.join(d, n)) for n in FILES}
                                  for d in before})

        # Fetched again after the reload, both descriptors still let the
        # client in with the cookies it had.
        self.forget_descriptors()
        fetched = self.client.output.count(FETCHED)
        self.assert_reached(self.basic_address, self.stealth_address)
        self.assertEqual(fetched + 2, self.client.output.count(FETCHED), self.client.output[-5000:])

    def test_an_added_service_with_basic_authorization(self):
        r = self.sc.command("ADD_ONION NEW:RSA1024 Flags=DiscardPK,BasicAuth ClientAuth=alice "
                            "Port=80,127.0.0.1:%d" % self.web.port)
        self.assertTrue(r.ok, r)
        found = dict(l[2].split("=", 1) for l in r.lines[:-1])
        sid = found["ServiceID"]
        self.assertNotIn("PrivateKey", found)
        m = re.match(r"^alice:([A-Za-z0-9+/]{22})$", found["ClientAuth"])
        self.assertTrue(m, found)
        self.addCleanup(self.sc.command, "DEL_ONION " + sid)
        self.wait_uploaded(self.sc, sid)

        # The client holds no cookie of this service yet.
        stream = SocksStream(self.client.socks[1], sid + ".onion", 80)
        stream.close()
        self.assertNotIn(stream.status, (0, None), self.client.output[-5000:])

        self.assertTrue(self.cc.command(
            "SETCONF " + " ".join('HidServAuth="%s"' % l for l in
                                  self.auth_lines + ["%s.onion %s" % (sid, m.group(1))])).ok)
        self.forget_descriptors()
        self.assert_reached(sid)
        self.assertNotIn(m.group(1), self.client.output + self.service.output)

    def test_a_fetched_descriptor_is_posted_again(self):
        c = self.cc
        dirs = onion_directories(c.command("GETINFO ns/all"))
        self.assertGreaterEqual(len(dirs), 3)
        c.events.clear()
        before = time.time()
        self.assertEqual("250 OK\r\n", c.command("HSFETCH " + self.plain_id).raw())
        received = first_line(self.event(c, "HS_DESC RECEIVED %s " % self.plain_id))
        m = re.match(r"^HS_DESC RECEIVED %s \S+ \$([0-9A-F]{40})~\w+ ([a-z2-7]{32})$" %
                     self.plain_id, received)
        self.assertTrue(m, received)
        answered, desc_id = m.groups()
        self.assertIn(desc_id, set(descriptor_ids(self.plain_id, before)) |
                      set(descriptor_ids(self.plain_id, time.time())))
        self.assertIn(answered, responsible_directories(dirs, desc_id))
        content = self.event(c, "HS_DESC_CONTENT %s %s $%s~" % (self.plain_id, desc_id, answered))
        desc = data_of(content) + "\n"
        self.assertTrue(desc.startswith("rendezvous-service-descriptor %s\n" % desc_id), desc[:200])
        self.assertEqual(self.plain_id, descriptor_service_id(desc))
        # The client's cache and the service's own answer for the ID.
        for controller, key in ((c, "client"), (self.sc, "service")):
            text = data_of(controller.command("GETINFO hs/%s/desc/id/%s" % (key, self.plain_id)))
            self.assertEqual(self.plain_id, descriptor_service_id(text + "\n"), text[:300])
        self.assertEqual(desc, data_of(c.command("GETINFO hs/client/desc/id/" + self.plain_id)) +
                         "\n")

        # Posted without HSADDRESS, it goes to the directories responsible
        # for its ID, each of which takes it.
        by_fingerprint = {r.fingerprint: r.daemon for r in self.net.relays + self.net.authorities}
        want = responsible_directories(dirs, desc_id)
        taken = {fp: by_fingerprint[fp].output.count(DIR_STORED) for fp in want}
        c.events.clear()
        c.send("+HSPOST\r\n" + dot_encoded(desc))
        self.assertEqual("250 OK\r\n", c.read_reply().raw())
        asked, answered_ok = set(), set()
        deadline = time.monotonic() + EVENTS_WITHIN
        while not (asked and asked <= answered_ok) or len(asked) < len(want):
            line = first_line(c.wait_event("HS_DESC UPLOAD",
                                           timeout=max(1, deadline - time.monotonic())))
            m = re.match(r"^HS_DESC UPLOAD %s UNKNOWN \$([0-9A-F]{40})~\w+ %s$" %
                         (self.plain_id, desc_id), line)
            if m:
                asked.add(m.group(1))
            m = re.match(r"^HS_DESC UPLOADED %s UNKNOWN \$([0-9A-F]{40})~\w+$" % self.plain_id,
                         line)
            if m:
                answered_ok.add(m.group(1))
        self.assertEqual(want, asked)
        for fp in want:
            self.assertTrue(by_fingerprint[fp].wait_for_count(DIR_STORED, taken[fp] + 1, 30),
                            fp)

        # A directory that had no copy serves the posted one.
        other = sorted(set(by_fingerprint) & set(dirs.values()) - want)[0]
        c.send("+HSPOST SERVER=%s\r\n%s" % (other, dot_encoded(desc)))
        self.assertEqual("250 OK\r\n", c.read_reply().raw())
        self.event(c, "HS_DESC UPLOADED %s UNKNOWN $%s~" % (self.plain_id, other))
        self.assertEqual("250 OK\r\n",
                         c.command("HSFETCH v2-%s SERVER=%s" % (desc_id, other)).raw())
        again = self.event(c, "HS_DESC_CONTENT UNKNOWN %s $%s~" % (desc_id, other))
        self.assertEqual(desc, data_of(again) + "\n")


if __name__ == "__main__":
    unittest.main()
