"""Onion-service configuration through `zub --verify-config`: each refused
block exits 1 with its warning and the rendezvous-options failure, good
blocks verify, and nothing is made or changed on disk either way (a
service directory that does not exist yet is left for key loading to
make)."""

import concurrent.futures
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from relaycells import Ed25519Key

ZUB = os.environ.get("ZUB_BIN", "zub")
TIMEOUT = 60
FAILED = "Failed to parse/validate config: Failed to configure rendezvous options. See logs " \
         "for details.\n"


def make_dir(mode):
    def setup(hs):
        os.mkdir(hs)
        os.chmod(hs, mode)
    return setup


def tagged_file(path, tag, body):
    """A key file: a 32-byte header "== TAG: type0 ==" padded with zeros,
    then the key."""
    with open(path, "wb") as f:
        f.write(("== %s: type0 ==" % tag).encode().ljust(32, b"\0") + body)


def v3_key(hs):
    """A directory holding a current-generation service key."""
    make_dir(0o700)(hs)
    key = Ed25519Key()
    tagged_file(os.path.join(hs, "hs_ed25519_secret_key"), "ed25519v1-secret",
                key.expanded_secret())
    tagged_file(os.path.join(hs, "hs_ed25519_public_key"), "ed25519v1-public", key.public)


def owned_by_another(hs):
    make_dir(0o700)(hs)
    os.chown(hs, 65534, 65534)


SERVICE = "HiddenServiceDir {hs}\n"
PORT = "HiddenServicePort 80\n"

# (what, zubrc text, how the directory is set up or None, the warning)
REFUSED = [
    ("a port line first", PORT + SERVICE, None,
     "HiddenServicePort with no preceding HiddenServiceDir directive"),
    ("virtual port 0", SERVICE + "HiddenServicePort 0\n", None,
     "Missing or invalid port \"0\" in hidden service port configuration"),
    ("target port 70000", SERVICE + "HiddenServicePort 80 70000\n", None,
     "Unparseable or out-of-range port \"70000\" in hidden service port configuration."),
    ("a word after the target", SERVICE + "HiddenServicePort 80 8080 9090\n", None,
     "HiddenServicePort parse error: invalid port mapping"),
    ("an address with port 70000", SERVICE + "HiddenServicePort 80 127.0.0.1:70000\n", None,
     "Unparseable address in hidden service port configuration."),
    ("a unix target without path", SERVICE + "HiddenServicePort 80 unix:\n", None,
     "Couldn't process address <\"unix:\"> from hidden service configuration"),
    ("no port", SERVICE, None, "Hidden service (\"{hs}\") with no ports configured."),
    ("two equal versions", SERVICE + "HiddenServiceVersion 3\nHiddenServiceVersion 3\n" + PORT,
     None, "Duplicate directive HiddenServiceVersion."),
    ("version 4", SERVICE + "HiddenServiceVersion 4\n" + PORT, None,
     "HiddenServiceVersion must be between 2 and 3, not \"4\"."),
    ("version 2 with two authorization lines",
     SERVICE + "HiddenServiceVersion 2\n" + PORT + "HiddenServiceAuthorizeClient basic a\n"
     "HiddenServiceAuthorizeClient basic b\n", None,
     "Got multiple HiddenServiceAuthorizeClient lines for a single service."),
    ("2 introduction points", SERVICE + PORT + "HiddenServiceNumIntroductionPoints 2\n", None,
     "HiddenServiceNumIntroductionPoints must be between 3 and 20, not \"2\"."),
    ("21 introduction points", SERVICE + PORT + "HiddenServiceNumIntroductionPoints 21\n", None,
     "HiddenServiceNumIntroductionPoints must be between 3 and 20, not \"21\"."),
    ("introduction points twice",
     SERVICE + PORT + "HiddenServiceNumIntroductionPoints 5\n"
     "HiddenServiceNumIntroductionPoints 5\n", None,
     "Duplicate directive HiddenServiceNumIntroductionPoints."),
    ("unknown ports 2", SERVICE + PORT + "HiddenServiceAllowUnknownPorts 2\n", None,
     "HiddenServiceAllowUnknownPorts must be between 0 and 1, not \"2\"."),
    ("a signed group flag", SERVICE + PORT + "HiddenServiceDirGroupReadable -1\n", None,
     "HiddenServiceDirGroupReadable must be between 0 and 1, not \"-1\"."),
    ("65536 streams", SERVICE + PORT + "HiddenServiceMaxStreams 65536\n", None,
     "HiddenServiceMaxStreams must be between 0 and 65535, not \"65536\"."),
    ("a word for the close flag", SERVICE + PORT + "HiddenServiceMaxStreamsCloseCircuit yes\n",
     None, "HiddenServiceMaxStreamsCloseCircuit must be between 0 and 1, not \"yes\"."),
    ("client authorization of version 2",
     SERVICE + PORT + "HiddenServiceAuthorizeClient basic alice\n", None,
     "Hidden service option HiddenServiceAuthorizeClient is incompatible with version 3 of "
     "service in \"{hs}\""),
    ("one directory twice", SERVICE + PORT + SERVICE + PORT, None,
     "Another hidden service is already configured for directory \"{hs}\""),
    ("a single onion without IPv4",
     "HiddenServiceSingleHopMode 1\nHiddenServiceNonAnonymousMode 1\nClientUseIPv4 0\n"
     "ClientUseIPv6 1\n" + SERVICE + PORT, None,
     "IPv6-only v3 single onion services are not supported. Set HiddenServiceSingleHopMode 0 "
     "and HiddenServiceNonAnonymousMode 0, or set ClientUseIPv4 1."),
    ("a directory others may read", SERVICE + PORT, make_dir(0o755),
     "Permissions on directory {hs} are too permissive."),
    ("a group-readable directory not said so", SERVICE + PORT, make_dir(0o750),
     "Permissions on directory {hs} are too permissive."),
    # A key on disk and the option disagree on the generation.
    ("a current key with version 2", SERVICE + "HiddenServiceVersion 2\n" + PORT, v3_key,
     "Hidden service directory \"{hs}\" holds a key of version 3, but HiddenServiceVersion is 2."),
]
if os.geteuid() == 0:
    REFUSED.append(("a directory of another user", SERVICE + PORT, owned_by_another,
                    "{hs} is not owned by this user"))

# (what, zubrc text, how the directory is set up or None)
VALID = [
    ("every target form, the directory not made yet",
     SERVICE + PORT + "HiddenServicePort 81 8080\nHiddenServicePort 82 192.168.1.5\n"
     "HiddenServicePort 83 192.168.1.5:8443\nHiddenServicePort 84 unix:/run/www.sock\n"
     "HiddenServicePort 85 [::1]:80\nHiddenServiceVersion 3\nHiddenServiceMaxStreams 65535\n"
     "HiddenServiceNumIntroductionPoints 20\nHiddenServiceAllowUnknownPorts 1\n", None),
    ("two directories a slash apart, each with its options",
     SERVICE + PORT + "HiddenServiceVersion 3\nHiddenServiceDir {hs}/\n" + PORT
     + "HiddenServiceVersion 3\n", None),
    ("a private directory", SERVICE + PORT, make_dir(0o700)),
    ("version 2 with client authorization",
     SERVICE + "HiddenServiceVersion 2\n" + PORT + "HiddenServiceAuthorizeClient basic a,b\n",
     None),
    ("a group-readable directory said so", SERVICE + PORT + "HiddenServiceDirGroupReadable 1\n",
     make_dir(0o750)),
    ("a current key", SERVICE + PORT, v3_key),
    ("a current key with version 3", SERVICE + "HiddenServiceVersion 3\n" + PORT, v3_key),
]


def tree(top):
    """Every path under `top` with its mode and size."""
    out = []
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            out.append((path, stat.S_IMODE(st.st_mode), st.st_size if name in files else 0))
    return sorted(out)


class ServiceConfiguration(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zub-hs-config-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def verify(self, i, text, setup):
        """--verify-config of `text` in case directory i: the result, the
        service directory's path, the case tree before and after."""
        case = os.path.join(self.tmp, "case%d" % i)
        os.mkdir(case, 0o700)
        data = os.path.join(case, "data")
        os.mkdir(data, 0o700)
        hs = os.path.join(case, "hs")
        if setup:
            setup(hs)
        rc = os.path.join(case, "zubrc")
        with open(rc, "w") as f:
            f.write("SocksPort 0\n" + text.format(hs=hs))
        before = tree(case)
        env = {"HOME": case, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        r = subprocess.run([ZUB, "--verify-config", "-f", rc, "DataDirectory", data],
                           capture_output=True, text=True, env=env, cwd=case, timeout=TIMEOUT)
        return r, hs, before, tree(case)

    def run_all(self, cases):
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            futures = [pool.submit(self.verify, i, c[1], c[2]) for i, c in enumerate(cases)]
            return [f.result() for f in futures]

    def test_refused_blocks(self):
        for (what, _, _, warning), (r, hs, before, after) in zip(REFUSED, self.run_all(REFUSED)):
            with self.subTest(what):
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("[warn] " + warning.format(hs=hs), r.stdout)
                self.assertIn(FAILED, r.stdout)
                self.assertEqual(after, before)

    def test_valid_blocks(self):
        for (what, _, _), (r, hs, before, after) in zip(VALID, self.run_all(VALID)):
            with self.subTest(what):
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertTrue(r.stdout.endswith("Configuration was valid\n"), r.stdout)
                self.assertNotIn("Bug:", r.stdout)
                self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main()
