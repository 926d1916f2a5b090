"""A relay from a plain configuration (a nickname and an automatic ORPort
on loopback): its keys and fingerprint files, its TLS certificates, reload
and restart, bad key material, and the key commands with their
passphrases, from descriptors and from a terminal."""

import fcntl
import hashlib
import os
import pty
import re
import select
import signal
import socket
import ssl
import subprocess
import time
import unittest

from zubproc import READY, ZUB, Daemon, DaemonCase, without_dhe

TIMEOUT = 60
FINGERPRINT = re.compile(r"Your Zub server's identity key fingerprint is '(\S+) ([0-9A-F]{40})'")
OR_PORT = re.compile(r"Opened OR listener on 127\.0\.0\.1:(\d+)")
V1_CIPHERS = "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:@SECLEVEL=0"


def der_tlv(data, pos):
    """(start of the value, end of the element) of the DER element at pos."""
    length = data[pos + 1]
    start = pos + 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[start:start + n], "big")
        start += n
    return start, start + length


def openssl(*args, data=None):
    done = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), done.stderr.decode()))
    return done.stdout


def openssl_lacks(ciphers):
    """The names in the cipher list `ciphers` that the openssl command's
    library cannot use, joined by ", " (empty when it has them all)."""
    lacking = []
    for name in ciphers.split(":"):
        if name.startswith("@"):
            continue
        done = subprocess.run(["openssl", "ciphers", name + ":@SECLEVEL=0"],
                              capture_output=True, timeout=TIMEOUT)
        if done.returncode != 0:
            lacking.append(name)
    return ", ".join(lacking)


def pem_certs(text):
    return re.findall(r"-----BEGIN CERTIFICATE-----\n.*?-----END CERTIFICATE-----\n", text, re.S)


def rsa_public_der_sha1(pem_file):
    """SHA-1 of the PKCS#1 DER of the RSA key in `pem_file`, as the
    fingerprint is computed."""
    der = openssl("rsa", "-in", pem_file, "-RSAPublicKey_out", "-outform", "DER")
    return hashlib.sha1(der).hexdigest().upper()


class RelayCase(DaemonCase):
    prefix = "zub-relay-"

    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.tmp, "data")
        self.keys = os.path.join(self.data, "keys")

    def relay_args(self, nickname="relay1", *extra):
        return ["Nickname", nickname, "ORPort", "127.0.0.1:auto", *extra]

    def run_zub(self, *args, data=None, input=None, pass_fds=(), new_session=True):
        argv = [ZUB, "DataDirectory", data or self.data, "SocksPort", "0", *args]
        return subprocess.run(argv, input=input, capture_output=True, text=True, env=self.env,
                              cwd=self.tmp, timeout=TIMEOUT, pass_fds=pass_fds,
                              start_new_session=new_session)

    def key_files(self, keys=None):
        """Every file in the key directory and the fingerprint files, with
        their bytes."""
        keys = keys or self.keys
        files = {}
        for d in (keys, os.path.dirname(keys)):
            for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
                p = os.path.join(d, name)
                if os.path.isfile(p) and (d == keys or "fingerprint" in name):
                    with open(p, "rb") as f:
                        files[p] = f.read()
        return files

    def start(self, *args, data=None, env=None):
        d = Daemon(data or self.data, *args, env=env or self.env, cwd=self.tmp)
        self.daemons.append(d)
        self.assertTrue(d.wait_for(READY), d.output)
        return d

    def stop(self, d):
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(TIMEOUT), 0, d.output)

    def s_client(self, port, *args):
        done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                               "-tls1_2", "-showcerts", *args],
                              input=b"", capture_output=True, timeout=TIMEOUT)
        return done.stdout.decode(errors="replace")

    def with_passphrase(self, passphrase, *args, data=None):
        """Runs zub with `passphrase` waiting on a descriptor of its own."""
        r, w = os.pipe()
        os.write(w, passphrase.encode())
        os.close(w)
        argv = [ZUB, "DataDirectory", data or self.data, "SocksPort", "0", *args,
                "--passphrase-fd", str(r)]
        try:
            return subprocess.run(argv, capture_output=True, text=True, env=self.env,
                                  cwd=self.tmp, timeout=TIMEOUT, pass_fds=(r,),
                                  start_new_session=True)
        finally:
            os.close(r)


class RunningRelay(RelayCase):
    def test_serves_tls_with_its_identity_and_keeps_its_keys(self):
        # As on a TLS library without the oldest generation's ciphers: the
        # relay serves every later client all the same.
        d = self.start(*self.relay_args(), env=without_dhe(self.env))
        self.assertTrue(d.wait_for("Your Zub server's identity key fingerprint is"), d.output)
        nick, fp = FINGERPRINT.search(d.output).groups()
        self.assertEqual(nick, "relay1")
        self.assertEqual(fp, rsa_public_der_sha1(os.path.join(self.keys, "secret_id_key")))
        port = int(OR_PORT.search(d.output).group(1))

        # Any newer client gets the link certificate alone.
        self.assertEqual(len(pem_certs(self.s_client(port))), 1)

        # Nothing reads cells yet: a link that sends more than one largest
        # cell is closed, and the relay goes on.
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
            with ctx.wrap_socket(raw) as link:
                try:
                    link.sendall(b"\0" * 80000)
                    self.assertEqual(link.recv(1), b"")
                except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
                    pass
        self.assertIsNone(d.proc.poll())

        before = self.key_files()
        d.signal(signal.SIGHUP)
        d.signal(signal.SIGUSR1)  # answered once the reload is done
        self.assertTrue(d.wait_for("Dumping stats:"), d.output)
        self.assertIn("Received reload signal (hup)", d.output)
        self.assertNotIn("Problem reloading Ed25519 keys", d.output)
        self.assertEqual(self.key_files(), before)
        self.assertNotIn("Bug:", d.output)
        self.stop(d)

        again = self.start(*self.relay_args(), env=without_dhe(self.env))
        self.assertTrue(again.wait_for("identity key fingerprint"), again.output)
        self.assertEqual(FINGERPRINT.search(again.output).group(2), fp)
        self.assertEqual(self.key_files(), before)
        self.stop(again)

    def test_a_client_of_the_oldest_generation_gets_the_identity_chain(self):
        lacking = openssl_lacks(V1_CIPHERS)
        if lacking:
            self.skipTest("this TLS library lacks %s: no client of the oldest handshake "
                          "generation can be made" % lacking)
        d = self.start(*self.relay_args())
        self.assertTrue(d.wait_for("Your Zub server's identity key fingerprint is"), d.output)
        fp = FINGERPRINT.search(d.output).group(2)
        port = int(OR_PORT.search(d.output).group(1))

        # Such a client gets the identity certificate too, and it signs the
        # link certificate.
        certs = pem_certs(self.s_client(port, "-cipher", V1_CIPHERS))
        self.assertEqual(len(certs), 2, d.output)
        link_pem, id_pem = (os.path.join(self.tmp, n) for n in ("link.pem", "id.pem"))
        for path, cert in ((link_pem, certs[0]), (id_pem, certs[1])):
            with open(path, "w") as f:
                f.write(cert)
        id_pub = os.path.join(self.tmp, "id_pub.pem")
        with open(id_pub, "wb") as f:
            f.write(openssl("x509", "-in", id_pem, "-noout", "-pubkey"))
        self.assertEqual(rsa_public_der_sha1_pub(id_pub), fp)
        der = openssl("x509", "-in", link_pem, "-outform", "DER")
        body, _ = der_tlv(der, 0)
        tbs_start = body
        _, tbs_end = der_tlv(der, tbs_start)
        _, alg_end = der_tlv(der, tbs_end)
        sig_start, sig_end = der_tlv(der, alg_end)
        tbs, sig = os.path.join(self.tmp, "tbs"), os.path.join(self.tmp, "sig")
        with open(tbs, "wb") as f:
            f.write(der[tbs_start:tbs_end])
        with open(sig, "wb") as f:
            f.write(der[sig_start + 1:sig_end])  # past the unused-bits byte
        self.assertIn(b"Verified OK", openssl("dgst", "-sha256", "-verify", id_pub,
                                              "-signature", sig, tbs))
        self.assertNotIn("Bug:", d.output)
        self.stop(d)

    def test_a_client_reloaded_into_a_relay_starts_its_workers(self):
        rc = os.path.join(self.tmp, "zubrc")
        with open(rc, "w") as f:
            f.write("Log info stdout\n")
        d = self.start("-f", rc)
        with open(rc, "a") as f:
            f.write("Nickname reloaded\nORPort 127.0.0.1:auto\nAssumeReachable 1\n"
                    "PublishServerDescriptor 0\n")
        d.signal(signal.SIGHUP)
        self.assertTrue(d.wait_for("Opened OR listener on 127.0.0.1:"), d.output)
        self.assertTrue(d.wait_for("Worker-related options changed. Rotating workers."),
                        d.output)
        self.assertNotIn("Bug:", d.output)
        self.stop(d)

    def test_a_bridge_also_writes_its_hashed_fingerprint(self):
        r = self.run_zub(*self.relay_args("bridge1", "BridgeRelay", "1"), "--list-fingerprint")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        fp = rsa_public_der_sha1(os.path.join(self.keys, "secret_id_key"))
        with open(os.path.join(self.data, "hashed-fingerprint")) as f:
            hashed = hashlib.sha1(bytes.fromhex(fp)).hexdigest().upper()
            self.assertEqual(f.read(), "bridge1 %s\n" % hashed)
        self.assertIn("Your Zub bridge's hashed identity key fingerprint is 'bridge1 %s'" % hashed,
                      r.stdout)


class ListFingerprint(RelayCase):
    def test_makes_private_keys_once(self):
        r = self.run_zub(*self.relay_args("lister"), "--list-fingerprint")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        fp = rsa_public_der_sha1(os.path.join(self.keys, "secret_id_key"))
        spaced = " ".join(fp[i:i + 4] for i in range(0, 40, 4))
        self.assertTrue(r.stdout.endswith("lister %s\n" % spaced), r.stdout)
        self.assertEqual(os.stat(self.keys).st_mode & 0o777, 0o700)
        names = sorted(os.listdir(self.keys))
        self.assertEqual(names, sorted([
            "ed25519_master_id_public_key", "ed25519_master_id_secret_key",
            "ed25519_signing_cert", "ed25519_signing_secret_key", "secret_id_key",
            "secret_onion_key", "secret_onion_key_ntor"]))
        for name in names:
            self.assertEqual(os.stat(os.path.join(self.keys, name)).st_mode & 0o777, 0o600, name)
        for d in (self.data, self.keys):
            self.assertFalse([n for n in os.listdir(d) if n.endswith(".tmp")], d)

        def stamps():
            return {p: (os.stat(p).st_ino, os.stat(p).st_mtime_ns) for p in self.key_files()}
        before, contents = stamps(), self.key_files()
        again = self.run_zub(*self.relay_args("lister"), "--list-fingerprint")
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertTrue(again.stdout.endswith("lister %s\n" % spaced))
        self.assertEqual(stamps(), before)
        self.assertEqual(self.key_files(), contents)


class BadKeyMaterial(RelayCase):
    def test_lock_held_elsewhere_and_no_keys(self):
        os.mkdir(self.data, 0o700)
        with open(os.path.join(self.data, "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            r = self.run_zub(*self.relay_args(), "--list-fingerprint")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("Another Zub process has locked", r.stdout)
        self.assertEqual(self.key_files(), {})

    def test_broken_files_stop_the_relay_and_stay_untouched(self):
        self.assertEqual(self.run_zub(*self.relay_args(), "--list-fingerprint").returncode, 0)
        other = os.path.join(self.tmp, "other")
        self.assertEqual(self.run_zub(*self.relay_args(), "--list-fingerprint",
                                      data=other).returncode, 0)
        good = self.key_files()

        def path(name):
            return os.path.join(self.keys, name)

        def truncate_identity():
            with open(path("secret_id_key"), "r+b") as f:
                f.truncate(300)

        def retag_ntor():
            with open(path("secret_onion_key_ntor"), "r+b") as f:
                head = f.read(32)
                f.seek(0)
                f.write(head.replace(b"onion", b"noino"))

        def foreign_public_key():
            with open(os.path.join(other, "keys", "ed25519_master_id_public_key"), "rb") as src:
                with open(path("ed25519_master_id_public_key"), "wb") as dst:
                    dst.write(src.read())

        def no_signing_key():
            for name in ("ed25519_signing_secret_key", "ed25519_signing_cert"):
                os.unlink(path(name))

        def foreign_public_key_and_no_signing_key():
            foreign_public_key()
            no_signing_key()

        cases = [
            (truncate_identity, (), "Error loading private key."),
            (retag_ntor, (), "Unexpected tag \"noino\" on private key."),
            # Beside a valid signing key only the public half is read.
            (foreign_public_key, (),
             "The signing cert we have was not signed with the master key we loaded!"),
            (foreign_public_key_and_no_signing_key, (), "does not match"),
            (no_signing_key, ("OfflineMasterKey", "1"),
             "Can't load master identity key; OfflineMasterKey is set."),
        ]
        for spoil, extra, message in cases:
            with self.subTest(message=message):
                spoil()
                spoiled = self.key_files()
                r = self.run_zub(*self.relay_args("relay1", *extra))
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stdout)
                self.assertIn("Error initializing keys; exiting", r.stdout)
                self.assertEqual(self.key_files(), spoiled)
                for p, content in good.items():
                    with open(p, "wb") as f:
                        f.write(content)
                for name in os.listdir(self.keys):
                    if os.path.join(self.keys, name) not in good:
                        os.unlink(os.path.join(self.keys, name))


class KeyCommands(RelayCase):
    def test_keygen_from_a_descriptor_then_offline_master_key(self):
        r = self.with_passphrase("sesame", "--keygen")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        names = os.listdir(self.keys)
        self.assertIn("ed25519_master_id_secret_key_encrypted", names)
        self.assertNotIn("ed25519_master_id_secret_key", names)
        self.assertIn("ed25519_signing_cert", names)
        with open(os.path.join(self.keys, "ed25519_master_id_secret_key_encrypted"), "rb") as f:
            self.assertTrue(f.read(32).startswith(b"== Boxed Ed25519 key: master =="))

        d = self.start(*self.relay_args("offline", "OfflineMasterKey", "1"))
        self.assertTrue(d.wait_for("identity key fingerprint"), d.output)
        self.stop(d)
        self.assertNotIn("ed25519_master_id_secret_key", os.listdir(self.keys))

        r = self.run_zub(*self.relay_args("offline", "OfflineMasterKey", "1"),
                         "--key-expiration", "sign")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stderr, r"(?m)^signing-cert-expiry: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        r = self.run_zub(*self.relay_args("offline", "OfflineMasterKey", "1"),
                         "--key-expiration", "auth")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "No valid argument to --key-expiration found!\n"
                                   "Currently recognised arguments are: 'sign'\n")

        # A passphrase that cannot open the box ends the command at once.
        before = self.key_files()
        cases = [
            ("wrong passphrase", lambda: self.with_passphrase("open sesame", "--keygen")),
            ("forced empty", lambda: self.run_zub("--keygen", "--no-passphrase")),
            ("no terminal, no input", lambda: self.run_zub("--keygen", input="")),
        ]
        for name, run in cases:
            with self.subTest(name):
                started = time.monotonic()
                r = run()
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertLess(time.monotonic() - started, TIMEOUT / 2)
                self.assertEqual(self.key_files(), before)


class Terminal:
    """zub under a pseudo-terminal: what it writes, and lines typed."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(argv[0], argv, env)
        self.out = b""

    def expect(self, text, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.out:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError("%r not seen in %r" % (text, self.out))
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError("%r not seen before the end: %r" % (text, self.out))
            self.out += chunk
        seen = self.out
        self.out = self.out[self.out.index(text.encode()) + len(text):]
        return seen

    def type(self, line):
        if line is not None:
            os.write(self.fd, line.encode() + b"\r")

    def finish(self):
        rest = b""
        while True:
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            rest += chunk
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status), self.out + rest


class Passphrases(RelayCase):
    def keygen(self, *args):
        return Terminal([ZUB, "DataDirectory", self.data, "SocksPort", "0", "--keygen", *args],
                        self.env)

    def box(self):
        with open(os.path.join(self.keys, "ed25519_master_id_secret_key_encrypted"), "rb") as f:
            return f.read()

    def dialogue(self, steps, *args):
        """--keygen at a terminal, each prompt answered in turn: its exit
        status and all it wrote."""
        t = self.keygen(*args)
        for prompt, answer in steps:
            t.expect(prompt)
            t.type(answer)
        return t.finish()

    def test_prompts_without_echo_and_asks_again_where_that_helps(self):
        status, out = self.dialogue([
            ("Enter new passphrase:", "swordfish"), ("One more time:", "swordfysh"),
            ("That didn't match.", None),
            ("Enter new passphrase:", "swordfish"), ("One more time:", "swordfish")])
        self.assertEqual(status, 0, out)
        self.assertNotIn(b"swordf", out)
        sealed = self.box()

        # A wrong passphrase typed at the terminal is asked for again.
        status, out = self.dialogue([("Enter passphrase for master key:", "guess"),
                                     ("Enter passphrase for master key:", "swordfish")])
        self.assertEqual(status, 0, out)
        self.assertEqual(self.box(), sealed)

        # An empty entry gives up.
        before = self.key_files()
        status, out = self.dialogue([("Enter passphrase for master key:", "")])
        self.assertEqual(status, 1, out)
        self.assertEqual(self.key_files(), before)

        # --newpass seals the same key under a new passphrase.
        status, out = self.dialogue([
            ("Enter passphrase for master key:", "swordfish"),
            ("Enter new passphrase:", "marlin"), ("One more time:", "marlin")], "--newpass")
        self.assertEqual(status, 0, out)
        self.assertNotEqual(self.box(), sealed)
        r = self.with_passphrase("marlin", "--keygen")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.with_passphrase("swordfish", "--keygen")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)


class BandwidthHistory(RelayCase):
    GROUPS = ("Read", "Write", "DirRead", "DirWrite")

    def state(self):
        with open(os.path.join(self.data, "state")) as f:
            return dict(l.split(" ", 1) for l in f.read().splitlines() if l and not l.startswith("#"))

    def write_state(self, lines):
        os.makedirs(self.data, 0o700, exist_ok=True)
        with open(os.path.join(self.data, "state"), "w") as f:
            f.write("".join(l + "\n" for l in lines))

    def test_a_relay_saves_and_restores_its_history(self):
        d = self.start(*self.relay_args())
        self.stop(d)
        saved = self.state()
        for g in self.GROUPS:
            for key in ("Ends", "Interval", "Values", "Maxima"):
                self.assertIn("BWHistory%s%s" % (g, key), saved)
            self.assertEqual(saved["BWHistory%sInterval" % g], "86400")

        # Five periods, each value a multiple of 86400 and 1024 plus 5.
        ends = int(time.time()) + 3600
        unit = 86400 * 1024
        values = ",".join(str(i * unit + 5) for i in range(1, 6))
        self.write_state([
            "BWHistoryReadEnds %s" % time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ends)),
            "BWHistoryReadInterval 86400",
            "BWHistoryReadValues %s" % values,
            "BWHistoryReadMaxima 1024,2048,3072,4096,5120",
        ])
        d = self.start(*self.relay_args())
        self.stop(d)
        saved = self.state()
        self.assertEqual(saved["BWHistoryReadEnds"], time.strftime("%Y-%m-%d %H:%M:%S",
                                                                   time.gmtime(ends)))
        restored = saved["BWHistoryReadValues"].split(",")
        self.assertEqual(restored[:4], [str(i * unit) for i in range(1, 5)])
        self.assertEqual(saved["BWHistoryReadMaxima"].split(",")[:4],
                         ["%d" % (((i * unit // 86400 * 10) // 10) & ~1023) for i in range(1, 5)])

    def test_a_malformed_value_sets_the_state_aside(self):
        self.write_state(["BWHistoryWriteEnds %s" % time.strftime("%Y-%m-%d %H:%M:%S",
                                                                  time.gmtime()),
                          "BWHistoryWriteInterval 86400", "BWHistoryWriteValues 1,x,3"])
        d = self.start(*self.relay_args())
        self.assertIn("Unparseable bandwidth history state: Parsing of bandwidth history values "
                      "failed", d.output)
        self.assertTrue(os.path.exists(os.path.join(self.data, "state.0")))
        self.stop(d)


def rsa_public_der_sha1_pub(pub_pem):
    der = openssl("rsa", "-pubin", "-in", pub_pem, "-RSAPublicKey_out", "-outform", "DER")
    return hashlib.sha1(der).hexdigest().upper()


if __name__ == "__main__":
    unittest.main()
