"""The previous generation's client on a voted loopback network, watched
by a controller: a SOCKS request for a 16-character address no service
has asks every responsible directory of both replicas for the descriptor
IDs this test computes, hears that each has none, runs out of directories
and fails the stream, logging the address only with SafeLogging 0;
HSFETCH by address and by "v2-" descriptor ID; a stealth HidServAuth
cookie moving the IDs asked for, a basic one leaving them."""

import base64
import hashlib
import os
import re
import subprocess
import time
import unittest

from controller import ControllerError, logged_in
from testnet import OnionNetworkCase

SOCKS_TIMEOUT = 120
NETWORK_WITHIN = 300
EVENTS_WITHIN = 120
DAY = 86400
EVENT_RE = re.compile(r"^HS_DESC (REQUESTED|FAILED) (\S+) (\S+) (?:\$([0-9A-F]{40})~\S+|UNKNOWN)"
                      r"(?: ([a-z2-7]{32}))?(?: REASON=(\S+))?$")


def service_id(tmp, name):
    """The 16-character ID of a fresh RSA-1024 key made by openssl: the
    first 10 bytes of the SHA-1 of its DER public key, in base32."""
    key = os.path.join(tmp, name + ".pem")
    subprocess.run(["openssl", "genrsa", "-out", key, "1024"], check=True, capture_output=True)
    der = subprocess.run(["openssl", "rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    digest = hashlib.sha1(der).digest()[:10]
    return base64.b32encode(digest).decode().lower()


def permanent_id(sid):
    return base64.b32decode(sid.upper())


def descriptor_ids(sid, now, cookie=b""):
    """Both replicas' descriptor IDs (base32) at `now`; the cookie enters
    only a stealth client's IDs."""
    perm = permanent_id(sid)
    period = (int(now) + perm[0] * DAY // 256) // DAY
    ids = []
    for replica in (0, 1):
        secret = hashlib.sha1(period.to_bytes(4, "big") + cookie + bytes([replica])).digest()
        ids.append(base64.b32encode(hashlib.sha1(perm + secret).digest()).decode().lower())
    return ids


def cookie_text(cookie, auth_type):
    """HidServAuth's text of a 16-byte cookie: base64 of the cookie and a
    byte naming the type (1 basic, 2 stealth), without its padding."""
    return base64.b64encode(cookie + bytes([(auth_type - 1) << 4])).decode()[:22]


def onion_directories(reply):
    """The onion-service directories of a GETINFO ns/all answer: identity
    digest to fingerprint."""
    dirs, identity = {}, None
    for line in reply.lines[0][2].split("\n"):
        if line.startswith("r "):
            identity = base64.b64decode(line.split()[2] + "=")
        elif line.startswith("s ") and "HSDir" in line.split() and identity:
            dirs[identity] = identity.hex().upper()
    return dirs


def responsible_directories(dirs, desc_id):
    """The fingerprints of the three directories that follow the ID on the
    ring of `dirs` (onion_directories)."""
    ring = sorted(dirs)
    digest = base64.b32decode(desc_id.upper())
    start = next((i for i, d in enumerate(ring) if d >= digest), 0)
    return {dirs[ring[(start + k) % len(ring)]] for k in range(min(3, len(ring)))}


def hs_events(events):
    """The HS_DESC REQUESTED and FAILED events, in order, as (action,
    address, auth type, directory fingerprint or None, descriptor ID or
    None, reason or None)."""
    out = []
    for e in events:
        m = EVENT_RE.match(e.lines[0][2])
        if m:
            out.append(m.groups())
    return out


class V2Client(OnionNetworkCase):
    prefix = "zub-rend-v2-client-"
    start_network = True

    def start_client(self, *extra):
        ports = os.path.join(self.tmp, "client%d.ports" % len(self.net.clients))
        d = super().start_client("ControlPort", "auto", "ControlPortWriteToFile", ports, *extra)
        c = logged_in(ports, d)
        self.addCleanup(c.close)
        self.client = d
        self.assertTrue(c.command("SETEVENTS HS_DESC HS_DESC_CONTENT").ok)
        return d, c

    def hsdirs(self, c):
        r = c.command("GETINFO ns/all")
        self.assertTrue(r.ok, r)
        dirs = onion_directories(r)
        self.assertGreaterEqual(len(dirs), 3, r)
        return dirs

    def expected(self, dirs, sid, now, cookie=b""):
        return {(fp, i) for i in descriptor_ids(sid, now, cookie)
                for fp in responsible_directories(dirs, i)}

    def curl(self, client, address):
        got = subprocess.run(["curl", "-s", "--max-time", str(SOCKS_TIMEOUT), "--socks5-hostname",
                              "127.0.0.1:%d" % client.socks, "http://%s.onion/" % address],
                             capture_output=True, timeout=SOCKS_TIMEOUT + 30)
        return got.returncode

    def events_until_exhausted(self, c, sid):
        """The events of one attempt on `sid`, once neither replica has a
        directory left to ask (a replica that runs out first is followed at
        once by a request for the other)."""
        deadline = time.monotonic() + EVENTS_WITHIN
        got = []
        while True:
            mine = [e for e in hs_events(got) if e[1] == sid]
            if len(mine) >= 2 and mine[-1][5] == mine[-2][5] == "QUERY_NO_HSDIR":
                return mine
            # Kept events first, in order, then those arriving.
            try:
                got.append(c.wait_event(lambda e: True,
                                        timeout=max(1, deadline - time.monotonic())))
            except ControllerError:
                self.fail("%r\n%s" % (mine, self.client.output[-8000:]))

    def check_attempt(self, events, sid, auth, want):
        """One attempt's events: every pair asked once, a NOT_FOUND from each,
        and no directory left at the end."""
        asked = [(e[3], e[4]) for e in events if e[0] == "REQUESTED"]
        self.assertEqual(sorted(asked), sorted(want), events)
        for e in events:
            self.assertEqual(e[2], auth, e)
        failed = [e for e in events if e[0] == "FAILED" and e[3]]
        self.assertEqual({e[3] for e in failed}, {fp for fp, _ in want}, events)
        for e in failed:
            self.assertEqual(e[5], "NOT_FOUND", e)
        # Each answer names the ID that directory was asked for.
        self.assertEqual(sorted(asked), sorted((e[3], e[4]) for e in failed), events)
        self.assertEqual(events[-1], ("FAILED", sid, auth, None, None, "QUERY_NO_HSDIR"))

    def attempt(self, client, c, sid):
        """A SOCKS request for `sid` that fails; its events and the time
        window it ran in."""
        c.events.clear()
        before = time.time()
        self.assertNotEqual(0, self.curl(client, sid))
        events = self.events_until_exhausted(c, sid)
        return events, before, time.time()

    def want(self, dirs, sid, before, after, cookie=b""):
        want = self.expected(dirs, sid, before, cookie)
        if want != self.expected(dirs, sid, after, cookie):
            self.skipTest("the descriptor period turned during the attempt")
        return want


class Absent(V2Client):
    def test_every_directory_asked_then_the_stream_fails(self):
        client, c = self.start_client()
        dirs = self.hsdirs(c)
        sid = service_id(self.tmp, "absent")

        events, before, after = self.attempt(client, c, sid)
        self.check_attempt(events, sid, "NO_AUTH", self.want(dirs, sid, before, after))
        self.assertIn("Closing stream for '[scrubbed].onion': hidden service is unavailable "
                      "(try again later).", client.output)
        self.assertNotIn(sid, client.output)

        # The attempt's end forgot which directories were asked: they are
        # all asked again, and the log names the address once allowed to.
        self.assertTrue(c.command("SETCONF SafeLogging=0").ok)
        events, before, after = self.attempt(client, c, sid)
        self.check_attempt(events, sid, "NO_AUTH", self.want(dirs, sid, before, after))
        self.assertIn("Closing stream for '%s.onion': hidden service is unavailable (try again "
                      "later)." % sid, client.output)

        # HSFETCH by address asks the same directories; each answer and the
        # end leave an empty descriptor.
        other = service_id(self.tmp, "fetched")
        before = time.time()
        self.assertEqual("250 OK\r\n", c.command("HSFETCH " + other).raw())
        events = self.events_until_exhausted(c, other)
        want = self.want(dirs, other, before, time.time())
        self.check_attempt(events, other, "NO_AUTH", want)

        # By descriptor ID from a named directory: one request, its failure
        # and an empty descriptor from that directory.
        fp, desc_id = sorted(want)[0]
        c.events.clear()
        self.assertEqual("250 OK\r\n",
                         c.command("HSFETCH v2-%s SERVER=%s" % (desc_id, fp)).raw())
        content = c.wait_event("HS_DESC_CONTENT UNKNOWN %s $%s~" % (desc_id, fp),
                               timeout=EVENTS_WITHIN)
        self.assertEqual("", content.lines[0][2].split("\n", 1)[1])
        self.assertEqual([("REQUESTED", "UNKNOWN", "NO_AUTH", fp, desc_id, None),
                          ("FAILED", "UNKNOWN", "NO_AUTH", fp, desc_id, "NOT_FOUND")],
                         hs_events(c.events))
        self.net.check_clean_shut_down(self)


class Authorized(V2Client):
    def test_a_stealth_cookie_moves_the_ids_and_a_basic_one_does_not(self):
        stealth, basic = os.urandom(16), os.urandom(16)
        hidden, plain = service_id(self.tmp, "stealth"), service_id(self.tmp, "basic")
        texts = [cookie_text(stealth, 2), cookie_text(basic, 1)]
        client, c = self.start_client(
            "HidServAuth", "%s.onion %s" % (hidden, texts[0]),
            "HidServAuth", "%s.onion %s service-name" % (plain, texts[1]))
        dirs = self.hsdirs(c)
        for sid, auth, cookie in ((hidden, "STEALTH_AUTH", stealth), (plain, "BASIC_AUTH", b"")):
            with self.subTest(auth):
                events, before, after = self.attempt(client, c, sid)
                want = self.want(dirs, sid, before, after, cookie)
                self.check_attempt(events, sid, auth, want)
        self.assertNotEqual(self.expected(dirs, hidden, time.time(), stealth),
                            self.expected(dirs, hidden, time.time()))
        for text in texts:
            self.assertNotIn(text, client.output)
        self.net.check_clean_shut_down(self)


if __name__ == "__main__":
    unittest.main()
