"""zub-gencert: an authority's keys and certificate in a key directory, its
signatures checked with openssl alone, an existing identity key kept."""

import base64
import hashlib
import os
import re
import stat
import subprocess
import tempfile
import unittest

GENCERT = os.environ.get("ZUB_GENCERT", "zub-gencert")


def run(*args, cwd=None):
    return subprocess.run([GENCERT, *args], cwd=cwd, capture_output=True, text=True, timeout=120)


def pem_block(text, keyword, tag):
    m = re.search(r"^%s\n(-----BEGIN %s-----\n.*?-----END %s-----\n)" % (keyword, tag, tag),
                  text, re.S | re.M)
    return m.group(1)


def unarmor(block):
    lines = block.strip().splitlines()[1:-1]
    return base64.b64decode("".join(lines))


def recovered(pubkey_pem, signature, tmp):
    """The bytes an RSA PKCS#1 v1.5 signature carries, by openssl."""
    key = os.path.join(tmp, "key.pem")
    sig = os.path.join(tmp, "sig.bin")
    with open(key, "w") as f:
        f.write(pubkey_pem.replace("RSA PUBLIC KEY", "RSA PUBLIC KEY"))
    with open(sig, "wb") as f:
        f.write(signature)
    out = subprocess.run(["openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", key,
                          "-keyform", "PEM", "-in", sig, "-pkeyopt", "rsa_padding_mode:pkcs1"],
                         capture_output=True, timeout=30)
    if out.returncode:
        # OpenSSL reads PKCS#1 public keys only through the rsa command.
        conv = os.path.join(tmp, "spki.pem")
        subprocess.run(["openssl", "rsa", "-RSAPublicKey_in", "-in", key, "-pubout", "-out",
                        conv], check=True, capture_output=True, timeout=30)
        out = subprocess.run(["openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", conv,
                              "-in", sig, "-pkeyopt", "rsa_padding_mode:pkcs1"],
                             check=True, capture_output=True, timeout=30)
    return out.stdout


class GencertTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="zub-gencert-")
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def test_certificate_checks_with_openssl_and_identity_is_kept(self):
        keys = os.path.join(self.tmp, "keys")
        os.mkdir(keys)
        r = run("-d", keys, "-m", "3", "-a", "127.0.0.1:7000")
        self.assertEqual(r.returncode, 0, r.stderr)
        fingerprint = r.stdout.strip()
        self.assertRegex(fingerprint, r"^[0-9A-F]{40}$")
        for name in ("authority_identity_key", "authority_signing_key", "authority_certificate"):
            mode = stat.S_IMODE(os.stat(os.path.join(keys, name)).st_mode)
            self.assertEqual(mode, 0o600, name)
        with open(os.path.join(keys, "authority_certificate")) as f:
            cert = f.read()
        self.assertTrue(cert.startswith("dir-key-certificate-version 3\ndir-address 127.0.0.1:7000\n"
                                        "fingerprint %s\n" % fingerprint))
        identity_pem = pem_block(cert, "dir-identity-key", "RSA PUBLIC KEY")
        signing_pem = pem_block(cert, "dir-signing-key", "RSA PUBLIC KEY")
        # The fingerprint is SHA-1 of the identity key's DER.
        self.assertEqual(hashlib.sha1(unarmor(identity_pem)).hexdigest().upper(), fingerprint)
        # The cross-certificate: the signing key signs the identity digest.
        cross = unarmor(pem_block(cert, "dir-key-crosscert", "ID SIGNATURE"))
        self.assertEqual(recovered(signing_pem, cross, self.tmp).hex().upper(), fingerprint)
        # The certification: the identity key signs everything through its
        # keyword line.
        signed = cert[:cert.index("dir-key-certification\n") + len("dir-key-certification\n")]
        certification = unarmor(pem_block(cert, "dir-key-certification", "SIGNATURE"))
        self.assertEqual(recovered(identity_pem, certification, self.tmp),
                         hashlib.sha1(signed.encode()).digest())
        m = re.search(r"dir-key-published (\S+ \S+)\ndir-key-expires (\S+ \S+)\n", cert)
        self.assertIsNotNone(m)

        with open(os.path.join(keys, "authority_identity_key"), "rb") as f:
            identity_before = f.read()
        with open(os.path.join(keys, "authority_signing_key"), "rb") as f:
            signing_before = f.read()
        again = run("-d", keys)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout.strip(), fingerprint)
        with open(os.path.join(keys, "authority_identity_key"), "rb") as f:
            self.assertEqual(f.read(), identity_before)
        with open(os.path.join(keys, "authority_signing_key"), "rb") as f:
            self.assertNotEqual(f.read(), signing_before)
        with open(os.path.join(keys, "authority_certificate")) as f:
            self.assertNotIn("dir-address", f.read())

    def test_no_arguments_work_in_the_current_directory(self):
        r = run(cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "authority_certificate")))

    def test_bad_arguments_and_unwritable_directories_exit_1_with_one_line(self):
        for args in (["-m", "zero"], ["-m", "0"], ["-a", "nowhere"], ["-a", "1.2.3.4:99999"],
                     ["--bogus"], ["-d"], ["-d", os.path.join(self.tmp, "missing")]):
            r = run(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(len(r.stderr.strip().splitlines()), 1, (args, r.stderr))
        self.assertEqual(run("--help").returncode, 0)
        self.assertIn("-m MONTHS", run("--help").stdout)


if __name__ == "__main__":
    unittest.main()
