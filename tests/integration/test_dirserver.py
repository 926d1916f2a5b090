"""The directory server of a real daemon, asked with curl and raw sockets:
a caching relay whose data directory holds generated documents (C1 of both
flavours, certificates, descriptors with extra-info, one of them a bridge's,
and microdescriptors) and whose only authority, the test's directory
responder, serves it the newer C2, from which it makes a diff. Status lines
and heads are compared byte for byte, dates aside."""

import gzip
import hashlib
import os
import re
import signal
import socket
import subprocess
import time
import unittest
import zlib

from netservices import DirResponder, microdesc_digests
from test_diff_cache import apply_ed_diff
from testnet import CIRCUIT_OPENED, OPEN_POLICY, TestNetwork, authority_lines_at
from zubproc import READY, Daemon, DaemonCase, free_ports, seed

TIMEOUT = 60
RELAYS = 6
BRIDGE = 2  # the relay whose descriptor is annotated "@purpose bridge"
DATE = re.compile(r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT")
ROBOTS = b"User-agent: *\r\nDisallow: /\r\n"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sha3_hex(data):
    return hashlib.sha3_256(data).hexdigest().upper()


def signed_part(doc):
    end = doc.index(b"\ndirectory-signature ") + len(b"\ndirectory-signature ")
    return doc[:end]


def split_response(raw):
    """(head lines with every date as <date>, body)."""
    head, _, body = raw.partition(b"\r\n\r\n")
    return [DATE.sub("<date>", l) for l in head.decode("latin-1").split("\r\n")], body


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def eventually(check, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return check()


class Documents:
    """C1 seeded into the cache, C2 for the responder, both flavours, with
    descriptors, extra-info documents and microdescriptors of RELAYS relays;
    every command gets the same --now, so the consensus names exactly the
    descriptors written."""

    def __init__(self, tmp):
        now = int(time.time())
        self.c1_dir = os.path.join(tmp, "c1")
        self.c2_dir = os.path.join(tmp, "c2")
        # C1 ran out half an hour ago (yet is recent enough to keep), so the
        # cache fetches C2 at once.
        for d, after, until in ((self.c1_dir, -7200, -1800), (self.c2_dir, -600, 7200)):
            os.makedirs(d, 0o700)
            seed("certs", d, dir_address=0, now=now)
            for flavor in ("ns", "microdesc"):
                seed("consensus", d, flavor=flavor, relays=RELAYS, descriptors=1, now=now,
                     valid_after=after, fresh_until=after + 1800, valid_until=until)
            seed("microdescs", d, relays=RELAYS, now=now)
            seed("descriptors", d, relays=RELAYS, bridge=BRIDGE, now=now)
        self.lines = seed("dirauthority", self.c1_dir).splitlines()
        self.c1 = {f: read(os.path.join(self.c1_dir, n)) for f, n in
                   (("ns", "cached-consensus"), ("microdesc", "cached-microdesc-consensus"))}
        self.c2 = {f: read(os.path.join(self.c2_dir, n)) for f, n in
                   (("ns", "cached-consensus"), ("microdesc", "cached-microdesc-consensus"))}
        self.certs = read(os.path.join(self.c1_dir, "cached-certs"))
        self.descriptors = read(os.path.join(self.c1_dir, "cached-descriptors"))
        self.extrainfo = read(os.path.join(self.c1_dir, "cached-extrainfo"))
        self.microdescs = read(os.path.join(self.c1_dir, "cached-microdescs"))
        self.authority_ids = [re.search(r"v3ident=([0-9A-F]{40})", l).group(1)
                              for l in self.lines]

    def authority_lines(self, responder):
        out = []
        for line in self.lines:
            parts = line.split()
            parts[4] = "%s:%d" % (responder.address, responder.port)
            out.append(" ".join(parts))
        return out

    def descriptor_texts(self):
        """Each descriptor's text (annotations dropped), in file order."""
        texts = re.split(rb"(?m)^(?=(?:@purpose bridge\n)?router )", self.descriptors)
        texts = [re.sub(rb"^@purpose bridge\n", b"", t) for t in texts]
        return [t for t in texts if t]


class DirectoryServer(DaemonCase):
    prefix = "zub-dirserver-"

    def start_cache(self, docs, responder, extra=""):
        data = os.path.join(self.tmp, "cache")
        os.makedirs(data, 0o700)
        for name in ("cached-certs", "cached-consensus", "cached-microdesc-consensus",
                     "cached-descriptors", "cached-extrainfo", "cached-microdescs"):
            with open(os.path.join(data, name), "wb") as f:
                f.write(read(os.path.join(docs.c1_dir, name)))
        or_port, dir_port = free_ports(2)
        rc = os.path.join(self.tmp, "cache.zubrc")
        # The cache asks its authority at once, never the caches C1 lists.
        with open(rc, "w") as f:
            f.write("\n".join(docs.authority_lines(responder)) + "\n")
            f.write("Nickname cache\nORPort 127.0.0.1:%d\nDirPort 127.0.0.1:%d\n"
                    "Address 127.0.0.1\nPublishServerDescriptor 0\nAssumeReachable 1\n"
                    "TestingZubNetwork 1\nUseDefaultFallbackDirs 0\n"
                    "TestingDirConnectionMaxStall 3600\nFetchDirInfoEarly 1\nLog info stdout\n%s"
                    % (or_port, dir_port, extra))
        d = Daemon(data, "-f", rc, env=self.env, cwd=self.tmp)
        self.daemons.append(d)
        self.assertTrue(d.wait_for(READY, TIMEOUT), d.output)
        return d, dir_port

    def curl(self, port, path, *args, raw_target=None):
        argv = ["curl", "-s", "-i", "--max-time", "20", "--http1.0"]
        if raw_target:
            argv += ["--request-target", raw_target]
        argv += list(args) + ["http://127.0.0.1:%d%s" % (port, path)]
        return subprocess.run(argv, capture_output=True, timeout=60).stdout

    @staticmethod
    def raw(port, request, timeout=20):
        """Everything the server sends back, up to its close."""
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        try:
            s.sendall(request)
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out
                out += chunk
        finally:
            s.close()

    def test_documents_answered_by_a_cache(self):
        docs = Documents(self.tmp)
        responder = DirResponder(consensus=docs.c2, certs=docs.certs, microdescs=docs.microdescs)
        self.addCleanup(responder.close)
        front = os.path.join(self.tmp, "front.html")
        with open(front, "w") as f:
            f.write("<html>zub cache</html>\n")
        d, port = self.start_cache(docs, responder)
        pid = d.proc.pid
        c1_signed = {f: sha3_hex(signed_part(docs.c1[f])) for f in docs.c1}
        c2_signed = {f: sha3_hex(signed_part(docs.c2[f])) for f in docs.c2}
        # The cache has C2 once it offers it, and the diff once it is made.
        ns_url = "/zub/status-vote/current/consensus"
        for url, flavor in ((ns_url, "ns"), (ns_url + "-microdesc", "microdesc")):
            self.assertTrue(eventually(
                lambda: split_response(self.curl(port, url))[1] == docs.c2[flavor], TIMEOUT),
                d.output)
        diff_url = "%s/diff/%s" % (ns_url, c1_signed["ns"])
        self.assertTrue(eventually(
            lambda: self.curl(port, diff_url).startswith(b"HTTP/1.0 200"), TIMEOUT), d.output)
        baseline = open_descriptors(pid)
        lifetime_head = ["Content-Type: text/plain", "Content-Encoding: identity"]
        ids = docs.authority_ids
        texts = docs.descriptor_texts()
        fps = sorted(re.search(rb"(?m)^fingerprint (.*)$", t).group(1).replace(b" ", b"").decode()
                     for t in texts)
        mds = microdesc_digests(docs.microdescs.decode())
        md_digests = sorted(mds)
        desc_digests = [hashlib.sha1(t[:t.index(b"\nrouter-signature\n") +
                                       len(b"\nrouter-signature\n")]).hexdigest().upper()
                        for t in texts]
        # Each authority's identity and signing-key digest, as C2's
        # signatures name them.
        signers = re.findall(rb"(?m)^directory-signature ([0-9A-F]{40}) ([0-9A-F]{40})$",
                             docs.c2["ns"])
        signers = [(i.decode(), k.decode()) for i, k in signers]
        cases = [
            # (name, path, curl arguments, status line, head lines after the Date or None)
            ("robots", "/zub/robots.txt", [], "HTTP/1.0 200 OK",
             lifetime_head + ["Content-Length: 28", "Expires: <date>"]),
            ("robots.z", "/zub/robots.txt.z", [], "HTTP/1.0 200 OK",
             lifetime_head + ["Content-Length: 28", "Expires: <date>"]),
            ("front page unset", "/zub/", [], "HTTP/1.0 404 Not found", []),
            ("ns plain", ns_url, [], "HTTP/1.0 200 OK",
             lifetime_head + ["Expires: <date>", "Vary: X-Or-Diff-From-Consensus"]),
            ("ns .z", ns_url + ".z", [], "HTTP/1.0 200 OK",
             ["Content-Type: application/octet-stream", "Content-Encoding: deflate",
              "Expires: <date>", "Vary: X-Or-Diff-From-Consensus"]),
            ("ns identity", ns_url, ["-H", "Accept-Encoding: identity"], "HTTP/1.0 200 OK",
             lifetime_head + ["Expires: <date>", "Vary: X-Or-Diff-From-Consensus"]),
            # gzip alone: the deflated store inflated on the way, labelled so.
            ("ns gzip", ns_url, ["-H", "Accept-Encoding: gzip"], "HTTP/1.0 200 OK",
             lifetime_head + ["Expires: <date>", "Vary: X-Or-Diff-From-Consensus"]),
            ("microdesc", ns_url + "-microdesc", [], "HTTP/1.0 200 OK",
             lifetime_head + ["Expires: <date>", "Vary: X-Or-Diff-From-Consensus"]),
            ("one of three wanted", "%s/%s+%s+%s" % (ns_url, ids[0][:6], "ABCDEF", "012345"),
             [], "HTTP/1.0 404 Consensus not signed by sufficient number of requested "
             "authorities", []),
            ("two of three wanted", "%s/%s+%s+%s" % (ns_url, ids[0][:6], ids[1][:8].lower(),
                                                     "012345"),
             [], "HTTP/1.0 200 OK", None),
            ("diff gzip", diff_url, ["-H", "Accept-Encoding: gzip"], "HTTP/1.0 200 OK",
             ["Content-Type: application/octet-stream", "Content-Encoding: gzip",
              "Expires: <date>", "Vary: X-Or-Diff-From-Consensus"]),
            ("diff bad hash", ns_url + "/diff/XYZ", [], "HTTP/1.0 404 Couldn't parse request",
             []),
            ("diff unknown base", "%s/diff/%s" % (ns_url, "AB" * 32), [],
             "HTTP/1.0 404 No such diff available", []),
            ("offers C2", ns_url, ["-H", "X-Or-Diff-From-Consensus: " + c2_signed["ns"]],
             "HTTP/1.0 304 Not modified", []),
            ("offers C1", ns_url, ["-H", "X-Or-Diff-From-Consensus: " + c1_signed["ns"]],
             "HTTP/1.0 200 OK", None),
            ("modified since later", ns_url, ["-H", "If-Modified-Since: " +
                                              time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                                                            time.gmtime(time.time() + 60))],
             "HTTP/1.0 304 Not modified", []),
            ("modified since earlier", ns_url, ["-H", "If-Modified-Since: " +
                                                time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                                                              time.gmtime(time.time() - 86400))],
             "HTTP/1.0 200 OK", None),
            ("descriptors all", "/zub/server/all", [], "HTTP/1.0 200 OK",
             lifetime_head + ["Expires: <date>"]),
            ("descriptors fp", "/zub/server/fp/" + "+".join(fps), [], "HTTP/1.0 200 OK",
             lifetime_head + ["Pragma: no-cache"]),
            ("extra-info", "/zub/extra/fp/" + fps[0], [], "HTTP/1.0 200 OK",
             lifetime_head + ["Expires: <date>"]),
            ("descriptors d", "/zub/server/d/" + "+".join(desc_digests), [], "HTTP/1.0 200 OK",
             lifetime_head + ["Pragma: no-cache"]),
            ("micro", "/zub/micro/d/" + "-".join(md_digests), [], "HTTP/1.0 200 OK",
             lifetime_head + ["Expires: <date>"]),
            ("micro unknown", "/zub/micro/d/" + "A" * 43, [], "HTTP/1.0 404 Not found", []),
            ("keys sk", "/zub/keys/sk/" + signers[0][1], [], "HTTP/1.0 200 OK", None),
            ("keys fp-sk", "/zub/keys/fp-sk/%s-%s+%s-%s" % (signers[1] + signers[2]), [],
             "HTTP/1.0 200 OK", None),
            ("keys all", "/zub/keys/all", [], "HTTP/1.0 200 OK",
             lifetime_head + ["Content-Length: %d" % len(docs.certs), "Expires: <date>"]),
            ("keys fp", "/zub/keys/fp/" + ids[1], [], "HTTP/1.0 200 OK", None),
            ("keys unknown kind", "/zub/keys/what", [], "HTTP/1.0 400 Bad request", []),
            ("keys unknown fp", "/zub/keys/fp/" + "C" * 40, [], "HTTP/1.0 404 Not found", []),
            ("vote on a cache", "/zub/status-vote/current/authority", [],
             "HTTP/1.0 404 Not found", []),
            ("unknown url", "/zub/nothing", [], "HTTP/1.0 404 Not found", []),
            ("lower-case get", "/zub/robots.txt", ["-X", "get"], "HTTP/1.0 200 OK", None),
            ("post to a cache", "/zub/", ["--data-binary", "router x"],
             "HTTP/1.0 400 Nonauthoritative directory does not accept posted server "
             "descriptors", []),
            ("hs post on the dirport", "/zub/hs/3/publish", ["--data-binary", "hs"],
             "HTTP/1.0 400 Nonauthoritative directory does not accept posted server "
             "descriptors", []),
        ]
        for name, path, args, status, head in cases:
            with self.subTest(name):
                lines, body = split_response(self.curl(port, path, *args))
                self.assertEqual(lines[0], status)
                self.assertEqual(lines[1], "Date: <date>")
                if head is not None:
                    self.assertEqual(lines[2:], head)
                if name in ("ns plain", "ns identity", "ns gzip"):
                    self.assertEqual(body, docs.c2["ns"])
                if name == "offers C1":
                    applied, base, _ = apply_ed_diff(docs.c1["ns"].decode(), body.decode())
                    self.assertEqual((applied.encode(), base), (docs.c2["ns"], c1_signed["ns"]))
                if name == "ns .z":
                    self.assertEqual(zlib.decompress(body), docs.c2["ns"])
                if name == "microdesc":
                    self.assertEqual(body, docs.c2["microdesc"])
                if name.startswith("robots"):
                    self.assertEqual(body, ROBOTS)
                if name == "diff gzip":
                    applied, base, _ = apply_ed_diff(docs.c1["ns"].decode(),
                                                     gzip.decompress(body).decode())
                    self.assertEqual((applied.encode(), base), (docs.c2["ns"], c1_signed["ns"]))
                if name == "descriptors all":
                    # The bridge's descriptor leaves only over circuits.
                    want = [t for i, t in enumerate(texts) if i != BRIDGE]
                    self.assertEqual(sorted(re.split(rb"(?m)^(?=router )", body)[1:]),
                                     sorted(want))
                if name == "descriptors fp":
                    self.assertEqual(body.count(b"\nrouter-signature\n"), RELAYS - 1)
                if name == "descriptors d":
                    # The bridge's is dropped here too.
                    self.assertEqual(sorted(re.split(rb"(?m)^(?=router )", body)[1:]),
                                     sorted(t for i, t in enumerate(texts) if i != BRIDGE))
                if name == "micro":
                    self.assertEqual(sorted(re.split(rb"(?m)^(?=onion-key\n)", body)[1:]),
                                     sorted(mds.values()))
                if name in ("keys sk", "keys fp-sk"):
                    wanted = signers[0:1] if name == "keys sk" else signers[1:3]
                    self.assertEqual(body.count(b"dir-key-certificate-version"), len(wanted))
                    for identity, _ in wanted:
                        self.assertIn(b"fingerprint " + identity.encode(), body)
                if name == "extra-info":
                    self.assertTrue(body.startswith(b"extra-info "), body[:80])
                if name == "keys all":
                    certs = lambda b: sorted(b.split(b"dir-key-certificate-version"))
                    self.assertEqual(certs(body), certs(docs.certs))

        # An absolute URL is served by its path.
        lines, body = split_response(self.curl(
            port, "/zub/robots.txt", raw_target="http://127.0.0.1:%d/zub/robots.txt" % port))
        self.assertEqual((lines[0], body), ("HTTP/1.0 200 OK", ROBOTS))
        # From loopback, a front end's Forwarded-For is the client.
        lines, _ = split_response(self.curl(port, "/zub/robots.txt",
                                            "-H", "X-Forwarded-For: 198.51.100.7"))
        self.assertIn("X-Your-Address-Is: 198.51.100.7", lines)
        # Raw requests: a version we do not speak, a command we do not
        # know, a head past the limit, the bridge network status unasked.
        self.assertTrue(self.raw(port, b"GET /zub/robots.txt HTTP/2.0\r\n\r\n")
                        .startswith(b"HTTP/1.0 400 Bad request\r\n"))
        self.assertEqual(self.raw(port, b"PUT /zub/ HTTP/1.0\r\n\r\n"), b"")
        self.assertEqual(self.raw(port, b"GET /" + b"a" * 50000 + b" HTTP/1.0\r\n\r\n"), b"")
        started = time.monotonic()
        self.assertEqual(self.raw(port, b"GET /zub/networkstatus-bridges HTTP/1.0\r\n\r\n"), b"")
        self.assertLess(time.monotonic() - started, 10)
        self.assertTrue(d.wait_for("Got headers \"PUT /zub/ HTTP/1.0\\r\\n\\r\\n\" with unknown "
                                   "command. Closing."), d.output)
        self.assertTrue(d.wait_for("Request too large from address '[scrubbed]' to DirPort. "
                                   "Closing."), d.output)
        self.assertTrue(eventually(lambda: open_descriptors(pid) <= baseline),
                        "%d descriptors open, %d before" % (open_descriptors(pid), baseline))
        self.assertNotIn("Bug:", d.output)

    def test_front_page_and_a_server_that_is_not_a_relay(self):
        docs = Documents(self.tmp)
        data = os.path.join(self.tmp, "dironly")
        os.makedirs(data, 0o700)
        for name in ("cached-certs", "cached-microdesc-consensus", "cached-microdescs"):
            with open(os.path.join(data, name), "wb") as f:
                f.write(read(os.path.join(docs.c1_dir, name)))
        front = os.path.join(self.tmp, "front.html")
        with open(front, "w") as f:
            f.write("<html>zub</html>\n")
        (dir_port,) = free_ports(1)
        rc = os.path.join(self.tmp, "dironly.zubrc")
        with open(rc, "w") as f:
            f.write("\n".join(docs.lines) + "\n")
            # Loopback counts against the budget here, so a small one is short.
            f.write("DirPort 127.0.0.1:%d\nDirPortFrontPage %s\nUseDefaultFallbackDirs 0\n"
                    "BandwidthRate 1000\nBandwidthBurst 1000\nCountPrivateBandwidth 1\n"
                    "Log info stdout\n" % (dir_port, front))
        d = Daemon(data, "-f", rc, env=self.env, cwd=self.tmp)
        self.daemons.append(d)
        self.assertTrue(d.wait_for(READY, TIMEOUT), d.output)
        lines, body = split_response(self.curl(dir_port, "/zub/"))
        self.assertEqual(lines, ["HTTP/1.0 200 OK", "Date: <date>", "Content-Type: text/html",
                                 "Content-Encoding: identity", "Content-Length: 17",
                                 "Expires: <date>"], d.output)
        self.assertEqual(body, b"<html>zub</html>\n")
        # Not a relay: no Date on short answers, and uploads refused.
        lines, _ = split_response(self.curl(dir_port, "/zub/", "--data-binary", "router x"))
        self.assertEqual(lines, ["HTTP/1.0 503 Not acting as a public relay"])
        lines, _ = split_response(self.curl(dir_port, "/zub/keys/all"))
        self.assertEqual(lines, ["HTTP/1.0 503 Directory busy, try again later"])
        self.assertNotIn("Bug:", d.output)


    def test_a_client_bootstraps_from_a_member_cache_over_begin_dir(self):
        # The network starts from C1, which ran out half an hour ago; its
        # relay 0 caches directory documents, and its only authority, the
        # test's responder, serves it the newer C2.
        c1_times = {"valid_after": -7200, "fresh_until": -5400, "valid_until": -1800}
        responder = DirResponder()
        self.addCleanup(responder.close)
        net = TestNetwork(self.tmp, self.env, relays=3, consensus_options=c1_times,
                          dir_authority=(responder.address, responder.port))
        self.addCleanup(net.stop)
        c1 = net.document("cached-microdesc-consensus")
        c2_dir = os.path.join(self.tmp, "c2")
        os.makedirs(c2_dir, 0o700)
        seed("consensus", c2_dir, flavor="microdesc", relays=3, policy=OPEN_POLICY,
             or_ports=",".join(str(r.or_port) for r in net.relays),
             valid_after=-600, fresh_until=1200, valid_until=7200)
        c2 = read(os.path.join(c2_dir, "cached-microdesc-consensus"))
        responder.consensus["microdesc"] = c2
        responder.certs = net.document("cached-certs")
        (cache_dir_port,) = free_ports(1)
        cache = net.relays[0]
        # It asks its authority, not the caches C1 lists.
        net.start(per_relay={0: ["DirPort", "%s:%d" % (cache.address, cache_dir_port),
                                 "FetchDirInfoEarly", "1"]})
        self.assertTrue(cache.daemon.wait_for("Adding consensus diff from", TIMEOUT),
                        cache.daemon.output)

        # The client knows no authority that answers; the cache is its
        # fallback, reached over a one-hop tunnel at its ORPort.
        nowhere = authority_lines_at(net.authority_lines, "127.0.0.1", free_ports(1)[0])
        options = []
        for line in nowhere.splitlines():
            options += ["DirAuthority", line.split(" ", 1)[1]]
        options += ["UseDefaultFallbackDirs", "0", "FallbackDir",
                    "%s:%d orport=%d id=%s" % (cache.address, cache_dir_port, cache.or_port,
                                               cache.fingerprint)]
        # A client with a port to serve wants directory information at once.
        socks = str(free_ports(1)[0])
        client = net.add_client(*options, socks_port=socks, documents=False)
        self.assertTrue(client.wait_for(CIRCUIT_OPENED, TIMEOUT), client.output)
        data = os.path.join(self.tmp, "client0")
        self.assertEqual(read(os.path.join(data, "cached-microdesc-consensus")), c2)

        # Back to C1: the cache sends the diff, which turns it into C2.
        client.signal(signal.SIGTERM)
        self.assertEqual(client.wait(TIMEOUT), 0, client.output)
        with open(os.path.join(data, "cached-microdesc-consensus"), "wb") as f:
            f.write(c1)
        client = net.restart_client(0, *options, socks_port=socks)
        self.assertTrue(client.wait_for("Applied consensus diff", TIMEOUT), client.output)
        self.assertTrue(eventually(
            lambda: read(os.path.join(data, "cached-microdesc-consensus")) == c2, TIMEOUT))
        # Nothing went to the responder but the cache's own fetches.
        self.assertNotIn("Bug:", client.output + cache.daemon.output)


if __name__ == "__main__":
    unittest.main()
