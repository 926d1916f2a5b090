"""A daemon hosting an onion service makes its directory, key pair and
hostname file, keeps them across restarts, repairs a lost public key and
never replaces a secret key it cannot read; the authorized-client files it
loads or skips."""

import base64
import hashlib
import os
import stat
import unittest

import zubproc
from relaycells import Ed25519Key

PORT = "HiddenServicePort 80 127.0.0.1:8080"


def onion_address(public_key):
    """The 56-character address of a 32-byte key: key, checksum, version."""
    version = b"\x03"
    checksum = hashlib.sha3_256(b".onion checksum" + public_key + version).digest()[:2]
    return base64.b32encode(public_key + checksum + version).decode().lower()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class ServiceFiles(zubproc.DaemonCase):
    prefix = "zub-hs-service-"

    def start(self, hs, *extra):
        return zubproc.Daemon(os.path.join(self.tmp, "data"), "DisableNetwork", "1",
                              "HiddenServiceDir", hs, "HiddenServicePort", PORT.split(" ", 1)[1],
                              *extra, env=self.env)

    def run_until_ready(self, hs, *extra):
        self.daemon = self.start(hs, *extra)
        self.assertTrue(self.daemon.wait_for(zubproc.READY), self.daemon.output)
        self.daemon.stop()
        self.assertNotIn("Bug:", self.daemon.output)

    def files(self, hs):
        return {n: read(os.path.join(hs, n))
                for n in ("hs_ed25519_secret_key", "hs_ed25519_public_key", "hostname")}

    def test_keys_and_hostname_are_made_kept_and_repaired(self):
        for group_readable, dir_mode, file_mode in ((0, 0o700, 0o600), (1, 0o750, 0o640)):
            with self.subTest(group_readable=group_readable):
                hs = os.path.join(self.tmp, "hs%d" % group_readable)
                self.run_until_ready(hs, "HiddenServiceDirGroupReadable", str(group_readable))
                self.assertEqual(dir_mode, mode(hs))
                self.assertEqual(dir_mode, mode(os.path.join(hs, "authorized_clients")))
                first = self.files(hs)
                self.assertEqual(b"== ed25519v1-secret: type0 ==".ljust(32, b"\0"),
                                 first["hs_ed25519_secret_key"][:32])
                self.assertEqual(b"== ed25519v1-public: type0 ==".ljust(32, b"\0"),
                                 first["hs_ed25519_public_key"][:32])
                self.assertEqual(96, len(first["hs_ed25519_secret_key"]))
                self.assertEqual(64, len(first["hs_ed25519_public_key"]))
                public = first["hs_ed25519_public_key"][32:]
                self.assertEqual((onion_address(public) + ".onion\n").encode(), first["hostname"])
                self.assertEqual(63, len(first["hostname"]))
                for name in ("hs_ed25519_secret_key", "hs_ed25519_public_key"):
                    self.assertEqual(0o600, mode(os.path.join(hs, name)))
                self.assertEqual(file_mode, mode(os.path.join(hs, "hostname")))

                self.run_until_ready(hs, "HiddenServiceDirGroupReadable", str(group_readable))
                self.assertEqual(first, self.files(hs), "a restart keeps every byte")
                os.unlink(os.path.join(hs, "hs_ed25519_public_key"))
                self.run_until_ready(hs, "HiddenServiceDirGroupReadable", str(group_readable))
                self.assertEqual(first, self.files(hs), "the public key comes back the same")

    def test_a_key_written_by_hand_gives_its_address(self):
        hs = os.path.join(self.tmp, "hs")
        os.mkdir(hs, 0o700)
        key = Ed25519Key()
        for name, tag, body in (("hs_ed25519_secret_key", "ed25519v1-secret",
                                 key.expanded_secret()),
                                ("hs_ed25519_public_key", "ed25519v1-public", key.public)):
            with open(os.path.join(hs, name), "wb") as f:
                f.write(("== %s: type0 ==" % tag).encode().ljust(32, b"\0") + body)
        self.run_until_ready(hs)
        with open(os.path.join(hs, "hostname")) as f:
            self.assertEqual(onion_address(key.public) + ".onion\n", f.read())

    def test_an_unreadable_secret_key_without_public_key_fails_and_stays(self):
        hs = os.path.join(self.tmp, "hs")
        self.run_until_ready(hs)
        secret = os.path.join(hs, "hs_ed25519_secret_key")
        with open(secret, "r+b") as f:
            f.truncate(50)
        cut = read(secret)
        os.unlink(os.path.join(hs, "hs_ed25519_public_key"))
        self.daemon = self.start(hs)
        self.assertEqual(1, self.daemon.wait(60), self.daemon.output)
        self.assertIn("Unable to read \"%s\":" % secret, self.daemon.output)
        self.assertIn("Error loading rendezvous service keys", self.daemon.output)
        self.assertEqual(cut, read(secret))
        self.assertFalse(os.path.exists(os.path.join(hs, "hs_ed25519_public_key")))

    def test_authorized_client_files_load_or_are_skipped(self):
        hs = os.path.join(self.tmp, "hs")
        clients = os.path.join(hs, "authorized_clients")
        os.makedirs(clients, 0o700)
        os.chmod(hs, 0o700)
        good = base64.b32encode(os.urandom(32)).decode().rstrip("=").lower()
        self.assertEqual(52, len(good))
        cases = [
            ("alice.auth", "descriptor:x25519:%s\n" % good, "Loaded a client authorization key "
             "file \"alice.auth\"."),
            ("spaced.auth", "  descriptor : x25519 : %s  \n" % good.upper(),
             "Loaded a client authorization key file \"spaced.auth\"."),
            ("bob.key", "descriptor:x25519:%s\n" % good, "Client authorization unrecognized "
             "filename \"bob.key\". File must end in .auth. Ignoring."),
            (".auth", "descriptor:x25519:%s\n" % good, "Client authorization unrecognized "
             "filename \".auth\". File must end in .auth. Ignoring."),
            ("short.auth", "descriptor:x25519:%s\n" % good[:51], "Client authorization encoded "
             "base32 public key length is invalid: \"%s\"" % good[:51]),
            ("bad.auth", "descriptor:x25519:%s\n" % ("1" * 52), "Client authorization public "
             "key cannot be decoded: \"%s\"" % ("1" * 52)),
            ("auth.auth", "password:x25519:%s\n" % good, "Client authorization auth type "
             "'\"password\"' not supported."),
            ("keytype.auth", "descriptor:ed25519:%s\n" % good, "Client authorization key type "
             "'\"ed25519\"' not supported."),
            ("four.auth", "descriptor:x25519:%s:extra\n" % good, "Unknown format of client "
             "authorization file."),
        ]
        for name, text, _ in cases:
            with open(os.path.join(clients, name), "w") as f:
                f.write(text)
        self.daemon = self.start(hs, "Log", "info stdout")
        self.assertTrue(self.daemon.wait_for(zubproc.READY), self.daemon.output)
        self.daemon.stop()
        out = self.daemon.output
        for name, _, message in cases:
            with self.subTest(name=name):
                self.assertIn(message, out)
        self.assertEqual(2, out.count("Loaded a client authorization key file"))
        self.assertNotIn("Bug:", out)


if __name__ == "__main__":
    unittest.main()
