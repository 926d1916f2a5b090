"""A previous-generation (version 2) onion service: the files of its
directory, checked with OpenSSL and computed here from its key; client
authorization files; the single-onion marker and the refusal to switch a
directory's mode; and on the onion network, its descriptors uploaded to the
directories of both replicas with the controller's events."""

import base64
import hashlib
import os
import re
import signal
import stat
import struct
import subprocess
import time
import unittest

import zubproc
from controller import logged_in
from testnet import OnionNetworkCase

PAGE = b"<html><body>A version-2 onion service.</body></html>\n"
SINGLE = ("HiddenServiceSingleHopMode", "1", "HiddenServiceNonAnonymousMode", "1")
FILES = ("private_key", "hostname", "client_keys", "onion_service_non_anonymous")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def b32(data):
    return base64.b32encode(data).decode().lower()


def permanent_id(key_path):
    """The first 10 bytes of SHA-1 of the DER public key, as OpenSSL gives
    it from the PEM private key."""
    der = subprocess.run(["openssl", "rsa", "-in", key_path, "-RSAPublicKey_out", "-outform",
                          "DER"], capture_output=True, check=True).stdout
    return hashlib.sha1(der).digest()[:10]


def descriptor_ids(perm, now):
    """Both replicas' descriptor IDs of the period `now` falls in."""
    period = (int(now) + perm[0] * 86400 // 256) // 86400
    out = set()
    for replica in (0, 1):
        secret = hashlib.sha1(struct.pack(">I", period) + bytes([replica])).digest()
        out.add(b32(hashlib.sha1(perm + secret).digest()))
    return out


def key_bits(key_path):
    text = subprocess.run(["openssl", "rsa", "-in", key_path, "-noout", "-text"],
                          capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Private-Key: \((\d+) bit", text).group(1))


class ServiceDirectory(zubproc.DaemonCase):
    prefix = "zub-rend-v2-files-"

    def start(self, hs, *extra):
        return zubproc.Daemon(os.path.join(self.tmp, "data-" + os.path.basename(hs)),
                              "DisableNetwork", "1", "HiddenServiceDir", hs,
                              "HiddenServiceVersion", "2", "HiddenServicePort",
                              "80 127.0.0.1:8080", *extra, env=self.env)

    def run_until_ready(self, hs, *extra):
        d = self.start(hs, *extra)
        self.assertTrue(d.wait_for(zubproc.READY), d.output)
        d.stop()
        self.assertNotIn("Bug:", d.output)
        return {n: read(os.path.join(hs, n)) for n in FILES if os.path.exists(os.path.join(hs, n))}

    def test_files_are_made_from_the_key_and_kept(self):
        hs = os.path.join(self.tmp, "plain")
        files = self.run_until_ready(hs)
        self.assertEqual({"private_key", "hostname"}, set(files))
        self.assertEqual(0o700, mode(hs))
        key = os.path.join(hs, "private_key")
        self.assertEqual(0o600, mode(key))
        self.assertEqual(1024, key_bits(key))
        self.assertEqual((b32(permanent_id(key)) + ".onion\n").encode(), files["hostname"])
        self.assertEqual(files, self.run_until_ready(hs))

    def test_basic_authorization_gives_each_client_a_cookie_that_stays(self):
        hs = os.path.join(self.tmp, "basic")
        files = self.run_until_ready(hs, "HiddenServiceAuthorizeClient", "basic alice,bob")
        address = b32(permanent_id(os.path.join(hs, "private_key")))
        lines = files["hostname"].decode().splitlines(True)
        self.assertEqual(2, len(lines), lines)
        for line, name in zip(lines, ("alice", "bob")):
            self.assertRegex(line, r"^%s\.onion [A-Za-z0-9+/]{22} # client: %s\n$" % (address, name))
        entries = re.findall(r"client-name (\w+)\ndescriptor-cookie ([A-Za-z0-9+/]{22}==)\n",
                             files["client_keys"].decode())
        self.assertEqual(["alice", "bob"], [n for n, _ in entries])
        # The hostname line's cookie text carries the cookie of client_keys.
        for line, (_, cookie) in zip(lines, entries):
            text = line.split()[1]
            self.assertEqual(base64.b64decode(cookie), base64.b64decode(text + "==")[:16])
        for n in ("hostname", "client_keys"):
            self.assertEqual(0o600, mode(os.path.join(hs, n)))
        self.assertEqual(files, self.run_until_ready(hs, "HiddenServiceAuthorizeClient",
                                                     "basic alice,bob"))

    def test_stealth_authorization_gives_each_client_an_address_and_key_that_stay(self):
        hs = os.path.join(self.tmp, "stealth")
        auth = ("HiddenServiceAuthorizeClient", "stealth carol,dave")
        files = self.run_until_ready(hs, *auth)
        entries = re.findall(r"client-name (\w+)\ndescriptor-cookie ([A-Za-z0-9+/]{22}==)\n"
                             r"client-key\n(-----BEGIN RSA PRIVATE KEY-----\n[A-Za-z0-9+/=\n]+"
                             r"-----END RSA PRIVATE KEY-----\n)", files["client_keys"].decode())
        self.assertEqual(["carol", "dave"], [n for n, _, _ in entries])
        lines = files["hostname"].decode().splitlines(True)
        self.assertEqual(2, len(lines), lines)
        # Each client's address is the ID of its own key, as OpenSSL reads
        # it; its cookie text carries the stealth type.
        for line, (name, cookie, key) in zip(lines, entries):
            pem = os.path.join(self.tmp, name + ".pem")
            with open(pem, "w") as f:
                f.write(key)
            self.assertEqual(1024, key_bits(pem))
            m = re.match(r"^([a-z2-7]{16})\.onion ([A-Za-z0-9+/]{22}) # client: %s\n$" % name, line)
            self.assertTrue(m, line)
            self.assertEqual(b32(permanent_id(pem)), m.group(1))
            raw = base64.b64decode(m.group(2) + "A=")
            self.assertEqual((base64.b64decode(cookie), 0x10), (raw[:16], raw[16]))
        # No client shares an address with the other or with the service.
        service = b32(permanent_id(os.path.join(hs, "private_key")))
        self.assertEqual(3, len({service} | {l.split(".")[0] for l in lines}))
        self.assertEqual(files, self.run_until_ready(hs, *auth))

    def test_a_directory_keeps_the_mode_it_was_made_in(self):
        single = os.path.join(self.tmp, "single")
        files = self.run_until_ready(single, *SINGLE)
        self.assertEqual(b"", files["onion_service_non_anonymous"])
        self.assertEqual(0o600, mode(os.path.join(single, "onion_service_non_anonymous")))
        self.assertIn("private_key", files)
        anonymous = os.path.join(self.tmp, "anonymous")
        self.run_until_ready(anonymous)
        for hs, extra, was in ((single, (), "a non-anonymous"), (anonymous, SINGLE, "an anonymous")):
            with self.subTest(was):
                d = self.start(hs, *extra)
                self.assertEqual(1, d.wait(30), d.output)
                self.assertIn(
                    "We are configured with HiddenServiceNonAnonymousMode %d, but the hidden "
                    "service key in directory \"%s\" was created in %s mode. This is not "
                    "allowed." % (1 if extra else 0, hs, was), d.output)
        self.assertFalse(os.path.exists(os.path.join(anonymous, "onion_service_non_anonymous")))


class ServicePublishes(OnionNetworkCase):
    prefix = "zub-rend-v2-pub-"
    bodies = {"/": PAGE}

    def test_both_replicas_are_uploaded_and_the_files_survive_a_restart(self):
        self.net.start()
        for a in self.net.authorities:
            self.assertTrue(a.daemon.wait_for("Published microdesc consensus", 120),
                            a.daemon.output[-3000:])
        ports = os.path.join(self.tmp, "service.ports")
        # No introduction point is wanted, so the descriptor goes out at once;
        # a short post period repeats it for a controller that came late.
        service = self.net.add_service(self.web.port, "HiddenServiceVersion", "2",
                                       "HiddenServiceNumIntroductionPoints", "0",
                                       "RendPostPeriod", "10", "ControlPort", "auto",
                                       "ControlPortWriteToFile", ports, timeout=120)
        c = logged_in(ports, service)
        self.addCleanup(c.close)
        self.assertTrue(c.command("SETEVENTS HS_DESC").ok)
        key = os.path.join(service.hs_dir, "private_key")
        perm = permanent_id(key)
        address = b32(perm)
        self.assertEqual(address + ".onion\n", read(os.path.join(service.hs_dir, "hostname")).decode())

        # Every responsible directory of both replicas gets an upload; the
        # service's events name each, and UPLOADED follows from each
        # replica's directories.
        upload = re.compile(r"^HS_DESC UPLOAD %s UNKNOWN \$([0-9A-F]{40})~\w+ ([a-z2-7]{32})$" %
                            address)
        uploaded = re.compile(r"^HS_DESC UPLOADED %s UNKNOWN \$([0-9A-F]{40})~\w+$" % address)
        ids_by_dir, done = {}, set()
        wanted = descriptor_ids(perm, time.time())
        deadline = time.monotonic() + 180
        while not (wanted <= set(done)) and time.monotonic() < deadline:
            e = c.wait_event("HS_DESC ", timeout=max(1, deadline - time.monotonic()))
            line = e.lines[0][2]
            m = upload.match(line)
            if m:
                ids_by_dir.setdefault(m.group(1), set()).add(m.group(2))
            m = uploaded.match(line)
            if m:
                done |= ids_by_dir.get(m.group(1), set())
        self.assertLessEqual(wanted, done, (ids_by_dir, service.output[-5000:]))
        fingerprints = {r.fingerprint for r in self.net.relays + self.net.authorities}
        self.assertLessEqual(set(ids_by_dir), fingerprints)

        # The controller's own version-2 services: a new key answers its ID
        # and a key OpenSSL reads; the key given back gives the same ID.
        port = "Port=80,127.0.0.1:%d" % self.web.port
        r = c.command("ADD_ONION NEW:RSA1024 " + port)
        self.assertTrue(r.ok, r)
        found = dict(l[2].split("=", 1) for l in r.lines[:-1])
        sid = found["ServiceID"]
        alg, blob = found["PrivateKey"].split(":", 1)
        self.assertEqual("RSA1024", alg)
        pem = os.path.join(self.tmp, "added.pem")
        with open(pem, "w") as f:
            f.write("-----BEGIN RSA PRIVATE KEY-----\n" +
                    "".join(blob[i:i + 64] + "\n" for i in range(0, len(blob), 64)) +
                    "-----END RSA PRIVATE KEY-----\n")
        self.assertEqual(1024, key_bits(pem))
        self.assertEqual(b32(permanent_id(pem)), sid)
        self.assertEqual("550 Onion address collision\r\n",
                         c.command("ADD_ONION RSA1024:%s %s" % (blob, port)).raw())
        self.assertEqual("250 OK\r\n", c.command("DEL_ONION " + sid).raw())
        r = c.command("ADD_ONION RSA1024:%s Flags=DiscardPK,BasicAuth ClientAuth=alice %s" % (
            blob, port))
        self.assertTrue(r.ok, r)
        found = dict(l[2].split("=", 1) for l in r.lines[:-1])
        self.assertEqual(sid, found["ServiceID"])
        self.assertRegex(found["ClientAuth"], r"^alice:[A-Za-z0-9+/]{22}$")
        self.assertEqual("250 OK\r\n", c.command("DEL_ONION " + sid).raw())

        files = {n: read(os.path.join(service.hs_dir, n)) for n in ("private_key", "hostname")}
        c.close()
        service.signal(signal.SIGTERM)
        self.assertEqual(0, service.wait(30), service.output[-3000:])
        self.assertNotIn("Bug:", service.output)
        service = self.net.restart_service(service.index, timeout=120)
        self.assertEqual(files, {n: read(os.path.join(service.hs_dir, n)) for n in files})
        self.net.check_clean_shut_down(self)


if __name__ == "__main__":
    unittest.main()
